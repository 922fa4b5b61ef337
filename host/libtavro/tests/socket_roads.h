#ifndef TAVRO_TESTS_SOCKET_ROADS_H
#define TAVRO_TESTS_SOCKET_ROADS_H

// The two socket roads of libtavro.so to the emulated terminal, for the
// end-to-end tests, each on a socket path of its own:
// - ProxyRoad: the stand-in proxy plug-in loaded as the tray loads it,
//   serving the terminal it reaches on the virtual USB bus;
// - DirectRoad: the direct service with the terminal's tasks behind it.
// A Client is one SDK context with one device open on a road.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "direct_service.h"
#include "libtavro.h"
#include "log_capture.h"
#include "task_terminal.h"
#include "tavro_engine_direct.h"
#include "tavro_engine_proxy.h"
#include "tavro_handle.h"
#include "vek_proxy_harness.h"
#include "virtual_usb.h"

struct ProxyRoad {
    static constexpr const char* kName = "proxy";
    static const tavro_engine_desc_t& desc() { return tavro_engine_proxy; }

    bool start() { return tray.init() == 0 && tray.enumerate().size() == 1; }
    emterm::Tasks& tasks() { return term.tasks(); }
    std::string path() const { return tray.socket_path(); }
    std::string device_id() const { return "proxy@" + emterm::Profile().serial_number; }

    vusb::Bus bus; // first: before anything touches libusb
    emterm::TaskTerminal term{bus};
    vpx::TrayHost tray;
};

struct DirectRoad {
    static constexpr const char* kName = "direct";
    static const tavro_engine_desc_t& desc() { return tavro_engine_direct; }

    bool start()
    {
        service = std::make_unique<dsvc::DirectService>(terminal, path());
        return true;
    }
    emterm::Tasks& tasks() { return terminal; }
    std::string path() const { return dir.path() + "/direct.sock"; }
    std::string device_id() const { return "direct@"; }

    vpx::TempDir dir;
    emterm::Tasks terminal;
    std::unique_ptr<dsvc::DirectService> service;
};

// One SDK context on a road with its device open. The engine is made on the
// road's socket path as the engine selection makes it from a published
// record.
class Client {
public:
    Client()
    {
        log.attach(&ctx);
        EXPECT_EQ(tavro_init(&ctx), TAVRO_OK);
    }
    ~Client()
    {
        if (dev.data1 != nullptr) {
            EXPECT_EQ(tavro_device_close(&dev), TAVRO_OK);
        }
        EXPECT_EQ(tavro_free(&ctx), TAVRO_OK);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Creates the engine, lists the one terminal and opens it.
    template <class Road>
    ::testing::AssertionResult open(Road& road)
    {
        auto* h = static_cast<tavro_handle_t*>(ctx.data1);
        const tavro_engine_desc_t& desc = Road::desc();
        if (desc.create(h, &desc, road.path().c_str(), &h->engine) != TAVRO_OK) {
            return ::testing::AssertionFailure() << "no engine";
        }
        return reopen(road);
    }

    // Lists the one terminal on the engine made by open and opens it. An
    // enumeration that times out is sent again, `attempts` times in all.
    template <class Road>
    ::testing::AssertionResult reopen(Road& road, int attempts = 1)
    {
        auto* h = static_cast<tavro_handle_t*>(ctx.data1);
        char ids[512] = {0};
        int count;
        do {
            int size = sizeof ids;
            count = h->engine->enumerate(h->engine, ids, &size);
        } while (count == TAVRO_ERR_TIMEOUT && --attempts > 0);
        if (count != 1 || road.device_id() != ids) {
            return ::testing::AssertionFailure() << count << " ids, first " << ids;
        }
        snprintf(dev.id, sizeof dev.id, "%s", ids);
        int r = tavro_device_open(&ctx, &dev);
        if (r != TAVRO_OK) {
            return ::testing::AssertionFailure() << "open " << r;
        }
        return ::testing::AssertionSuccess();
    }

    // Log lines of an answer that found no request of this client's.
    size_t stray_answers() const
    {
        size_t n = 0;
        for (const LoggedLine& l : log.lines()) {
            n += l.text.rfind("not found req_id", 0) == 0 ||
                 l.text.rfind("not find req-id", 0) == 0;
        }
        return n;
    }

    tavro_ctx_t ctx{};
    tavro_device_ctx_t dev{};
    LogCapture log;
};

#endif
