/*
 * Runs the main window: it sets up the SDK context, looks for a terminal and swaps the page that
 * fills the central container. The start timer, the Retry button and the menu action lead to
 * slotDeviceConnect, which opens a device page or shows a page with a Retry button. The device
 * page's offline signal and the menu action lead to slotDeviceOffline, which goes back to that
 * retry page. A non-null m_device_page means that a terminal is open, while the action's object
 * name decides what the next click does, so both change together.
 */
#include "tavro_widget.h"

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QDesktopWidget>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaType>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <stdio.h>
#include <stdlib.h>

#include "tavro_device_widget.h"

Q_DECLARE_METATYPE(tavro_msg_base_t*)
Q_DECLARE_METATYPE(tavro_sign_event_t*)

// Outside any namespace, as Q_INIT_RESOURCE needs.
static void init_resources()
{
    Q_INIT_RESOURCE(tavro_test);
}

void tavro_test_init_resources()
{
    init_resources();
}

// ---- _Widget

_Widget::_Widget(QWidget* parent) : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

void _Widget::setWidget(QWidget* w, int keep)
{
    if (w == m_current) {
        return;
    }
    if (m_current != nullptr) {
        m_current->hide();
        m_layout->removeWidget(m_current);
        // m_keep still holds the flags of the outgoing child here, so it may be overwritten only
        // further down. With keep 1 the old child survives hidden and stays a child of this
        // widget, since removeWidget does not change the parent.
        if ((m_keep & 1) == 0) {
            m_current->deleteLater();
        }
        m_current = nullptr;
    }
    if (w == nullptr) {
        return;
    }
    m_layout->addWidget(w);
    m_keep = keep;
    m_current = w;
    w->show();
}

// ---- TavroTest

TavroTest::TavroTest(int level, QWidget* parent) : QMainWindow(parent)
{
    m_central = new _Widget(this);
    setCentralWidget(m_central);

    // Qt looks up the argument types of queued calls by their spelled name, so the typedefs and
    // pointer types are registered under the names that slots use.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<uint64_t>("uint64_t");
    qRegisterMetaType<tavro_msg_base_t*>("tavro_msg_base_t*");
    qRegisterMetaType<tavro_sign_event_t*>("tavro_sign_event_t*");

    QDir::setCurrent(QCoreApplication::applicationDirPath());

    const QRect desktop = QApplication::desktop()->geometry();
    setMaximumSize(desktop.width(), desktop.height());
    // A desktop of 700 lines gives 700 - 120 = 580; at 720 the result reaches 600 and stays there
    // for taller ones.
    setMinimumSize(800, desktop.height() <= 720 ? desktop.height() - 120 : 600);
    QApplication::setQuitOnLastWindowClosed(true);

    m_ctx = static_cast<tavro_ctx_s*>(calloc(1, sizeof *m_ctx));
    // Callback and level are set before tavro_init, so that lines logged during the initialisation
    // can arrive too.
    m_ctx->log_cb = on_tavro_log;
    m_ctx->level = level;

    m_menu_bar = menuBar();
    m_device_menu = m_menu_bar->addMenu(tr("&Device"));
    m_connect = m_device_menu->addAction(tr("&Connect"));
    m_connect->setIcon(QIcon(QStringLiteral(":/images/connection.png")));
    m_connect->setText(QStringLiteral("&Connect"));
    m_connect->setObjectName(QStringLiteral("Connect"));
    connect(m_connect, &QAction::triggered, this, &TavroTest::slotDeviceOp);
    m_device_menu->addSeparator();

    const int ret = tavro_init(m_ctx);
    if (ret != 0) {
        qDebug("wym_init -->%d\n", ret);
        m_central->setWidget(new QLabel(tr("tavro Sdk init failed")), 0);
        return;
    }
    m_central->setWidget(new QLabel(tr("loading")), 0);
    static_cast<QLabel*>(m_central->widget())->setAlignment(Qt::AlignCenter);
    // The delay lets the event loop paint the loading label before the enumeration runs in the GUI
    // thread.
    QTimer::singleShot(200, this, &TavroTest::slotDeviceConnect);
}

TavroTest::~TavroTest()
{
    // The pages close their terminals before the context goes, also one
    // whose deferred deletion has not run yet.
    delete m_device_page;
    m_device_page = nullptr;
    // A page that still waits for its deferred deletion is a child of m_central and goes here,
    // ahead of tavro_free.
    delete m_central;
    m_central = nullptr;
    tavro_free(m_ctx);
    free(m_ctx);
}

QWidget* TavroTest::notFoundPage(const QString& text)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(20);
    layout->addWidget(new QLabel(text, page), 0, Qt::AlignCenter);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* retry = new QPushButton(tr("Retry"), page);
    row->addWidget(retry);
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();
    connect(retry, &QPushButton::clicked, this, &TavroTest::slotDeviceConnect);
    return page;
}

void TavroTest::slotDeviceConnect()
{
    // The start timer may fire after the menu has already opened a terminal; a second page must
    // not replace the first.
    if (m_device_page != nullptr) {
        return;
    }
    QByteArray ids(1024, '\0');
    const int found = tavro_device_enum(m_ctx, ids.data(), ids.size());
    if (found < 1) {
        qWarning("not found device\n");
        m_central->setWidget(notFoundPage(tr("Not found device")), 0);
        m_connect->setIcon(QIcon(QStringLiteral(":/images/connection.png")));
        m_connect->setText(tr("&Connect"));
        m_connect->setObjectName(QStringLiteral("Connect"));
        return;
    }
    m_device_page = new TavroDeviceWidget(m_ctx, QString::fromUtf8(ids.constData()), nullptr);
    m_central->setWidget(m_device_page, 1);
    connect(m_device_page, &TavroDeviceWidget::sigDeviceOffline, this,
            &TavroTest::slotDeviceOffline);
    m_connect->setIcon(QIcon(QStringLiteral(":/images/disconnect.png")));
    m_connect->setText(tr("&Diconnect"));
    m_connect->setObjectName(QStringLiteral("disconnect"));
}

void TavroTest::slotDeviceOffline()
{
    // The page was set with keep 1, so the container only detaches it and the deleteLater below is
    // its one deletion.
    m_central->setWidget(notFoundPage(tr("Not found devcie")), 0);
    m_connect->setIcon(QIcon(QStringLiteral(":/images/connection.png")));
    m_connect->setText(QStringLiteral("&Connect"));
    m_connect->setObjectName(QStringLiteral("Connect"));
    if (m_device_page != nullptr) {
        // Possibly inside the page's own signal: it goes from the event loop.
        m_device_page->hide();
        m_device_page->deleteLater();
        m_device_page = nullptr;
    }
}

void TavroTest::slotDeviceOp()
{
    // The object name carries the state because the visible text is translated in places and holds
    // a mnemonic mark.
    if (m_connect->objectName() == QLatin1String("Connect")) {
        slotDeviceConnect();
    } else {
        slotDeviceOffline();
    }
}

// ---- the SDK's log lines

int on_tavro_log(tavro_ctx_s* ctx, int level, const char* file, unsigned long thread, int line,
                 const char* fmt, va_list args)
{
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and args stays
    // fresh for the second pass.
    va_list measure;
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) {
        return 0;
    }
    QByteArray text(n, '\0');
    // QByteArray keeps one byte past its size for the terminator: a text of n = 5 writes 6 bytes
    // and still fits.
    vsnprintf(text.data(), size_t(n) + 1, fmt, args);
    qDebug("%s %d] %s", file != nullptr ? file : "", line, text.constData());
    return 0;
}
