#include "resource_widget.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDebug>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "file_chooser.h"
#include "md5.h"
#include "panel_support.h"
#include "tavro_device_widget.h"
#include "wym_codes.h"

namespace {

const struct {
    const char* name;
    int type;
} kFilter[] = {
    {"All", 0},           {"AD", 1},      {"SignReader", 2}, {"SignBackup", 3}, {"MessageData", 4},
    {"MessageBackup", 5}, {"Evaluat", 6}, {"UserAd", 7},     {"UserHead", 8},
};

enum { kTypeRole = Qt::UserRole + 1 };

QTableWidgetItem* cell(const QString& text, const QString& id, int type, bool withType)
{
    auto* item = new QTableWidgetItem(text);
    item->setData(Qt::UserRole, id);
    if (withType) {
        item->setData(kTypeRole, type);
    }
    return item;
}

} // namespace

QString tavro_resource_type_name(int type)
{
    static const char* const names[] = {
        "AD",      "SignReader", "SignBackup", "MessageReader", "MessageBackup",
        "Evaluat", "UserAd",     "UserHead"};
    if (type >= 1 && type <= 8) {
        return QLatin1String(names[type - 1]);
    }
    return QStringLiteral("unknown(%1)").arg(type);
}

void tavro_open_resource_add_dialog(TavroDeviceWidget* page)
{
    auto* dialog = new ResourceAddDialog(page, nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumSize(480, 600);
    dialog->show();
}

ResourceWidget::ResourceWidget(TavroDeviceWidget* page, QWidget* parent)
    : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    m_filter = new QComboBox(this);
    for (const auto& f : kFilter) {
        m_filter->addItem(QLatin1String(f.name), f.type);
    }
    layout->addWidget(m_filter);

    auto* row = new QHBoxLayout;
    auto* search = new QPushButton(tr("Search"), this);
    connect(search, SIGNAL(clicked(bool)), this, SLOT(slotSearchReq()));
    row->addStretch();
    row->addWidget(search);
    row->addStretch();
    layout->addLayout(row);

    m_table = new QTableWidget(0, 4, this);
    m_table->setHorizontalHeaderLabels({tr("ID"), tr("type"), tr("Size"), tr("flags")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    m_table->setAlternatingRowColors(true);
    m_table->setSortingEnabled(true);
    m_table->sortByColumn(0, Qt::DescendingOrder);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, SIGNAL(customContextMenuRequested(QPoint)), this,
            SLOT(slotTablePopMenu(QPoint)));
    connect(m_table, SIGNAL(itemDoubleClicked(QTableWidgetItem*)), this,
            SLOT(slotItemDoubleClicked(QTableWidgetItem*)));
    layout->addWidget(m_table);
}

void ResourceWidget::slotSearchReq()
{
    auto* task = tavro_panel_record<tavro_resource_param_t>(m_page, WYM_CMD_RESOURCE_SEARCH);
    if (task == nullptr) {
        return;
    }
    task->resource_type = m_filter->currentData().toInt();
    task->sub_type = 1;
    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_RESOURCE_SEARCH, this, "slotSearchRsp", &task->base, req_id, 2);
    if (ret == TAVRO_ASYNC_ACCEPTED) {
        qDebug() << "Search exec success";
    } else {
        qDebug() << tr("Search exec error[%1:%2]").arg(ret).arg(QString());
        tavro_panel_destroy(task);
    }
}

void ResourceWidget::onDataClear()
{
    m_table->setRowCount(0);
    m_table->clearContents();
}

