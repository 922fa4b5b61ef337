// What the test program's panels share when they run a request: making and
// destroying records, copying texts into a record's pool, status texts that
// clear themselves, and the modal busy dialog.
#ifndef TAVRO_TEST_PANEL_SUPPORT_H
#define TAVRO_TEST_PANEL_SUPPORT_H

#include <QString>

#include <stdint.h>

#include "libtavro.h"

class QLabel;
class QObject;
class TavroDeviceWidget;

// A zeroed record of type T for the command on the page's device; null,
// with the debug line "calloc  error,size-->%zd\n", when it cannot be made.
void* tavro_panel_record(TavroDeviceWidget* page, uint32_t code, size_t size);
template <class T> T* tavro_panel_record(TavroDeviceWidget* page, uint32_t code)
{
    return static_cast<T*>(tavro_panel_record(page, code, sizeof(T)));
}

// Destroys a record with its pool; nothing for null.
void tavro_panel_destroy(void* record);

// A copy of the text's UTF-8 bytes with a NUL in the record's pool; null
// when the copy cannot be made.
char* tavro_panel_strdup(tavro_msg_base_t* base, const QString& text);
// The same, or null for an empty text.
char* tavro_panel_strdup_nonempty(tavro_msg_base_t* base, const QString& text);

// Shows text in the label and clears it ms milliseconds later.
void tavro_panel_flash(QLabel* label, const QString& text, int ms);

#endif
