/*
 * Keeps a tray icon in use while the window comes and goes, and gives each connected terminal a
 * tab. A terminal that arrives is entered in a map under its serial number together with its page;
 * one that leaves is taken out of the map and the tab bar before its page is deleted. USB calls
 * name a terminal by device id instead, so they search the pages and end in the one found. The
 * object name of the Show/Hide menu entry decides what its next click does.
 */
#include "tavro_view.h"

#include "tavro_device_widget.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaType>
#include <QPainter>
#include <QStyleOption>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Reads at most the size of the field, so a serial number that fills it without a terminating zero
// is still cut off correctly.
QString serialOf(const vek_proxy_device_info_s& info)
{
    return QString::fromUtf8(info.serial_number,
                             (int)strnlen(info.serial_number, sizeof info.serial_number));
}

} // namespace

TavroView::TavroView(vek_worker_s* worker, const QString& domain,
                     const QList<vek_proxy_device_info_s>& devices, QWidget* parent)
    : QWidget(parent), m_domain(domain), m_worker(worker)
{
    // Without this, closing the last visible window, such as a dialog opened while this one is
    // hidden, would end the tray application.
    QApplication::setQuitOnLastWindowClosed(false);
    // Queued calls look up an argument's type by the name written in the slot's signature, so the
    // aliases are registered under those names.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<uint64_t>("uint64_t");

    setWindowTitle(tr("tvaro"));
    setWindowIcon(QIcon(":/images/logo.png"));
    auto* column = new QVBoxLayout(this);
    setMinimumSize(480, 600);
    m_tab_widget = new QTabWidget;
    column->addWidget(m_tab_widget);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* version = new QLabel("1.32.2");
    version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    version->setEnabled(false);
    bottom->addWidget(version);
    column->addLayout(bottom);

    m_tray_icon = new QSystemTrayIcon(this);
    m_tray_icon->setIcon(QIcon(":/images/logo.png"));
    m_tray_icon->setToolTip(tr("TAVRO"));
    m_tray_icon->setVisible(true);
    connect(m_tray_icon, &QSystemTrayIcon::activated, this, &TavroView::slotTaryActivated);
    // The tray icon does not take ownership of its context menu, so the window as parent frees it.
    auto* menu = new QMenu(this);
    m_show_action = menu->addAction(QIcon(":/images/show.png"), tr("Show"));
    m_show_action->setObjectName("show");
    connect(m_show_action, &QAction::triggered, this, &TavroView::slotShowChange);
    QAction* settings = menu->addAction(QIcon(":/images/settings.png"), tr("settings"));
    connect(settings, &QAction::triggered, this, &TavroView::slotSetting);
    menu->addSeparator();
    menu->addSeparator();
    QAction* exit = menu->addAction(QIcon(":/images/quit.png"), tr("exit"));
    connect(exit, &QAction::triggered, qApp, &QApplication::quit);
    m_tray_icon->setContextMenu(menu);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &TavroView::slotShowPopMenu);
    registerNotification();

    // Comes last because addDevice puts its pages into the tab widget built above.
    for (const vek_proxy_device_info_s& info : devices) {
        addDevice(info);
    }
}

TavroView::~TavroView()
{
    // The icon is a child of this window; deleting it here takes it off the child list, so the
    // base destructor does not delete it again.
    m_tray_icon->setVisible(false);
    delete m_tray_icon;
    m_tray_icon = nullptr;
    qDebug("~TavroView\n");
}

// Expects a serial number that is not in the map yet, because insert replaces the value under an
// existing key. The page needs no parent at first: addTab hands it to the tab widget.
void TavroView::addDevice(const vek_proxy_device_info_s& info)
{
    QString serial = serialOf(info);
    auto* page = new TavroDeviceWidget(m_worker, m_domain, &info, nullptr);
    int index = m_tab_widget->addTab(page, serial);
    page->setIndex(index);
    m_devices.insert(serial, page);
}

