// tavro_system: the whole system on one machine. Two emulated terminals
// (VT0001, VT0002) on the virtual USB bus, the launcher tavro from this
// program's folder on the same test bed, and the test program on the first
// terminal once the tray has published its service.
//
// On a desktop (DISPLAY set) it starts bin/tavro_test and stays until the
// person quits from the tray menu. Without a display it runs itself on an
// Xvfb with a system tray and plays (as with --play): a signature, an
// evaluation and a resource upload through tavro_test's panels, screenshots
// of the whole screen, the tray menu's "exit". It prints what it did; its
// status is 0 only when every step succeeded.
//
//   tavro_system [--play] [--screenshots DIR]
#include "libtavro.h"
#include "system_bed.h"
#include "system_panels.h"
#include "system_play.h"
#include "tavro_share_mem.h"
#include "vek_proxy.h"
#include "wym_codes.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStyleFactory>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Path of the running program, or an empty string when the link cannot be read.
std::string selfPath()
{
    char buf[PATH_MAX];
    // readlink() does not terminate its result, so one byte of the buffer is kept back for the
    // zero written below.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return std::string();
    }
    buf[n] = '\0';
    return buf;
}

// Runs this program again inside a wrapper (Xvfb, umockdev's preload).
[[noreturn]] void execWrapped(const std::vector<std::string>& wrapper, int argc, char** argv,
                              const std::vector<std::string>& more)
{
    // The new command line is the wrapper, this program, its own arguments and then the additional
    // ones, for example: wrapper, 1400x900, tavro_system, --screenshots, DIR, --play.
    std::vector<std::string> args = wrapper;
    args.push_back(selfPath());
    for (int i = 1; i < argc; i++) {
        args.emplace_back(argv[i]);
    }
    args.insert(args.end(), more.begin(), more.end());
    // These pointers lead into the strings of args, so args must not change from here on. execvp()
    // needs the null pointer at the end.
    std::vector<char*> raw;
    for (std::string& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    // Reached only when execvp() failed. 127 is the status a shell gives for a command it cannot
    // find.
    std::fprintf(stderr, "tavro_system: cannot run %s: %s\n", raw[0], std::strerror(errno));
    std::exit(127);
}

// Tells whether the umockdev wrapper has already been applied. Without this check main would wrap
// itself again and again.
bool underPreload()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload.so");
}

struct Report {
    int failures = 0;
    // Prints a step and counts it when it failed. The flush makes each line appear at once even
    // when the output goes to a pipe, in order with what the child processes print.
    void step(bool ok, const QString& text)
    {
        std::printf("%s %s\n", ok ? "[ok]  " : "[FAIL]", text.toUtf8().constData());
        std::fflush(stdout);
        failures += ok ? 0 : 1;
    }
};

// Draws a small picture for the upload and gives its path, or an empty string when it could not be
// saved.
QString uploadFile(const QString& dir)
{
    QImage image(160, 100, QImage::Format_RGB32);
    image.fill(QColor(0x2e, 0x7d, 0x32));
    QPainter p(&image);
    p.setPen(Qt::white);
    p.drawText(image.rect(), Qt::AlignCenter, "tavro resource");
    // The painter has to let go of the image before the image is saved.
    p.end();
    const QString path = dir + "/system_resource.png";
    return image.save(path) ? path : QString();
}

} // namespace

