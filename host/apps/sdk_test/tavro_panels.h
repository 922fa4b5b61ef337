// The panels behind the device page's function-list keys.
#ifndef TAVRO_TEST_PANELS_H
#define TAVRO_TEST_PANELS_H

#include <QString>

#include "tavro_device_widget.h"

// The factory of the panel behind a key ("Evaluate", "Message", "Sign",
// "Ad", "Input", "Setting", "Resurce"); empty for a key without one.
TavroPanelFactory tavro_panel_factory(const QString& key);

#endif