void TavroView::showTips(const QString&, int) {}

void TavroView::registerNotification() {}

bool TavroView::isTargetDevice(const QString&)
{
    return false;
}

// Works depth first, so the submenus of a submenu go before it does. actions() returns a list of
// its own, which lets the loop remove entries from the menu meanwhile; entries without a submenu
// stay.
void TavroView::removeChildMenus(QMenu* menu)
{
    for (QAction* action : menu->actions()) {
        QMenu* sub = action->menu();
        if (!sub) {
            continue;
        }
        removeChildMenus(sub);
        menu->removeAction(action);
        delete sub;
    }
}

// An arrival of a serial number that already has a page changes nothing. Any state other than
// VEK_PROXY_ARRIVED counts as a departure, and one for an unknown serial number is only logged.
void TavroView::OnDeviceChange(const vek_proxy_device_info_t* info, int state)
{
    QString serial = serialOf(*info);
    if (state == VEK_PROXY_ARRIVED) {
        if (!m_devices.contains(serial)) {
            addDevice(*info);
        }
        return;
    }
    auto it = m_devices.find(serial);
    if (it == m_devices.end()) {
        qWarning("not found serial_number [%s]\n", serial.toUtf8().constData());
        return;
    }
    TavroDeviceWidget* page = it.value();
    m_devices.erase(it);
    // The tab is looked up by page because earlier removals shift the positions. removeTab leaves
    // the page alive, hence the delete after it.
    m_tab_widget->removeTab(m_tab_widget->indexOf(page));
    delete page;
}

// Walks all pages, since the map is keyed by serial number and not by id. Returns null after a
// warning if no page has the id, which the two USB slots turn into -1.
TavroDeviceWidget* TavroView::pageOf(int device_id) const
{
    TavroDeviceWidget* found = nullptr;
    for (TavroDeviceWidget* page : m_devices) {
        if (page->deviceIdGet() == device_id) {
            found = page;
        }
    }
    if (!found) {
        qWarning("[%d] not found device\n", device_id);
    }
    return found;
}

int TavroView::onUsbExecute(int device_id, QByteArray bytes)
{
    TavroDeviceWidget* page = pageOf(device_id);
    return page ? page->onUsbExecute(bytes) : -1;
}

int TavroView::onUsbBridgeDisconnected(uint32_t device_id)
{
    TavroDeviceWidget* page = pageOf((int)device_id);
    return page ? page->onUsbBridgeDisconnected() : -1;
}

void TavroView::resizeEvent(QResizeEvent*) {}

void TavroView::closeEvent(QCloseEvent* event)
{
    // Refusing the event keeps the window and its pages alive, so the tray entry can bring the
    // same window back.
    hide();
    event->ignore();
    setShowAction(true);
}

bool TavroView::nativeEvent(const QByteArray&, void*, long*)
{
    return false;
}

void TavroView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange && windowState() == Qt::WindowMinimized) {
        // The zero timer puts the hide off until the event loop runs again, after this state
        // change has been handled. sigHide therefore goes out before the window is hidden.
        QTimer::singleShot(0, this, &QWidget::hide);
        emit sigHide();
    }
    QWidget::changeEvent(event);
}

void TavroView::setShowAction(bool show)
{
    // The object name carries the state, because the visible text goes through tr() and differs
    // with the language.
    if (show) {
        m_show_action->setText(tr("Show"));
        m_show_action->setIcon(QIcon(":/images/show.png"));
        m_show_action->setObjectName("show");
    } else {
        m_show_action->setText(tr("Hide"));
        m_show_action->setIcon(QIcon(":/images/hide.png"));
        m_show_action->setObjectName("hide");
    }
}

void TavroView::showFromTray()
{
    // showNormal also undoes a minimised state, which a plain show would keep.
    showNormal();
    raise();
    activateWindow();
    setShowAction(false);
}

