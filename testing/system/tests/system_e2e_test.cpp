// The whole system on one machine: two emulated terminals on the virtual USB
// bus, the launcher tavro from bin/ as a child (with the real tray plug-in
// and the proxy stand-in beside it), and tavro_test's classes in this
// process on the first terminal, driven through its panels. The tray's own
// classes never come into this process: it is reached through its log, the
// X display and the terminals.
#include "gui_test_support.h"
#include "libtavro.h"
#include "system_bed.h"
#include "system_play.h"
#include "tavro_device_widget.h"
#include "tavro_share_mem.h"
#include "tavro_widget.h"
#include "vek_proxy.h"
#include "wym_codes.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace {

using std::chrono::seconds;

QString mapsOf(pid_t pid)
{
    QFile f(QString("/proc/%1/maps").arg(pid));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

std::size_t countOf(const emterm::TaskTerminal& t, std::uint32_t code)
{
    return sysbed::framesOf(t, code).size();
}

template <typename T> T* findByText(QWidget* in, const QString& text)
{
    for (T* w : in->findChildren<T*>()) {
        if (w->text() == text) {
            return w;
        }
    }
    return nullptr;
}

TEST(SystemEndToEnd, TheWholeSystemOnOneMachine)
{
    tavro_share_mem_t existing;
    if (tavro_share_mem_get(&existing) == 0 && is_process_running(existing.pid) == 1) {
        GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
    }
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    const QString shots = tavroScreenshotDir();
    sysbed::Bed bed(sysbed::Options{TAVRO_BIN_DIR});
    emterm::TaskTerminal& first = bed.terminal(0);
    emterm::TaskTerminal& second = bed.terminal(1);
    // Start.
    const pid_t tray = bed.startTray();
    ASSERT_TRUE(sysbed::pumpUntil(
        [&] {
            return bed.trayEnded() || (sysbed::registered(first) && sysbed::registered(second));
        },
        seconds(60)));
    ASSERT_FALSE(bed.trayEnded());
    EXPECT_TRUE(mapsOf(tray).contains(QString(TAVRO_BIN_DIR) + "/libtavro_tray.so.1.32.2"));
    for (emterm::TaskTerminal* t : {&first, &second}) {
        const sysbed::StartFrames s = sysbed::startFrames(*t);
        EXPECT_TRUE(s.registration && s.connection_mode && s.state);
        static const uint32_t codes[WYM_REGISTER_BROADCAST_COUNT] = WYM_REGISTER_BROADCAST;
        EXPECT_EQ(s.broadcast, std::vector<uint32_t>(std::begin(codes), std::end(codes)));
    }
    tavro_share_mem_t rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(tavro_share_mem_get(&rec), 0);
    EXPECT_EQ(rec.type, TAVRO_SHARE_MEM_PROXY);
    EXPECT_EQ(rec.pid, tray);
    EXPECT_STREQ(rec.pipe_address, VEK_PROXY_PIPE_PATH);
    EXPECT_TRUE(sysbed::showTrayWindow(tray));

    sysbed::Player player(shots);
    ASSERT_EQ(player.start(), "proxy@VT0001");
    sysbed::settle();
    EXPECT_FALSE(sysbed::screenshot(shots, "system_e2e_start").isEmpty());

    // Removal of the first terminal: the "DeviceOffline" box, the offline page.
    const std::size_t registrations = countOf(first, WYM_CMD_ACT_REGISTER);
    QString offline_box;
    player.modals().on("QMessageBox", [&](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        offline_box = box->text();
        QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
    });
    first.device().remove();
    EXPECT_TRUE(sysbed::pumpUntil([&] { return offline_box == "DeviceOffline"; }));
    EXPECT_TRUE(sysbed::pumpUntil([&] { return player.page() == nullptr; }));
    QWidget* offline = player.window()->container()->widget();
    ASSERT_NE(offline, nullptr);
    EXPECT_NE(findByText<QLabel>(offline, TavroTest::tr("Not found devcie")), nullptr);
    EXPECT_TRUE(
        sysbed::pumpUntil([&] { return bed.trayLog().contains("OnDeviceChange \"VT0001\" 2"); }));
    sysbed::settle();
    EXPECT_FALSE(sysbed::screenshot(shots, "system_e2e_removed").isEmpty());
    EXPECT_FALSE(bed.trayLog().contains("OnDeviceChange \"VT0002\" 2"));

    // Arrival again: a new page registers, and Retry opens the terminal.
    first.arrive();
    EXPECT_TRUE(sysbed::pumpUntil([&] {
        return countOf(first, WYM_CMD_ACT_REGISTER) > registrations &&
               bed.trayLog().contains("OnDeviceChange \"VT0001\" 1");
    }));
    // The SDK's proxy engine reconnects after the removal: a Retry during
    // that finds no terminal and shows the not-found page again, and the
    // person presses Retry once more.
    int presses = 0;
    EXPECT_TRUE(sysbed::pumpUntil(
        [&] {
            if (player.page()) {
                return player.page()->deviceInfo() != nullptr;
            }
            QWidget* shown = player.window()->container()->widget();
            if (auto* retry =
                    shown ? findByText<QPushButton>(shown, TavroTest::tr("Retry")) : nullptr) {
                presses++;
                retry->click();
            }
            return false;
        },
        seconds(30)));
    RecordProperty("retry_presses", presses);
    // The proxy lists the terminal that came back after the one that stayed.
    if (player.page()) {
        const std::string id = player.page()->deviceCtx()->id;
        EXPECT_TRUE(id == "proxy@VT0001" || id == "proxy@VT0002") << id;
    }

    // A second start ends with 0, and the first shows its window.
    vusb::Child later = bed.start({"tavro"});
    EXPECT_EQ(later.wait(seconds(30)), 0);
    EXPECT_TRUE(sysbed::pumpUntil([&] { return bed.trayLog().contains("slotInstanceStarted"); }));

    // Quit through the tray menu.
    ASSERT_TRUE(sysbed::quitTray(tray, shots));
    EXPECT_EQ(bed.waitTray(), 0);
    tavro_share_mem_t left;
    EXPECT_NE(tavro_share_mem_get(&left), 0);
    struct stat st;
    EXPECT_NE(stat(VEK_PROXY_PIPE_PATH, &st), 0);
    EXPECT_TRUE(sysbed::processesOnBed(bed.bus().dir()).empty());
}

} // namespace
