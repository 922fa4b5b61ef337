// The test program's window end to end on the offscreen screen: libtavro.so
// and the emulated terminal on each road that enumeration can pick: USB on
// the virtual bus with no record, the stand-in proxy plug-in with a type 2
// record written here, and the direct service with its own type 1 record.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "direct_service.h"
#include "gui_test_support.h"
#include "page_test_support.h"
#include "stand_in_receiver.h"
#include "task_terminal.h"
#include "tavro_device_widget.h"
#include "tavro_share_mem.h"
#include "tavro_widget.h"
#include "vek_proxy_harness.h"
#include "virtual_usb.h"
#include "wym_codes.h"

namespace {

enum class RoadKind { Usb, Proxy, Direct };

// One road with one or two terminals on it; the second only on the bus.
class Road {
  public:
    virtual ~Road() = default;
    virtual emterm::Tasks& tasks() = 0;
    virtual std::string firstId() const = 0;
    // The terminal goes away with what it has pending, and comes back.
    virtual void remove() = 0;
    virtual void arrive() = 0;
    // Whether Retry finds the terminal again after a removal.
    virtual bool comesBack() const = 0;
    virtual bool addSecond() = 0;
    virtual emterm::Tasks* second() = 0;
};

emterm::Profile secondProfile()
{
    emterm::Profile p;
    p.serial_number = "VT0002";
    return p;
}

class UsbRoad : public Road {
  public:
    emterm::Tasks& tasks() override
    {
        return term->tasks();
    }
    std::string firstId() const override
    {
        return "usb@" + term->device().node();
    }
    void remove() override
    {
        term->device().remove();
    }
    void arrive() override
    {
        term->arrive();
    }
    bool comesBack() const override
    {
        return true;
    }
    bool addSecond() override
    {
        vusb::TerminalInfo info;
        info.serial = "VT0002";
        other = std::make_unique<emterm::TaskTerminal>(bus, info, secondProfile());
        return true;
    }
    emterm::Tasks* second() override
    {
        return other ? &other->tasks() : nullptr;
    }

    vusb::Bus bus; // first: before anything touches libusb
    std::unique_ptr<emterm::TaskTerminal> term = std::make_unique<emterm::TaskTerminal>(bus);
    std::unique_ptr<emterm::TaskTerminal> other;
};

class ProxyRoad : public UsbRoad {
  public:
    ProxyRoad()
    {
        EXPECT_EQ(tray.init(), 0);
        EXPECT_EQ(tray.enumerate().size(), 1u);
        tavro_share_mem_t rec = {};
        rec.type = TAVRO_SHARE_MEM_PROXY;
        rec.pid = getpid();
        snprintf(rec.pipe_address, sizeof rec.pipe_address, "%s", tray.socket_path().c_str());
        EXPECT_EQ(tavro_share_mem_create(&rec, &record), 0);
    }
    ~ProxyRoad() override
    {
        if (record != nullptr) {
            tavro_share_mem_destroy(&record);
        }
    }
    std::string firstId() const override
    {
        return "proxy@VT0001";
    }
    bool addSecond() override
    {
        UsbRoad::addSecond();
        return tray.wait_changes([](const std::vector<vpx::Change>& c) {
            return !c.empty() && c.back().serial == "VT0002";
        });
    }

    vpx::TrayHost tray;
    tavro_share_mem_handle_t* record = nullptr;
};

class DirectRoad : public Road {
  public:
    DirectRoad()
    {
        EXPECT_TRUE(service.publish());
    }
    emterm::Tasks& tasks() override
    {
        return terminal;
    }
    std::string firstId() const override
    {
        return "direct@";
    }
    void remove() override
    {
        service.drop_clients();
    }
    void arrive() override {}
    // The direct engine does not reconnect after its connection is lost.
    bool comesBack() const override
    {
        return false;
    }
    bool addSecond() override
    {
        return false;
    }
    emterm::Tasks* second() override
    {
        return nullptr;
    }

    vpx::TempDir dir;
    emterm::Tasks terminal;
    dsvc::DirectService service{terminal, dir.path() + "/direct.sock"};
};

const char* nameOf(RoadKind k)
{
    switch (k) {
    case RoadKind::Usb:
        return "usb";
    case RoadKind::Proxy:
        return "proxy";
    case RoadKind::Direct:
        break;
    }
    return "direct";
}

QStringList infoRows(const TavroDeviceWidget* page)
{
    return formRows(page->content() ? page->content()->widget() : nullptr);
}

const QStringList kProfileRows = {"ProduceModel=TVT-200", "FirmwareVersion=3.2.7",
                                  "SerialNumber=VT0001",  "ProduceTime=1767225600",
                                  "ScreenWidth=1280",     "ScreenHeight=800"};

// Saves a message box as it is shown, before anything answers it.
class BoxShot : public QObject {
  public:
    explicit BoxShot(QString name) : m_name(std::move(name))
    {
        qApp->installEventFilter(this);
    }
    ~BoxShot() override
    {
        qApp->removeEventFilter(this);
    }
    QString path;