void TavroView::slotTaryActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A single and a double click both bring the window up; other reasons, such as the request for
    // the context menu, are logged and end here.
    if (reason == QSystemTrayIcon::DoubleClick) {
        qWarning("slotTaryActivated  DoubleClick-->>%d\n", (int)reason);
    } else if (reason == QSystemTrayIcon::Trigger) {
        qWarning("slotTaryActivated  Trigger-->>%d\n", (int)reason);
    } else {
        qWarning("slotTaryActivated  --------->>%d\n", (int)reason);
        return;
    }
    showFromTray();
}

void TavroView::slotShowPopMenu(const QPoint&)
{
    auto* menu = new QMenu(this);
    QAction* setting = menu->addAction(QIcon(":/images/settings.png"), tr("Setting"));
    connect(setting, &QAction::triggered, this, &TavroView::slotSetting);
    QAction* log = menu->addAction(QIcon(":/images/log.png"), tr("Log"));
    connect(log, &QAction::triggered, this, &TavroView::slotLogWidget);
    QAction* exit = menu->addAction(QIcon(":/images/quit.png"), tr("Exit"));
    connect(exit, &QAction::triggered, this, &TavroView::slotExit);
    // Blocks in an event loop of its own until the menu closes. The menu opens at the mouse
    // pointer, so the position argument is not needed.
    menu->exec(QCursor::pos());
}

void TavroView::slotShowChange(bool)
{
    qDebug() << "slotShowChange" << m_show_action->objectName();
    // The name tells what a click will do, not what the window is doing: "show" means that this
    // click shows it.
    if (m_show_action->objectName() == "show") {
        showFromTray();
    } else {
        hide();
        setShowAction(true);
    }
}

void TavroView::slotExit(bool)
{
    QApplication::quit();
}

void TavroView::slotSetting(bool) {}

void TavroView::slotLogWidget(bool) {}

void TavroView::slotAboutToShow() {}

void TavroView::slotAboutToHide() {}

Widget::Widget(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->addStretch();
}

void Widget::widgetAdd(QWidget* widget)
{
    // The cast holds because the constructor installs a QVBoxLayout. Position 0 puts the newest
    // widget on top and keeps the stretch at the bottom.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, widget);
    widget->show();
    repaint();
}

void Widget::widgetDel(QWidget* widget)
{
    // Takes the widget out of the layout without deleting it; it stays a child of this container.
    widget->hide();
    layout()->removeWidget(widget);
    repaint();
}

void Widget::paintEvent(QPaintEvent*)
{
    // A QWidget subclass has to draw this primitive itself for a style sheet's background and
    // border to appear.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void Widget::keyReleaseEvent(QKeyEvent* event)
{
    // Qt reports the main Return key and the keypad's Enter as different keys, so both are tested.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit sigKeyEnter();
    }
    QWidget::keyReleaseEvent(event);
}

DeviceWidgetItem::DeviceWidgetItem(const QString& domain, const QString& serial_number,
                                   const QString& caption, QWidget* parent)
    : QGroupBox(parent), m_serial_number(serial_number)
{
    auto* row = new QHBoxLayout(this);
    row->addWidget(new QLabel(serial_number));
    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel(caption));
    // The two-argument form of arg fills both places in one pass, so a percent sign in the serial
    // number is not taken for a place. Serial "A1" with domain "tavro.local" gives
    // "A1.tavro.local".
    auto* address = new QLabel(QString("%1.%2").arg(serial_number, domain));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->setCursor(Qt::IBeamCursor);
    right->addWidget(address);
    row->addLayout(right);
}

void DeviceWidgetItem::setIndex(int index)
{
    m_index = index;
}

int DeviceWidgetItem::getIndex() const
{
    return m_index;
}

void DeviceWidgetItem::mouseDoubleClickEvent(QMouseEvent*)
{
    emit sigDoubleClick(m_serial_number);
}
