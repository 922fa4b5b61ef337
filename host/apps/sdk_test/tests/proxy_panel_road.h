// The road of panel_road.h through the proxy stand-in: the emulated
// terminal on the virtual USB bus, served by the proxy plug-in that the
// tray would load, on a socket of the test's own. Run under umockdev.
#ifndef TAVRO_TEST_PROXY_PANEL_ROAD_H
#define TAVRO_TEST_PROXY_PANEL_ROAD_H

#include "panel_road.h"
#include "task_terminal.h"
#include "tavro_engine_proxy.h"
#include "vek_proxy_harness.h"
#include "virtual_usb.h"

// The bus comes first: before anything touches libusb.
struct ProxyParts {
    explicit ProxyParts(emterm::Profile profile)
        : term(bus, vusb::TerminalInfo(), std::move(profile))
    {}
    vusb::Bus bus;
    emterm::TaskTerminal term;
    vpx::TrayHost tray;
};

class ProxyPanelRoad : private ProxyParts, public PanelPage {
  public:
    explicit ProxyPanelRoad(emterm::Profile profile = emterm::Profile())
        : ProxyParts(std::move(profile)), PanelPage(term.tasks())
    {}
    ~ProxyPanelRoad() override
    {
        closePage();
    }

    ::testing::AssertionResult open()
    {
        if (tray.init() != 0 || tray.enumerate().size() != 1) {
            return ::testing::AssertionFailure() << "the proxy does not serve the terminal";
        }
        return openOn(tavro_engine_proxy, tray.socket_path(),
                      QStringLiteral("proxy@") +
                          QString::fromStdString(emterm::Profile().serial_number));
    }
};

#endif