  protected:
    bool eventFilter(QObject* obj, QEvent* e) override
    {
        auto* box = qobject_cast<QMessageBox*>(obj);
        if (box != nullptr && e->type() == QEvent::Show && path.isEmpty()) {
            QPointer<QMessageBox> shown(box);
            QMetaObject::invokeMethod(
                this,
                [this, shown] {
                    if (shown) {
                        path = tavroSaveScreenshot(shown, m_name);
                    }
                },
                Qt::QueuedConnection);
        }
        return false;
    }

  private:
    QString m_name;
};

class Window : public ::testing::TestWithParam<RoadKind> {
  protected:
    void SetUp() override
    {
        tavro_share_mem_t existing;
        if (tavro_share_mem_get(&existing) == 0) {
            GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
        }
        switch (GetParam()) {
        case RoadKind::Usb:
            road = std::make_unique<UsbRoad>();
            break;
        case RoadKind::Proxy:
            road = std::make_unique<ProxyRoad>();
            break;
        case RoadKind::Direct:
            road = std::make_unique<DirectRoad>();
            break;
        }
    }
    void TearDown() override
    {
        window.reset();
        flushDeletes();
        road.reset();
    }
    QString shot(const char* what) const
    {
        return QString("%1_%2").arg(nameOf(GetParam()), what);
    }
    TavroTest& start()
    {
        window = std::make_unique<TavroTest>(0);
        window->resize(800, 480);
        window->show();
        return *window;
    }
    bool connected()
    {
        return waitFor([this] { return window->devicePage() != nullptr; });
    }
    QStringList shown() const
    {
        return labelTexts(window->container()->widget());
    }

    std::unique_ptr<Road> road;
    std::unique_ptr<TavroTest> window;
};

TEST_P(Window, OpensShowsTheInformationLosesTheTerminalAndRetries)
{
    TavroTest& w = start();
    EXPECT_EQ(shown(), QStringList{"loading"});
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    EXPECT_EQ(w.connectAction()->objectName(), "Connect");
    EXPECT_FALSE(tavroSaveScreenshot(&w, shot("loading")).isEmpty());

    ASSERT_TRUE(connected());
    TavroDeviceWidget* page = w.devicePage();
    EXPECT_EQ(page->deviceCtx()->id, road->firstId());
    EXPECT_EQ(w.connectAction()->text(), "&Diconnect");
    EXPECT_EQ(w.connectAction()->objectName(), "disconnect");
    EXPECT_EQ(infoRows(page), kProfileRows);
    ASSERT_NE(page->findChild<QListWidget*>(), nullptr);
    EXPECT_FALSE(tavroSaveScreenshot(&w, shot("device_page")).isEmpty());

    // A request the terminal holds, then the terminal goes: its reply (-49)
    // comes first, then the box, then the offline page.
    emterm::Script hold;
    hold.answer = false;
    road->tasks().script(WYM_CMD_STATUS, hold);
    StandInReceiver panel;
    std::vector<std::string> seen;
    panel.on_reply = [&] {
        seen.push_back(QApplication::activeModalWidget() ? "reply in box" : "reply");
    };
    QObject::connect(page, &TavroDeviceWidget::sigDeviceOffline,
                     [&] { seen.push_back("offline"); });
    void* record = nullptr;
    ASSERT_EQ(tavro_device_request_create(page->deviceCtx(), WYM_CMD_STATUS, &record), TAVRO_OK);
    unsigned long id = 0;
    ASSERT_EQ(page->onAsyncRequest(int(WYM_CMD_STATUS), &panel, "slotRsp",
                                   static_cast<tavro_msg_base_t*>(record), id, 30),
              TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(road->tasks().wait_received([](const std::vector<emterm::Frame>& frames) {
        for (const emterm::Frame& f : frames) {
            if (f.svr_code == WYM_CMD_STATUS) {
                return true;
            }
        }
        return false;
    }));
    QPointer<TavroDeviceWidget> old = page;
    BoxShot box_shot(shot("device_offline_box"));
    const QString box = tavroAnswerNextModal(
        [&] {
            road->remove();
            waitFor([&] { return !seen.empty(); });
        },
        QMessageBox::NoButton, 15000);
    EXPECT_EQ(box, "DeviceOffline");
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"reply", "offline"}));
    ASSERT_EQ(panel.replies.size(), 1u);
    EXPECT_EQ(panel.replies[0].ret, TAVRO_ERR_LINK);
    EXPECT_EQ(panel.replies[0].req_id, id);
    EXPECT_FALSE(box_shot.path.isEmpty());
    EXPECT_EQ(w.devicePage(), nullptr);
    EXPECT_EQ(shown(), QStringList{"Not found devcie"});
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    EXPECT_EQ(w.connectAction()->objectName(), "Connect");
    flushDeletes();
    EXPECT_TRUE(old.isNull());
    EXPECT_FALSE(tavroSaveScreenshot(&w, shot("offline_page")).isEmpty());

    road->tasks().clear_scripts();
    road->arrive();
    auto retry = [&] {
        auto* button = w.container()->widget()->findChild<QPushButton*>();
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), "Retry");
        button->click();
    };
    if (!road->comesBack()) {
        retry();
        EXPECT_EQ(w.devicePage(), nullptr);
        EXPECT_EQ(shown(), QStringList{"Not found device"});
        return;
    }
    // The engines may need a moment to see the terminal again.
    ASSERT_TRUE(waitFor([&] {
        if (w.devicePage() == nullptr) {
            retry();
        }
        return w.devicePage() != nullptr && w.devicePage()->deviceInfo() != nullptr;
    }));
    EXPECT_EQ(infoRows(w.devicePage()), kProfileRows);
}

