// Small helpers of the window and page tests.
#ifndef TAVRO_TEST_PAGE_TEST_SUPPORT_H
#define TAVRO_TEST_PAGE_TEST_SUPPORT_H

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <functional>

#include "event_wait.h"
#include <ostream>

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// The texts of a widget's labels, itself included when it is one.
inline QStringList labelTexts(const QWidget* w)
{
    QStringList texts;
    if (auto* self = qobject_cast<const QLabel*>(w)) {
        texts << self->text();
    }
    for (const QLabel* l : w->findChildren<QLabel*>()) {
        texts << l->text();
    }
    return texts;
}

// "caption=value" for each row of the form inside a view.
inline QStringList formRows(const QWidget* view)
{
    const QFormLayout* form = view != nullptr ? view->findChild<QFormLayout*>() : nullptr;
    QStringList rows;
    for (int r = 0; form != nullptr && r < form->rowCount(); ++r) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(r, QFormLayout::LabelRole)->widget());
        auto* value = qobject_cast<QLabel*>(form->itemAt(r, QFormLayout::FieldRole)->widget());
        rows << label->text() + "=" + value->text();
    }
    return rows;
}

// Runs the event loop until pred holds or the time is up.
inline bool waitFor(const std::function<bool()>& pred, int ms = 15000)
{
    return tavroPumpUntil(pred, ms) || pred();
}

// Runs the deletions that deleteLater left for the event loop.
inline void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

#endif