void ResourceWidget::slotSearchRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_resource_param_t*>(msg);
    if (ret < 0) {
        qWarning("ret-->%d\n", ret);
        tavro_panel_destroy(task);
        return;
    }
    int count = 0;
    for (const tavro_resource_item_t* r = task->result_list; r != nullptr; r = r->next) {
        ++count;
    }
    onDataClear();
    m_table->setRowCount(count);
    // Each row takes the cells of one node; sorting then orders whole rows.
    m_table->setSortingEnabled(false);
    int row = 0;
    for (const tavro_resource_item_t* r = task->result_list; r != nullptr; r = r->next, ++row) {
        QString id = QString::fromUtf8(r->resource_id != nullptr ? r->resource_id : "");
        m_table->setItem(row, 0, cell(id, id, 0, false));
        m_table->setItem(row, 1, cell(tavro_resource_type_name(r->type), id, r->type, true));
        m_table->setItem(row, 2,
                         cell(QString::number(static_cast<int32_t>(r->size)), id, r->type, true));
        m_table->setItem(row, 3, cell(QString::number(r->flags), id, r->type, true));
    }
    m_table->setSortingEnabled(true);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tavro_panel_destroy(task);
}

void ResourceWidget::slotTablePopMenu(const QPoint&)
{
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* del = menu->addAction(QIcon(QStringLiteral(":/images/del.png")), tr("Del"));
    QTableWidgetItem* current = m_table->currentItem();
    if (current != nullptr) {
        QString id = current->data(Qt::UserRole).toString();
        if (!id.isEmpty()) {
            del->setData(id);
            del->setObjectName(QString::number(current->data(kTypeRole).toInt()));
            connect(del, SIGNAL(triggered(bool)), this, SLOT(slotDel(bool)));
        }
    } else {
        del->setEnabled(false);
    }
    menu->addSeparator();
    QAction* add = menu->addAction(QIcon(QStringLiteral(":/images/add.png")), tr("Add"));
    connect(add, SIGNAL(triggered(bool)), this, SLOT(slotAdd(bool)));
    menu->popup(QCursor::pos());
}

void ResourceWidget::slotDel(bool)
{
    auto* action = qobject_cast<QAction*>(sender());
    if (action == nullptr) {
        return;
    }
    QString id = action->data().toString();
    int type = action->objectName().toInt();
    QPointer<ResourceWidget> self(this);
    QMessageBox box;
    box.setText(tr("Do you sure del it! [%1]").arg(id));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    int answer = box.exec();
    if (self.isNull() || answer != QMessageBox::Yes) {
        return;
    }
    slotResourceDelReq(id, type);
}

void ResourceWidget::slotResourceDelReq(QString resource_id, int resource_type)
{
    auto* task = tavro_panel_record<tavro_resource_param_t>(m_page, WYM_CMD_RESOURCE_SEARCH);
    if (task == nullptr) {
        return;
    }
    task->resource_id = tavro_panel_strdup(&task->base, resource_id);
    task->resource_type = resource_type;
    task->sub_type = 4;
    unsigned long req_id = 0;
    int ret =
        m_page->onAsyncRequest(WYM_CMD_RESOURCE_DEL, this, "slotResourceDelRsp", &task->base, req_id, 2);
    if (ret == TAVRO_ASYNC_ACCEPTED) {
        qDebug() << "Delele exec success";
    } else {
        qDebug() << tr("Delele exec error[%1:%2]").arg(ret).arg(QString());
        tavro_panel_destroy(task);
    }
}

void ResourceWidget::slotResourceDelRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_resource_param_t*>(msg);
    if (ret != 0) {
        // Only a deletion the terminal confirmed takes the row away.
        qWarning("ret-->%d\n", ret);
    } else {
        QString id = QString::fromUtf8(task->resource_id != nullptr ? task->resource_id : "");
        for (int row = 0; row < m_table->rowCount(); ++row) {
            QTableWidgetItem* item = m_table->item(row, 0);
            if (item != nullptr && item->data(Qt::UserRole).toString() == id) {
                m_table->removeRow(row);
                break;
            }
        }
    }
    tavro_panel_destroy(task);
}

void ResourceWidget::slotAdd(bool)
{
    tavro_open_resource_add_dialog(m_page);
}

void ResourceWidget::slotItemDoubleClicked(QTableWidgetItem*) {}

