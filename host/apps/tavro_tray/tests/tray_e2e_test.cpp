// The tray's manager in the build's bin folder, where the proxy stand-in is
// the only proxy, with emulated terminals on the virtual USB bus and an SDK
// client of libtavro through the proxy. (The manager is linked in: the
// emulated terminal carries the same message classes.)
#include "gui_test_support.h"
#include "tray_test_loop.h"
#include "libtavro.h"
#include "task_terminal.h"
#include "tavro_device_widget.h"
#include "tavro_mgr.h"
#include "tavro_share_mem.h"
#include "virtual_usb.h"
#include "wym.request.pb.h"
#include "wym.response.pb.h"
#include "wym_codes.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace {

using emterm::Frame;
namespace rq = wym::request;

vusb::TerminalInfo terminalInfo(const std::string& serial, int devnum)
{
    vusb::TerminalInfo info;
    info.serial = serial;
    info.devnum = devnum;
    info.product = "Virtual terminal " + serial;
    return info;
}

emterm::Profile profileOf(const std::string& serial)
{
    emterm::Profile p;
    p.serial_number = serial;
    return p;
}

std::vector<Frame> framesWith(emterm::TaskTerminal& t, uint32_t code)
{
    std::vector<Frame> found;
    for (const Frame& f : t.tasks().received()) {
        if (f.svr_code == code) {
            found.push_back(f);
        }
    }
    return found;
}

QStringList tabTitles(QTabWidget* tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); i++) {
        titles << tabs->tabText(i);
    }
    return titles;
}

TavroDeviceWidget* pageOf(QTabWidget* tabs, const QString& serial)
{
    for (int i = 0; i < tabs->count(); i++) {
        if (tabs->tabText(i) == serial) {
            return qobject_cast<TavroDeviceWidget*>(tabs->widget(i));
        }
    }
    return nullptr;
}

struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
};

int onFinish(void* record, int status)
{
    auto* c = static_cast<Completion*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
    std::lock_guard<std::mutex> guard(c->mutex);
    c->status = status;
    c->done = true;
    c->cv.notify_all();
    return 0;
}

