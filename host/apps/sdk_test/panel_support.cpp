#include "panel_support.h"

#include <QDebug>
#include <QLabel>
#include <QTimer>

#include "tavro_device_widget.h"

void* tavro_panel_record(TavroDeviceWidget* page, uint32_t code, size_t size)
{
    void* record = nullptr;
    if (tavro_device_request_create(page->deviceCtx(), code, &record) != TAVRO_OK ||
        record == nullptr) {
        qDebug("calloc  error,size-->%zd\n", static_cast<ssize_t>(size));
        return nullptr;
    }
    return record;
}

void tavro_panel_destroy(void* record)
{
    if (record == nullptr) {
        return;
    }
    tavro_mem_pool_t* pool = static_cast<tavro_msg_base_t*>(record)->pool;
    pool->destroy(&pool);
}

char* tavro_panel_strdup(tavro_msg_base_t* base, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    return base->pool->strndup(base->pool, bytes.size(), bytes.constData());
}

char* tavro_panel_strdup_nonempty(tavro_msg_base_t* base, const QString& text)
{
    return text.isEmpty() ? nullptr : tavro_panel_strdup(base, text);
}

void tavro_panel_flash(QLabel* label, const QString& text, int ms)
{
    label->setText(text);
    QTimer::singleShot(ms, label, &QLabel::clear);
}