ResourceAddDialog::ResourceAddDialog(TavroDeviceWidget* page, QWidget* parent)
    : QDialog(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);

    m_type = new QComboBox(this);
    for (int type = 1; type <= 6; ++type) {
        m_type->addItem(tavro_resource_type_name(type), type);
    }
    m_type->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_path = new QLineEdit(this);
    m_path->setReadOnly(true);
    QAction* choose =
        m_path->addAction(QIcon(QStringLiteral(":/images/file.png")), QLineEdit::TrailingPosition);
    choose->setText(tr("file"));
    connect(choose, SIGNAL(triggered(bool)), this, SLOT(slotChooseFile(bool)));
    m_protected = new QCheckBox(tr("protected"), this);
    m_size = new QLabel(this);

    form->addRow(tr("Type"), m_type);
    form->addRow(QStringLiteral("file"), m_path);
    form->addRow(QStringLiteral("flags"), m_protected);
    form->addRow(QStringLiteral("size"), m_size);
    layout->addLayout(form);

    m_status = new QLabel(this);
    m_status->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_status);
    auto* row = new QHBoxLayout;
    m_add = new QPushButton(tr("add"), this);
    connect(m_add, SIGNAL(clicked(bool)), this, SLOT(slotResourceAddReq(bool)));
    row->addStretch();
    row->addWidget(m_add);
    row->addStretch();
    layout->addLayout(row);
}

void ResourceAddDialog::slotChooseFile(bool)
{
    QPointer<ResourceAddDialog> self(this);
    QString path = runFileDialog(this, QFileDialog::AcceptOpen, tr("Open File"), QString(),
                                 tr("open (*.gif *.pdf *.bmp *.jpg *.html *.png)"));
    if (self.isNull()) {
        return;
    }
    m_path->setText(path);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        m_size->setText(QString::number(file.size()));
    }
}

void ResourceAddDialog::slotResourceAddReq(bool)
{
    QString path = m_path->text();
    if (path.isEmpty()) {
        tavro_panel_flash(m_status, tr("file name not choose!"), 2000);
        return;
    }
    if (!QFile::exists(path)) {
        tavro_panel_flash(m_status, tr("file name %1 not exists!").arg(path), 2000);
        return;
    }
    if (m_page.isNull()) {
        qDebug() << "the terminal's page is gone, nothing sent";
        return;
    }
    auto* task = tavro_panel_record<tavro_resource_param_t>(m_page, WYM_CMD_RESOURCE_ADD);
    if (task == nullptr) {
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        tavro_panel_destroy(task);
        return;
    }
    qint64 size = file.size();
    if (size > kResourceAddMax) {
        m_status->setText(tr("file len [%d] too long max size-->2M \n")
                              .replace(QLatin1String("%d"), QString::number(size)));
        tavro_panel_destroy(task);
        return;
    }
    auto* bytes = static_cast<uint8_t*>(task->base.pool->calloc(task->base.pool, int(size)));
    qint64 got = bytes != nullptr ? file.read(reinterpret_cast<char*>(bytes), size) : -1;
    file.close();
    if (got < 0) {
        tavro_panel_destroy(task);
        return;
    }
    task->data = bytes;
    task->size = static_cast<uint32_t>(got);
    task->resource_type = m_type->currentData().toInt();
    task->flags = m_protected->isChecked() ? 1 : 0;
    task->sub_type = 3;

    // The id: bytes 4 to 11 of the file's digest in lowercase hex.
    uint8_t digest[16] = {0};
    md5_csum(bytes, int(got), digest);
    QByteArray id = QByteArray(reinterpret_cast<const char*>(digest) + 4, 8).toHex();
    task->resource_id = task->base.pool->strdup(task->base.pool, id.constData());

    unsigned long req_id = 0;
    int ret =
        m_page->onAsyncRequest(WYM_CMD_RESOURCE_ADD, this, "slotResourceAddRsp", &task->base, req_id, 5);
    if (ret == TAVRO_ASYNC_ACCEPTED) {
        m_status->setText(tr("add success\n"));
        m_add->setEnabled(false);
    } else {
        m_status->setText(tr("add error,ret-->%1").arg(ret));
        tavro_panel_destroy(task);
    }
}

void ResourceAddDialog::slotResourceAddRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    m_status->setText(tr("exec return %1").arg(ret));
    m_add->setEnabled(true);
    tavro_panel_destroy(msg);
}