TEST(TrayEndToEnd, ServesTerminalsAndTheirPages)
{
    tavro_share_mem_t existing;
    if (tavro_share_mem_get(&existing) == 0 && is_process_running(existing.pid) == 1) {
        GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
    }
    vusb::Bus bus;
    auto first =
        std::make_unique<emterm::TaskTerminal>(bus, terminalInfo("VT-E1", 4), profileOf("VT-E1"));
    auto second =
        std::make_unique<emterm::TaskTerminal>(bus, terminalInfo("VT-E2", 5), profileOf("VT-E2"));
    // The first terminal's clock lags, the second's runs ahead.
    first->tasks().set_clock_offset(-1000);
    second->tasks().set_clock_offset(1000);

    auto* tray = new TavroMgr;
    ASSERT_EQ(tray->init(tray), 0);

    tavro_share_mem_t rec;
    ASSERT_EQ(tavro_share_mem_get(&rec), 0);
    EXPECT_EQ(rec.type, TAVRO_SHARE_MEM_PROXY);
    EXPECT_EQ(rec.pid, (int32_t)getpid());
    EXPECT_STREQ(rec.pipe_address, "/tmp/vek_proxy_pipe.sock");

    QWidget* window = tray->widget();
    ASSERT_NE(window, nullptr);
    // The embedded translation is installed whatever the locale.
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("塔沃"));
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    QStringList titles = tabTitles(tabs);
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"VT-E1", "VT-E2"}));
    window->show();

    // Each page registers, sets the connection mode and asks for the state.
    for (emterm::TaskTerminal* t : {first.get(), second.get()}) {
        ASSERT_TRUE(pumpUntil([&] { return t->tasks().received().size() >= 3; }));
        std::vector<Frame> start = t->tasks().received();
        EXPECT_EQ(start[0].svr_code, WYM_CMD_ACT_REGISTER);
        EXPECT_EQ(start[1].svr_code, WYM_CMD_SWITCH_CONNECTION);
        EXPECT_EQ(start[2].svr_code, WYM_CMD_STATUS);
        rq::act_register reg;
        ASSERT_TRUE(reg.ParseFromArray(start[0].body.data(), (int)start[0].body.size()));
        EXPECT_EQ(reg.name(), WYM_REGISTER_NAME);
        EXPECT_EQ(reg.pid(), (uint32_t)getpid());
        EXPECT_EQ(reg.group_id(), WYM_REGISTER_GROUP_ID);
        EXPECT_EQ(reg.range(), WYM_REGISTER_RANGE);
        ASSERT_EQ(reg.broadcast_size(), 3);
        EXPECT_EQ(reg.broadcast(2), WYM_CMD_TASK_NOTIFY);
        rq::switch_connection mode;
        ASSERT_TRUE(mode.ParseFromArray(start[1].body.data(), (int)start[1].body.size()));
        EXPECT_EQ(mode.type(), 1);
        for (const Frame& f : start) {
            EXPECT_EQ(f.flags, 0u) << "the timeout stays with the page";
        }
    }
    // Only the lagging terminal has its clock set.
    ASSERT_TRUE(pumpUntil([&] { return !framesWith(*first, WYM_CMD_SYSTEM_DATETIME).empty(); }));
    rq::system_datetime set;
    Frame dt = framesWith(*first, WYM_CMD_SYSTEM_DATETIME)[0];
    ASSERT_TRUE(set.ParseFromArray(dt.body.data(), (int)dt.body.size()));
    EXPECT_EQ(set.type(), 2);
    EXPECT_NEAR((double)set.datetime(), (double)QDateTime::currentSecsSinceEpoch(), 5);
    EXPECT_NEAR((double)first->tasks().clock_offset(), 0, 5);
    pumpUntil([] { return false; }, 300);
    EXPECT_TRUE(framesWith(*second, WYM_CMD_SYSTEM_DATETIME).empty());

    TavroDeviceWidget* page = pageOf(tabs, "VT-E1");
    ASSERT_NE(page, nullptr);
    tabs->setCurrentWidget(page);

    // The screen capture, shown at 240 pixels high.
    auto* preview = page->findChild<SnapshootWidget*>();
    auto* refresh = preview->findChild<QPushButton*>();
    auto* picture = preview->findChild<QLabel*>();
    refresh->click();
    ASSERT_TRUE(pumpUntil([&] { return refresh->isEnabled(); }));
    EXPECT_EQ(picture->pixmap(Qt::ReturnByValue).size(), QSize(384, 240));
    window->resize(480, 720);
    pumpUntil([] { return false; }, 100);
    tavroSaveScreenshot(window, "tray_e2e_captured_screen");
    QString title;
    whenModal([&](QWidget* dialog) {
        title = dialog->windowTitle();
        tavroSaveScreenshot(dialog, "tray_e2e_snapshot_dialog");
        dialog->close();
    });
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(preview, &dbl);
    EXPECT_EQ(title, QString::fromUtf8("分辨率(1280*800)"));
    // A capture that is no picture leaves the last one.
    emterm::Script odd;
    odd.own_body = true;
    wym::response::screen_capture not_a_picture;
    not_a_picture.set_data("no picture");
    std::string odd_body = not_a_picture.SerializeAsString();
    odd.body.assign(odd_body.begin(), odd_body.end());
    odd.times = 1;
    first->tasks().script(WYM_CMD_SCREEN_CAPTURE, odd);
    refresh->click();
    ASSERT_TRUE(pumpUntil([&] { return refresh->isEnabled(); }));
    EXPECT_EQ(picture->pixmap(Qt::ReturnByValue).size(), QSize(384, 240));
    EXPECT_EQ(framesWith(*first, WYM_CMD_SCREEN_CAPTURE).size(), 2u);

    // The connection mode: the busy dialog goes with the terminal's answer.
    page->findChild<QCheckBox*>()->click();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(framesWith(*first, WYM_CMD_SWITCH_CONNECTION).size(), 2u);

    // An SDK client through the proxy: its signature shows on the task line
    // and the tray's cancel ends it.
    first->tasks().script(WYM_CMD_SIGN, [] {
        emterm::Script s;
        s.delay = std::chrono::seconds(30);
        return s;
    }());
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(tavro_init(&ctx), 0);
    char ids[4096] = {0};
    int n = tavro_device_enum(&ctx, ids, sizeof ids);
    ASSERT_EQ(n, 2);
    tavro_device_ctx_t dev;
    memset(&dev, 0, sizeof dev);
    for (const char* id = ids; *id; id += strlen(id) + 1) {
        if (strstr(id, "VT-E1")) {
            snprintf(dev.id, sizeof dev.id, "%s", id);
        }
    }
    ASSERT_STRNE(dev.id, "");
    EXPECT_EQ(strncmp(dev.id, "proxy@", 6), 0) << dev.id;
    ASSERT_EQ(tavro_device_open(&ctx, &dev), 0);
    void* raw = nullptr;
    ASSERT_EQ(tavro_device_request_create(&dev, WYM_CMD_SIGN, &raw), 0);
    auto* sign = static_cast<tavro_sign_param_t*>(raw);
    Completion done;
    sign->base.async = 1;
    sign->base.finish_cb = onFinish;
    sign->base.user_data[0] = &done;
    sign->name = const_cast<char*>("tray");
    sign->title = const_cast<char*>("Please sign");
    ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_SIGN, sign, 25), 99999);

    auto* line = page->findChild<TavroDeviceTaskWidget*>();
    auto* task = line->findChild<QLabel*>();
    ASSERT_TRUE(pumpUntil([&] { return task->text().startsWith("Sign("); }))
        << task->text().toStdString();
    EXPECT_EQ(task->styleSheet(), "color: #FF0000;");
    tavroSaveScreenshot(window, "tray_e2e_running_task");
    QString asked = tavroAnswerNextModal([&] { line->cancelButton()->click(); }, QMessageBox::Yes);
    EXPECT_FALSE(asked.isNull());
    ASSERT_TRUE(pumpUntil([&] { return !framesWith(*first, WYM_CMD_TASK_CANCEL).empty(); }));
    Frame cancel = framesWith(*first, WYM_CMD_TASK_CANCEL)[0];
    EXPECT_EQ(cancel.flags, WYM_FLAG_CANCEL);
    rq::request_cancel c;
    ASSERT_TRUE(c.ParseFromArray(cancel.body.data(), (int)cancel.body.size()));
    EXPECT_EQ(c.act_code(), WYM_CMD_SIGN);
    {
        std::unique_lock<std::mutex> lock(done.mutex);
        ASSERT_TRUE(done.cv.wait_for(lock, std::chrono::seconds(15), [&] { return done.done; }));
        EXPECT_EQ(done.status, (int)emterm::kStatusCancelled);
    }
    ASSERT_TRUE(pumpUntil([&] { return !line->cancelButton()->isVisible(); }));
    tavro_device_request_destroy(&dev, &raw);
    tavro_device_close(&dev);
    tavro_free(&ctx);

    // A third terminal arrives; the first and then the second leave.
    auto third =
        std::make_unique<emterm::TaskTerminal>(bus, terminalInfo("VT-E3", 6), profileOf("VT-E3"));
    ASSERT_TRUE(pumpUntil([&] { return tabs->count() == 3; }));
    first->device().remove();
    ASSERT_TRUE(pumpUntil([&] { return tabs->count() == 2; }));
    second->device().remove();
    ASSERT_TRUE(pumpUntil([&] { return tabs->count() == 1; }));
    EXPECT_EQ(tabTitles(tabs), (QStringList{"VT-E3"}));

    EXPECT_EQ(tray->uninit(), 0);
    delete tray;
    EXPECT_NE(tavro_share_mem_get(&rec), 0) << "the record goes with the manager";
}

} // namespace
