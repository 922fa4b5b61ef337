// The whole system on one machine: two emulated terminals on the virtual USB
// bus, the launcher tavro from bin/ as a child (with the real tray plug-in
// and the proxy stand-in beside it), and tavro_test's classes in this
// process on the first terminal, driven through its panels. The tray's own
// classes never come into this process: it is reached through its log, the
// X display and the terminals.
#include "gui_test_support.h"
#include "libtavro.h"
#include "system_bed.h"
#include "system_panels.h"
#include "system_play.h"
#include "tavro_device_widget.h"
#include "tavro_share_mem.h"
#include "tavro_widget.h"
#include "vek_proxy.h"
#include "wym_codes.h"

#include <QApplication>
#include <QFile>
#include <QImage>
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
    // The signature waits before its answer, so that it is seen running.
    emterm::Script slow_sign;
    slow_sign.delay = std::chrono::milliseconds(2500);
    slow_sign.times = 1;
    first.tasks().script(WYM_CMD_SIGN, slow_sign);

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

    sysbed::Player player(shots, "system_e2e");
    ASSERT_EQ(player.start(), "proxy@VT0001");
    sysbed::settle();
    EXPECT_FALSE(sysbed::screenshot(shots, "system_e2e_start").isEmpty());

    // One signature with echo, its image shown and saved, its task seen running in the tray.
    const QString image = shots + "/system_e2e_signature_image.png";
    QFile::remove(image);
    bool seen_running = false;
    EXPECT_TRUE(sysbed::playSignature(player, image, [&](QWidget*) {
        seen_running = sysbed::pumpUntil([&] {
            const auto types = sysbed::noticeTypes(bed.trayLog(), WYM_CMD_SIGN);
            return !types.empty() && types.front() == 1;
        });
        sysbed::settle();
        sysbed::screenshot(shots, "system_e2e_signature");
    })) << player.steps().join("\n").toStdString();
    EXPECT_TRUE(seen_running);
    EXPECT_FALSE(QImage(image).isNull());
    EXPECT_TRUE(sysbed::pumpUntil([&] {
        return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_SIGN) == std::vector<int>{1, 0};
    }));

    // One evaluation.
    EXPECT_EQ(sysbed::playEvaluation(player), "Very satisfied");
    EXPECT_TRUE(sysbed::pumpUntil([&] {
        return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_EVALUATE) == std::vector<int>{1, 0};
    }));

    // One resource upload: the terminal holds the file afterwards.
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString file = shots + "/system_e2e_resource.png";
    ASSERT_TRUE(picture.save(file));
    EXPECT_EQ(sysbed::playUpload(player, file), "exec return 0")
        << player.steps().join("\n").toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    bool held = false;
    for (const emterm::Resource& r : first.tasks().resources()) {
        held = held || QByteArray(reinterpret_cast<const char*>(r.data.data()),
                                  static_cast<int>(r.data.size())) == bytes;
    }
    EXPECT_TRUE(held);

    // The tray's Cancel on a running evaluation: the cancel reaches the
    // terminal, the panel gets the terminal's cancelled status, and the
    // tray's Cancel is enabled again by the cancel's answer.
    emterm::Script long_eval;
    long_eval.delay = std::chrono::seconds(60);
    long_eval.times = 1;
    first.tasks().script(WYM_CMD_EVALUATE, long_eval);
    bool clicked = false;
    const QString cancelled = sysbed::playEvaluation(player, [&] {
        sysbed::pumpUntil(
            [&] { return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_EVALUATE).size() == 3; });
        sysbed::settle();
        sysbed::screenshot(shots, "system_e2e_evaluation_running");
        clicked = sysbed::clickTrayCancel(tray);
    });
    EXPECT_TRUE(clicked);
    EXPECT_EQ(countOf(first, WYM_CMD_TASK_CANCEL), 1u);
    EXPECT_TRUE(cancelled.startsWith(QString("task exec erorr [%1:").arg(emterm::kStatusCancelled)))
        << cancelled.toStdString();
    EXPECT_TRUE(
        sysbed::pumpUntil([&] { return bed.trayLog().contains("slotRequestCancelRsp success"); }));
    EXPECT_TRUE(sysbed::pumpUntil([&] {
        return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_EVALUATE) == std::vector<int>{1, 0, 1, 0};
    }));

    // Removal of the first terminal while an evaluation of tavro_test waits:
    // -49 in the panel, the "DeviceOffline" box, the offline page.
    emterm::Script endless;
    endless.answer = false;
    endless.times = 1;
    first.tasks().script(WYM_CMD_EVALUATE, endless);
    const std::size_t registrations = countOf(first, WYM_CMD_ACT_REGISTER);
    QString offline_box;
    player.modals().on("QMessageBox", [&](QWidget* w) {
        auto* box = static_cast<QMessageBox*>(w);
        offline_box = box->text();
        QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
    });
    const QString removed = sysbed::playEvaluation(player, [&] {
        sysbed::pumpUntil(
            [&] { return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_EVALUATE).size() == 5; });
        first.device().remove();
    });
    EXPECT_TRUE(removed.startsWith("task exec erorr [-49:")) << removed.toStdString();
    EXPECT_TRUE(sysbed::pumpUntil([&] { return offline_box == "DeviceOffline"; }));
    EXPECT_TRUE(sysbed::pumpUntil([&] { return player.page() == nullptr; }));
    QWidget* offline = player.window()->container()->widget();
    ASSERT_NE(offline, nullptr);
    EXPECT_NE(sysbed::findByText<QLabel>(offline, TavroTest::tr("Not found devcie")), nullptr);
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
            if (auto* retry = shown ? sysbed::findByText<QPushButton>(shown, TavroTest::tr("Retry"))
                                    : nullptr) {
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
    ASSERT_TRUE(sysbed::quitTray(tray, shots, "system_e2e"));
    EXPECT_EQ(bed.waitTray(), 0);
    tavro_share_mem_t left;
    EXPECT_NE(tavro_share_mem_get(&left), 0);
    struct stat st;
    EXPECT_NE(stat(VEK_PROXY_PIPE_PATH, &st), 0);
    EXPECT_TRUE(sysbed::processesOnBed(bed.bus().dir()).empty());
}

} // namespace