// May run up to three times in a row: without a display it starts itself again under Xvfb, then
// under umockdev, and only then does the work. Both restarts come before QApplication, because a
// preloaded library takes effect only when a program starts and Qt picks its display when the
// application object is made.
int main(int argc, char** argv)
{
    bool play = false;
    QString shots;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--play") == 0) {
            play = true;
        } else if (std::strcmp(argv[i], "--screenshots") == 0 && i + 1 < argc) {
            shots = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--play] [--screenshots DIR]\n", argv[0]);
            return 2;
        }
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        // No GL on the virtual display (the children inherit it).
        setenv("QT_XCB_GL_INTEGRATION", "none", 0);
        // The next run finds DISPLAY set and would stay on as a desktop session, so --play is
        // added unless it was given already.
        execWrapped({TAVRO_XVFB_WRAPPER, "1400x900"}, argc, argv,
                    play ? std::vector<std::string>() : std::vector<std::string>{"--play"});
    }
    if (!underPreload()) {
        execWrapped({"umockdev-wrapper"}, argc, argv, {});
    }

    const std::string self = selfPath();
    const std::string bin_dir = self.substr(0, self.rfind('/'));
    if (shots.isEmpty()) {
        shots = QString::fromStdString(bin_dir) + "/../screenshots";
    }
    shots = QDir(shots).absolutePath();
    QDir().mkpath(shots);

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication app(argc, argv);
    Report report;

    tavro_share_mem_t existing;
    // A record whose process is no longer running does not stop the run.
    if (tavro_share_mem_get(&existing) == 0 && is_process_running(existing.pid) == 1) {
        std::printf("a tray service already runs on this machine (pid %d); stop it first\n",
                    existing.pid);
        return 1;
    }

    sysbed::Bed bed(sysbed::Options{bin_dir});
    if (play) {
        // The signature waits before its answer, so that it can be seen running.
        emterm::Script slow;
        slow.delay = std::chrono::milliseconds(2500);
        // Applies to one signature only.
        slow.times = 1;
        bed.terminal(0).tasks().script(WYM_CMD_SIGN, slow);
    }
    const pid_t tray = bed.startTray();
    // Also ends when the tray has exited, so a failed start does not use up the whole minute. That
    // makes up true in both cases, which is why the step below asks trayEnded() again.
    const bool up = sysbed::pumpUntil(
        [&] {
            return bed.trayEnded() ||
                   (sysbed::registered(bed.terminal(0)) && sysbed::registered(bed.terminal(1)));
        },
        std::chrono::seconds(60));
    report.step(up && !bed.trayEnded(),
                QString("tavro (pid %1) registered with VT0001 and VT0002").arg(tray));
    tavro_share_mem_t rec;
    // The step below prints these fields even when no record could be read, so they need defined
    // values.
    std::memset(&rec, 0, sizeof rec);
    // The process id ties the record to the tray started above; a record of another process does
    // not count.
    const bool published = tavro_share_mem_get(&rec) == 0 && rec.type == TAVRO_SHARE_MEM_PROXY &&
                           rec.pid == tray &&
                           std::strcmp(rec.pipe_address, VEK_PROXY_PIPE_PATH) == 0;
    report.step(published, QString("shared-memory record {%1, %2, %3}")
                               .arg(rec.type)
                               .arg(rec.pid)
                               .arg(QString::fromUtf8(rec.pipe_address)));
    if (report.failures) {
        return 1;
    }

    if (!play) {
        vusb::Child test = bed.start({"tavro_test"});
        std::printf("tavro_test (pid %d) on the first terminal; quit from the tray menu to end\n",
                    test.pid());
        std::fflush(stdout);
        // A year stands for no limit: the person decides when the tray ends, and its status
        // becomes that of this program.
        const int status = bed.waitTray(std::chrono::hours(24 * 365));
        std::printf("tavro ended with %d\n", status);
        return status;
    }

    report.step(sysbed::showTrayWindow(tray), "a click on the tray icon shows the tray window");
    sysbed::Player player(shots);
    const QString id = player.start();
    report.step(id == "proxy@VT0001", QString("tavro_test opened %1").arg(id));
    sysbed::settle();
    report.step(!sysbed::screenshot(shots, "system_start").isEmpty(),
                "screenshot at start: " + shots + "/system_start.png");

    // Goes into the folder above the screenshots, where it cannot overwrite the screenshot that is
    // also called system_signature.png.
    const QString image = QDir::cleanPath(shots + "/../system_signature.png");
    // A picture from an earlier run must not pass for the one this run saves.
    QFile::remove(image);
    bool running = false;
    // The callback looks for the running signature, which the 2.5 second delay set above leaves
    // time for. It checks only the first notice, and checks for an empty list before calling
    // front().
    const bool signed_ok = sysbed::playSignature(player, image, [&](QWidget*) {
        running = sysbed::pumpUntil([&] {
            const auto types = sysbed::noticeTypes(bed.trayLog(), WYM_CMD_SIGN);
            return !types.empty() && types.front() == 1;
        });
        sysbed::settle();
        sysbed::screenshot(shots, "system_signature");
    });
    report.step(signed_ok, player.steps().last() + ", saved as " + image);
    report.step(running, "the tray's task line showed the signature running: " + shots +
                             "/system_signature.png");
    report.step(
        sysbed::pumpUntil([&] {
            // The list must be exactly 1 and then 0. A missing end keeps the wait going, and a
            // repeated notice also keeps it from matching.
            return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_SIGN) == std::vector<int>{1, 0};
        }),
        "the tray got the signature's task notices (1, then 0)");

    const QString rating = sysbed::playEvaluation(player);
    report.step(rating == "Very satisfied", player.steps().last());
    report.step(
        sysbed::pumpUntil([&] {
            return sysbed::noticeTypes(bed.trayLog(), WYM_CMD_EVALUATE) == std::vector<int>{1, 0};
        }),
        "the tray got the evaluation's task notices (1, then 0)");

    const QString file = uploadFile(QDir::cleanPath(shots + "/.."));
    const QString added = sysbed::playUpload(player, file);
    report.step(added == "exec return 0", player.steps().last());

    report.step(sysbed::quitTray(tray, shots), "chose \"exit\" in the tray menu");
    // The checks below look for things left behind, so they make sense only after the tray has
    // ended.
    const int status = bed.waitTray();
    report.step(status == 0, QString("tavro ended with %1").arg(status));
    tavro_share_mem_t left;
    // Here a failing call is the good result, since it means that no record can be read any more.
    report.step(tavro_share_mem_get(&left) != 0, "no shared-memory record left");
    struct stat st;
    report.step(stat(VEK_PROXY_PIPE_PATH, &st) != 0, "no socket left at " VEK_PROXY_PIPE_PATH);
    const auto others = sysbed::processesOnBed(bed.bus().dir());
    report.step(others.empty(), QString("no process of the run left (%1)").arg(others.size()));

    std::printf("screenshots: %s/system_start.png, system_signature.png, system_sign_result.png, "
                "system_upload.png, system_tray_menu.png\n",
                shots.toUtf8().constData());
    // The second text has no placeholder; printf ignores the surplus argument.
    std::printf(report.failures ? "%d step(s) failed\n" : "every step succeeded\n",
                report.failures);
    return report.failures ? 1 : 0;
}
