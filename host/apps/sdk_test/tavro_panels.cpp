#include "tavro_panels.h"

TavroPanelFactory tavro_panel_factory(const QString& key)
{
    // One entry per panel as each is built: {"Evaluate", make<EvaluateWidget>}.
    static const struct {
        const char* key;
        QWidget* (*create)(TavroDeviceWidget* page);
    } panels[] = {
        {"Evaluate", nullptr}, {"Message", nullptr}, {"Sign", nullptr},    {"Ad", nullptr},
        {"Input", nullptr},    {"Setting", nullptr}, {"Resurce", nullptr},
    };
    for (const auto& p : panels) {
        if (key == QLatin1String(p.key) && p.create != nullptr) {
            return p.create;
        }
    }
    return TavroPanelFactory();
}
