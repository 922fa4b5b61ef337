/*
 * Maps a function-list key to a function that builds the matching panel for a device page. The key
 * must equal a table entry exactly, case included; any other key gives an empty std::function,
 * which has to be tested before it is called.
 */
#include "tavro_panels.h"

#include "ad_widget.h"
#include "evaluate_widget.h"
#include "input_widget.h"
#include "message_widget.h"
#include "resource_widget.h"
#include "setting_widget.h"
#include "sign_widget.h"

namespace {

template <class T> QWidget* make(TavroDeviceWidget* page)
{
    // The panel starts without a parent; the content area adopts it.
    return new T(page, nullptr);
}

} // namespace

TavroPanelFactory tavro_panel_factory(const QString& key)
{
    static const struct {
        const char* key;
        QWidget* (*create)(TavroDeviceWidget* page);
    } panels[] = {
        {"Evaluate", make<EvaluateWidget>}, {"Message", make<MessageWidget>},
        {"Sign", make<SignWidget>},         {"Ad", make<AdWidget>},
        {"Input", make<InputWidget>},       {"Setting", make<SettingWidget>},
        {"Resurce", make<ResourceWidget>},
    };
    for (const auto& p : panels) {
        if (key == QLatin1String(p.key) && p.create != nullptr) {
            return p.create;
        }
    }
    return TavroPanelFactory();
}