TEST_P(Window, UnansweredInformationGivesNotFoundDeviceAfterThreeSeconds)
{
    emterm::Script silent;
    silent.answer = false;
    road->tasks().script(WYM_CMD_INFORMATION, silent);
    QElapsedTimer clock;
    clock.start();
    TavroTest& w = start();
    ASSERT_TRUE(connected());
    const qint64 ms = clock.elapsed();
    EXPECT_GE(ms, 2800);
    EXPECT_LT(ms, 8000);
    EXPECT_EQ(labelTexts(w.devicePage()), QStringList{"Not found device"});
    EXPECT_EQ(w.devicePage()->findChild<QListWidget*>(), nullptr);
    EXPECT_EQ(w.connectAction()->text(), "&Diconnect");
}

TEST_P(Window, TwoTerminalsOnlyTheFirstIsOpened)
{
    if (!road->addSecond()) {
        GTEST_SKIP() << "one terminal per direct service";
    }
    start();
    ASSERT_TRUE(connected());
    // The order is enumeration's: ask it on a context of the test's own.
    tavro_ctx_t ctx{};
    ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
    char ids[1024] = {0};
    EXPECT_EQ(tavro_device_enum(&ctx, ids, sizeof ids), 2);
    tavro_free(&ctx);
    const std::string first = ids;
    const std::string second = ids + first.size() + 1;
    EXPECT_EQ(window->devicePage()->deviceCtx()->id, first);
    const bool first_is_second_terminal =
        first.find("003") != std::string::npos || first.find("VT0002") != std::string::npos;
    emterm::Tasks& opened = first_is_second_terminal ? *road->second() : road->tasks();
    emterm::Tasks& other = first_is_second_terminal ? road->tasks() : *road->second();
    EXPECT_EQ(
        infoRows(window->devicePage()).filter("SerialNumber="),
        QStringList{first_is_second_terminal ? "SerialNumber=VT0002" : "SerialNumber=VT0001"});
    EXPECT_FALSE(opened.received().empty());
    EXPECT_TRUE(other.received().empty()) << second;
}

INSTANTIATE_TEST_SUITE_P(Roads, Window,
                         ::testing::Values(RoadKind::Usb, RoadKind::Proxy, RoadKind::Direct),
                         [](const ::testing::TestParamInfo<RoadKind>& p) {
                             return std::string(nameOf(p.param));
                         });

TEST(NoTerminal, NotFoundThenRetryReplacesThePageUntilOneArrives)
{
    tavro_share_mem_t existing;
    if (tavro_share_mem_get(&existing) == 0) {
        GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
    }
    vusb::Bus bus;
    std::unique_ptr<emterm::TaskTerminal> term;
    {
        TavroTest w(0);
        w.resize(800, 480);
        w.show();
        ASSERT_TRUE(waitFor(
            [&] { return labelTexts(w.container()->widget()).contains("Not found device"); }));
        EXPECT_EQ(w.connectAction()->text(), "&Connect");
        EXPECT_EQ(w.connectAction()->objectName(), "Connect");
        EXPECT_FALSE(tavroSaveScreenshot(&w, "not_found").isEmpty());
        for (int i = 0; i < 2; ++i) {
            QPointer<QWidget> old = w.container()->widget();
            old->findChild<QPushButton*>()->click();
            flushDeletes();
            EXPECT_TRUE(old.isNull());
            EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{"Not found device"});
        }
        term = std::make_unique<emterm::TaskTerminal>(bus);
        ASSERT_TRUE(waitFor([&] {
            if (w.devicePage() == nullptr) {
                w.container()->widget()->findChild<QPushButton*>()->click();
            }
            return w.devicePage() != nullptr;
        }));
        EXPECT_EQ(infoRows(w.devicePage()), kProfileRows);
    }
    flushDeletes();
}

} // namespace
