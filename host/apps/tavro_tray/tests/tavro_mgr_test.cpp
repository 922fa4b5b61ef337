// The manager against test proxies that lie beside the test program (it
// runs from a folder of its own): what it hands the proxy, the fall-back
// past proxies that cannot be used, the enumeration's edge cases, the
// callbacks from the proxy's threads, and a folder without any proxy.
#include "tavro_mgr.h"
#include "tavro_share_mem.h"
#include "test_proxy.h"
#include "wym_codes.h"

#include <QApplication>
#include <QLabel>
#include <QMutex>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

namespace {

#ifndef TAVRO_MGR_TEST_NO_PROXY

QStringList g_messages;
QMutex g_messages_lock;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    {
        QMutexLocker guard(&g_messages_lock);
        g_messages << msg;
    }
    g_previous(type, context, msg);
}

int countMessages(const QString& part)
{
    QMutexLocker guard(&g_messages_lock);
    int n = 0;
    for (const QString& m : g_messages) {
        n += m.contains(part);
    }
    return n;
}

QStringList tabTitles(QWidget* window)
{
    QStringList titles;
    auto* tabs = window->findChild<QTabWidget*>();
    if (tabs) {
        for (int i = 0; i < tabs->count(); i++) {
            titles << tabs->tabText(i);
        }
    }
    return titles;
}

void settle()
{
    for (int i = 0; i < 5; i++) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

test_proxy_state_t* proxyState()
{
    static test_proxy_state_t* state = [] {
        QString path = QCoreApplication::applicationDirPath() + "/libvek_proxy_test.so.2.0.0";
        void* lib = dlopen(path.toUtf8().constData(), RTLD_NOW);
        EXPECT_NE(lib, nullptr) << dlerror();
        auto fn = reinterpret_cast<test_proxy_state_fn>(dlsym(lib, "test_proxy_state"));
        EXPECT_NE(fn, nullptr);
        return fn ? fn() : nullptr;
    }();
    return state;
}

void setNames(const std::string& names, int count, int len = INT_MIN, const char* failing = "")
{
    test_proxy_state_t* s = proxyState();
    memset(s, 0, sizeof *s);
    memcpy(s->names, names.data(), std::min(names.size(), sizeof s->names));
    s->names_len = len == INT_MIN ? (int)names.size() : len;
    s->count = count;
    strncpy(s->failing, failing, sizeof s->failing - 1);
}

class Manager : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        g_previous = qInstallMessageHandler(collect);
    }
    static void TearDownTestSuite()
    {
        qInstallMessageHandler(g_previous);
    }
};

