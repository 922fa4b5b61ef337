#include "resource_input.h"

#include "file_chooser.h"

#include <QAction>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>

#include <climits>

_ResourceWidget::_ResourceWidget(const tavro_device_info_s* info, int flags, int type,
                                 QWidget* parent)
    : QWidget(parent), m_type(type), m_flags(flags), m_info(info)
{
    m_layout = new QHBoxLayout;
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_combo = new QComboBox(this);
    m_combo->setEditable(true);
    m_combo->setToolTip(tr("resource"));
    m_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (flags & kInputListed) {
        listResources();
    }
    m_combo->lineEdit()->setReadOnly((flags & kInputTyped) == 0);
    if (flags & kInputActions) {
        addActions(true);
    }
    m_layout->addWidget(m_combo);
    setLayout(m_layout);
}

void _ResourceWidget::listResources()
{
    if (m_info == nullptr) {
        return;
    }
    for (const tavro_resource_item_t* r = m_info->resource_list; r != nullptr; r = r->next) {
        if (r->type == m_type) {
            m_combo->addItem(QString::fromUtf8(r->resource_id != nullptr ? r->resource_id : ""));
        }
    }
}

void _ResourceWidget::addActions(bool tooltip)
{
    QLineEdit* edit = m_combo->lineEdit();
    if (m_file_action == nullptr) {
        m_file_action = new QAction(QIcon(QStringLiteral(":/images/file.png")), tr("file"), edit);
        if (tooltip) {
            m_file_action->setToolTip(tr("choose file"));
        }
        connect(m_file_action, SIGNAL(triggered(bool)), this, SLOT(slotChooseFile(bool)));
        edit->addAction(m_file_action, QLineEdit::TrailingPosition);
    }
    if (m_clear_action == nullptr) {
        m_clear_action =
            new QAction(QIcon(QStringLiteral(":/images/clear.png")), tr("clear"), edit);
        m_clear_action->setToolTip(tr("clear input"));
        connect(m_clear_action, SIGNAL(triggered(bool)), this, SLOT(slotCleanInput(bool)));
        edit->addAction(m_clear_action, QLineEdit::TrailingPosition);
    }
}

void _ResourceWidget::setFlags(int flags)
{
    m_input_state = 0;
    m_combo->clear();
    if (flags & kInputListed) {
        listResources();
    }
    m_combo->lineEdit()->setReadOnly((flags & kInputTyped) == 0);
    if (flags & kInputActions) {
        // A file action made here carries no tooltip.
        addActions(false);
    } else {
        delete m_file_action;
        m_file_action = nullptr;
        delete m_clear_action;
        m_clear_action = nullptr;
    }
    m_flags = flags;
}

void _ResourceWidget::slotChooseFile(bool)
{
    QPointer<_ResourceWidget> self(this);
    QString path =
        runFileDialog(this, QFileDialog::AcceptOpen, tr("Open File"), QDir::currentPath(),
                      tr("open (*.gif *.pdf *.bmp *.jpg *.png *.html )"));
    if (self.isNull()) {
        return;
    }
    // A cancelled dialog leaves an empty path, still in file mode.
    m_combo->setEditText(path);
    m_input_state |= kStateFile;
}

void _ResourceWidget::slotCleanInput(bool)
{
    m_combo->setEditText(QString());
    m_input_state = 0;
}

int _ResourceWidget::getData(tavro_mem_pool_t* pool, int type, TAVRO_DATA_RESOURCE_TYPE* kind,
                             char** out_data, size_t* len)
{
    if (pool == nullptr || kind == nullptr || out_data == nullptr || len == nullptr) {
        return -1;
    }
    QString text = m_combo->currentText();
    bool typed = type == 1 || type == 2;
    if (typed || (m_input_state & kStateFile) == 0) {
        if (text.isEmpty()) {
            if (!typed) {
                qDebug("text is empty\n");
            }
            return -1;
        }
        QByteArray bytes = text.toUtf8();
        char* copy = pool->strndup(pool, bytes.size(), bytes.constData());
        if (copy == nullptr) {
            return -1;
        }
        // Typed text is the data itself; otherwise it names a held resource.
        *kind = typed ? TAVRO_RESOURCE_DATA_FILE : TAVRO_RESOURCE_DATA_ID;
        *out_data = copy;
        *len = static_cast<size_t>(bytes.size());
        return 0;
    }

    QFile file(text);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << text << "Not open";
        return -1;
    }
    // The pool's allocation and the records' lengths take an int.
    qint64 size = file.size();
    if (size < 0 || size > INT32_MAX) {
        qDebug() << text << "file_size-->>" << size << "too large";
        return -1;
    }
    auto* bytes = static_cast<char*>(pool->calloc(pool, static_cast<int>(size)));
    if (bytes == nullptr) {
        return -1;
    }
    qDebug() << text << "file_size-->>" << size;
    if (file.read(bytes, size) != size) {
        return -1;
    }
    *kind = TAVRO_RESOURCE_DATA_FILE;
    *out_data = bytes;
    *len = static_cast<size_t>(size);
    qDebug() << "file_size-->>" << *len << 0;
    return 0;
}