TEST_F(Manager, HandsTheProxyItsContextAndWorker)
{
    setNames(std::string("VT-A\0VT-B\0", 10), 2);
    auto* mgr = new TavroMgr;
    ASSERT_EQ(mgr->init(mgr), 0);
    test_proxy_state_t* s = proxyState();
    // The newest three could not be used: no entry, creation refused, an
    // operation left empty.
    EXPECT_EQ(s->init_calls, 1);
    EXPECT_EQ(countMessages("not found _vek_proxy_interface_create@4"), 1);
    EXPECT_EQ(countMessages("_vek_proxy_interface_create ret-->>"), 2);

    const vek_proxy_ctx_t& ctx = s->ctx;
    EXPECT_EQ(ctx.user_data, static_cast<void*>(mgr));
    EXPECT_EQ(ctx.param1, 29080u);
    EXPECT_EQ(ctx.param2, 29081u);
    EXPECT_STREQ(ctx.pipe_path, VEK_PROXY_PIPE_PATH);
    EXPECT_STREQ(ctx.domain, TavroMgr::domain);
    EXPECT_LE(strlen(TavroMgr::domain), 47u);
    EXPECT_EQ(QString::fromUtf8(ctx.app_dir), QCoreApplication::applicationDirPath());
    EXPECT_EQ(ctx.flags, 3u);
    EXPECT_EQ(ctx.vendor_id, TAVRO_USB_VID);
    EXPECT_EQ(ctx.product_id, TAVRO_USB_PID);
    EXPECT_EQ(ctx.param3, 2u);
    EXPECT_NE(ctx.device_change_cb, nullptr);
    for (void* p : ctx.proxy_data) {
        EXPECT_EQ(p, nullptr);
    }
    ASSERT_NE(ctx.worker, nullptr);
    EXPECT_EQ(ctx.worker, s->worker_given);
    const vek_worker_t& w = s->worker;
    EXPECT_EQ(w.user_data1, static_cast<void*>(mgr));
    EXPECT_EQ(w.key, 0x65);
    EXPECT_STREQ(w.name, "usb");
    EXPECT_NE(w.execute_cb, nullptr);
    EXPECT_NE(w.bridge_disconnected_cb, nullptr);
    EXPECT_EQ(w.writev, nullptr) << "the proxy fills it";
    EXPECT_EQ(s->enum_len_in, 2048);

    // The published record.
    tavro_share_mem_t rec;
    ASSERT_EQ(tavro_share_mem_get(&rec), 0);
    EXPECT_EQ(rec.type, TAVRO_SHARE_MEM_PROXY);
    EXPECT_EQ(rec.pid, (int32_t)QCoreApplication::applicationPid());
    EXPECT_STREQ(rec.pipe_address, VEK_PROXY_PIPE_PATH);

    QWidget* window = mgr->widget();
    EXPECT_EQ(window, mgr->widget()) << "its own window, kept";
    EXPECT_EQ(tabTitles(window), (QStringList{"VT-A", "VT-B"}));

    // The proxy's callbacks from a thread of its own.
    vek_proxy_ctx_t* given = s->ctx_given;
    vek_worker_t* worker = s->worker_given;
    std::thread proxy_thread([&] {
        EXPECT_EQ(given->device_change_cb(given, "VT-C", VEK_PROXY_ARRIVED), 0);
        EXPECT_EQ(given->device_change_cb(given, "VT-A", VEK_PROXY_REMOVED), 0);
        EXPECT_EQ(given->device_change_cb(given, nullptr, VEK_PROXY_ARRIVED), 0);
        EXPECT_EQ(given->device_change_cb(nullptr, "VT-D", VEK_PROXY_ARRIVED), 0);
        EXPECT_EQ(worker->execute_cb(worker, 99, (const uint8_t*)"\x10\x01xyz", 5), 0);
        EXPECT_EQ(worker->bridge_disconnected_cb(worker, 99), 0);
        EXPECT_EQ(worker->execute_cb(nullptr, 1, nullptr, 0), -1);
        EXPECT_EQ(worker->bridge_disconnected_cb(nullptr, 1), -1);
    });
    proxy_thread.join();
    settle();
    EXPECT_EQ(tabTitles(window), (QStringList{"VT-B", "VT-C"}));
    EXPECT_EQ(countMessages("worker [0x0] or  worker->user_data1 is null"), 2);
    EXPECT_EQ(countMessages("[99] not found device"), 2) << "data and loss reached the window";

    // A removal names at most 63 characters of the serial number.
    std::string long_name(63, 'L');
    setNames(long_name + std::string(1, '\0'), 1);
    given->device_change_cb(given, long_name.c_str(), VEK_PROXY_ARRIVED);
    settle();
    EXPECT_EQ(tabTitles(window).size(), 3);
    given->device_change_cb(given, (long_name + "XYZ").c_str(), VEK_PROXY_REMOVED);
    settle();
    EXPECT_EQ(tabTitles(window), (QStringList{"VT-B", "VT-C"}));
    // An arrival whose information call fails gets no page.
    strcpy(s->failing, "VT-E");
    given->device_change_cb(given, "VT-E", VEK_PROXY_ARRIVED);
    settle();
    EXPECT_EQ(tabTitles(window), (QStringList{"VT-B", "VT-C"}));

    EXPECT_EQ(mgr->widgetClean(), 0);
    EXPECT_EQ(mgr->uninit(), 0);
    EXPECT_EQ(s->free_calls, 1);
    auto* label = qobject_cast<QLabel*>(mgr->widget());
    ASSERT_NE(label, nullptr) << "a placeholder after uninit";
    delete label;
    delete mgr;
    EXPECT_EQ(s->free_calls, 1) << "released once";
    EXPECT_NE(tavro_share_mem_get(&rec), 0) << "the record goes with the manager";
}

TEST_F(Manager, EnumerationTakesWhatThereIsWithinTheBuffer)
{
    std::string run_to_end = std::string("VT-A\0", 5) + std::string(2043, 'B');
    struct Case {
        const char* what;
        std::string names;
        int count;
        int len;
        const char* failing;
        QStringList pages;
    } cases[] = {
        {"three said, two written", std::string("VT-A\0VT-B\0", 10), 3, 10, "", {"VT-A", "VT-B"}},
        {"names run to the end", run_to_end, 2, 2048, "", {"VT-A"}},
        {"a length beyond the buffer", run_to_end, 2, 100000, "", {"VT-A"}},
        {"a negative length", std::string("VT-A\0", 5), 1, -5, "", {}},
        {"an empty name first", std::string("\0VT-A\0", 6), 2, 6, "", {}},
        {"a name twice", std::string("VT-A\0VT-A\0VT-B\0", 15), 3, 15, "", {"VT-A", "VT-B"}},
        {"information refused", std::string("VT-A\0VT-X\0", 10), 2, 10, "VT-X", {"VT-A"}},
        {"none", std::string(), 0, 0, "", {}},
    };
    for (const Case& c : cases) {
        setNames(c.names, c.count, c.len, c.failing);
        TavroMgr mgr;
        ASSERT_EQ(mgr.init(&mgr), 0) << c.what;
        EXPECT_EQ(tabTitles(mgr.widget()).join(","), c.pages.join(",")) << c.what;
        mgr.uninit();
    }
}

#else

TEST(ManagerWithoutProxy, ShowsAPlaceholderAndPublishesNothing)
{
    testing::internal::CaptureStdout();
    {
        TavroMgr mgr;
        EXPECT_EQ(mgr.init(nullptr), 0);
        QWidget* first = mgr.widget();
        QWidget* second = mgr.widget();
        EXPECT_NE(first, second) << "a new label at each call";
        for (QWidget* w : {first, second}) {
            auto* label = qobject_cast<QLabel*>(w);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(), "Test");
            EXPECT_EQ(label->minimumSize(), QSize(640, 480));
            delete w;
        }
        EXPECT_EQ(mgr.uninit(), 0);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("m_tavro_share_mem is null"), std::string::npos) << out;
}

#endif

} // namespace
