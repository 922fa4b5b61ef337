/*
 * Puts emulated terminals on a virtual USB bus, runs the launcher there as a child process, and
 * observes and drives it from outside. What the launcher did is read from the frames the terminals
 * received, from its log file, and from its X windows, which xdotool finds by pid. Waits pass
 * through pumpUntil, so the Qt event loop keeps running while a condition is polled. startTray
 * comes first, because the log, wait and tray-window functions need its process. showTrayWindow
 * and quitTray start from the icon, while clickTrayCancel expects the tray window to be on screen
 * already.
 */
#include "system_bed.h"

#include "event_wait.h"

#include "wym.request.pb.h"
#include "wym_codes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sysbed {

namespace {

vusb::TerminalInfo terminalInfo(const std::string& serial, std::size_t index)
{
    vusb::TerminalInfo info;
    info.serial = serial;
    // Addresses start at 2: index 0 becomes device 2 and index 1 device 3.
    info.devnum = static_cast<int>(index) + 2;
    info.product = "Virtual terminal " + serial;
    return info;
}

emterm::Profile profileOf(const std::string& serial)
{
    emterm::Profile p;
    p.serial_number = serial;
    p.tavro_id = "TAVRO-" + serial;
    // An evaluation style for the evaluate panel to pick.
    emterm::Resource style;
    style.type = WYM_RESOURCE_EVALUATE_STYLE;
    const std::string text = "Tavro evaluation style";
    // Only the characters are stored, with no terminating NUL.
    style.data.assign(text.begin(), text.end());
    p.resources.push_back(style);
    return p;
}

// Runs xdotool with args; false when it failed. Its standard output goes to out.
bool xdotool(const QStringList& args, QString* out = nullptr)
{
    QProcess p;
    p.start("xdotool", args);
    // An xdotool that cannot be started fails here too, since waitForFinished then returns false.
    // After ten seconds the call gives up, and destroying the QProcess kills the program.
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return false;
    }
    if (out) {
        *out = QString::fromUtf8(p.readAllStandardOutput());
    }
    return true;
}

// The windows that a process owns, by their _NET_WM_PID.
QList<unsigned long> windowsOf(pid_t pid, bool visible = true)
{
    QList<unsigned long> ids;
    QStringList args{"search", "--pid", QString::number(pid)};
    if (visible) {
        // The option goes behind the subcommand: search --onlyvisible --pid N.
        args.insert(1, "--onlyvisible");
    }
    QString out;
    // The result can be ignored because out is filled only on success: a failed search leaves it
    // empty, and the list with it.
    xdotool(args, &out);
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        ids << line.trimmed().toULong();
    }
    return ids;
}

// Reads the KEY=value lines that xdotool prints for a shell; other keys are passed over. The lines
// may come in any order, because moving the rectangle keeps its size and resizing keeps its top
// left corner. If the call fails the rectangle stays null with width 0, which the size tests of
// the callers reject.
QRect geometryOf(unsigned long window)
{
    QString out;
    xdotool({"getwindowgeometry", "--shell", QString::number(window)}, &out);
    QRect r;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList kv = line.split('=');
        if (kv.size() != 2) {
            continue;
        }
        const int v = kv[1].toInt();
        if (kv[0] == "X") {
            r.moveLeft(v);
        } else if (kv[0] == "Y") {
            r.moveTop(v);
        } else if (kv[0] == "WIDTH") {
            r.setWidth(v);
        } else if (kv[0] == "HEIGHT") {
            r.setHeight(v);
        }
    }
    return r;
}

} // namespace

Bed::Bed(Options options) : options_(std::move(options))
{
    // The link library lists the highest address first: the first serial
    // gets the highest, so that it is the first terminal enumerated.
    terminals_.resize(options_.serials.size());
    // Counting down creates the last serial first, yet each terminal is stored at its own serial's
    // index. With VT0001 and VT0002, VT0002 is made first as device 2, then VT0001 as device 3.
    // Testing before the decrement lets an empty list skip the loop without wrapping the unsigned
    // index.
    for (std::size_t i = options_.serials.size(); i-- > 0;) {
        terminals_[i] = std::make_unique<emterm::TaskTerminal>(
            bus_, terminalInfo(options_.serials[i], options_.serials.size() - 1 - i),
            profileOf(options_.serials[i]));
    }
}

// Only the launcher is held by the bed. A Child that start() returned belongs to its caller and is
// not touched here.
Bed::~Bed()
{
    // The children go before the terminals and the bus.
    tray_ = vusb::Child();
}

pid_t Bed::startTray()
{
    tray_ = bus_.spawn({options_.bin_dir + "/tavro", "-l", std::to_string(options_.level)});
    // Kept apart from tray_, so that the log path still names this run's file once tray_ no longer
    // reports a pid.
    last_tray_ = tray_.pid();
    return last_tray_;
}

// A pid of zero or less counts as ended, so waitid is asked only about a real process.
bool Bed::trayEnded() const
{
    return tray_.pid() <= 0 || hasEnded(tray_.pid());
}

int Bed::waitTray(std::chrono::milliseconds timeout)
{
    return tray_.wait(timeout);
}

// Before the first startTray the pid is -1, so the path then names -1_log.txt.
QString Bed::trayLogPath() const
{
    return QString::fromStdString(options_.bin_dir) + QString("/logs/%1_log.txt").arg(last_tray_);
}

// Reads the whole file anew on each call, so it can be polled while the launcher is still writing.
// A log that cannot be opened gives the same empty text as an empty one.
QString Bed::trayLog() const
{
    QFile f(trayLogPath());
    if (!f.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(f.readAll());
}

vusb::Child Bed::start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = args;
    // args must hold at least the program's name, relative to bin_dir. The change is made in a
    // copy, so the caller's vector keeps the short name.
    argv[0] = options_.bin_dir + "/" + argv[0];
    return bus_.spawn(argv);
}

bool hasEnded(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the ended child waitable, so its exit status can still be collected later.
    // WNOHANG makes the call return 0 at once for a running child as well; si_pid is then 0 and
    // the comparison below gives false.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // ECHILD means the child was already reaped, which counts as ended. A process that is not
        // our child gives the same error, so the answer has meaning only for children of this
        // process.
        return errno == ECHILD;
    }
    return info.si_pid == pid;
}

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    return tavroPumpUntil(pred, static_cast<int>(timeout.count()));
}

bool StartFrames::complete() const
{
    static const uint32_t codes[WYM_REGISTER_BROADCAST_COUNT] = WYM_REGISTER_BROADCAST;
    // The codes must match in number and order, not just be present.
    return registration && connection_mode && state &&
           broadcast == std::vector<std::uint32_t>(std::begin(codes), std::end(codes));
}

StartFrames startFrames(const emterm::TaskTerminal& terminal)
{
    StartFrames s;
    // The cast is there to call tasks() on a const terminal; the loop only reads the frames.
    for (const emterm::Frame& f : const_cast<emterm::TaskTerminal&>(terminal).tasks().received()) {
        if (f.type != WYM_TYPE_REQ) {
            continue;
        }
        if (f.svr_code == WYM_CMD_ACT_REGISTER) {
            wym::request::act_register msg;
            // A body that does not parse leaves registration false. If several registrations
            // arrived, the last one's codes replace the earlier ones.
            if (msg.ParseFromArray(f.body.data(), static_cast<int>(f.body.size()))) {
                s.registration = true;
                s.broadcast.assign(msg.broadcast().begin(), msg.broadcast().end());
            }
        } else if (f.svr_code == WYM_CMD_SWITCH_CONNECTION) {
            s.connection_mode = true;
        } else if (f.svr_code == WYM_CMD_STATUS) {
            s.state = true;
        }
    }
    return s;
}

bool registered(const emterm::TaskTerminal& terminal)
{
    // Scans all received frames again on each call, so it suits pumpUntil as a predicate.
    return startFrames(terminal).complete();
}

std::vector<emterm::Frame> framesOf(const emterm::TaskTerminal& terminal, std::uint32_t svr_code)
{
    std::vector<emterm::Frame> found;
    for (const emterm::Frame& f : const_cast<emterm::TaskTerminal&>(terminal).tasks().received()) {
        // Matches on the command alone, whatever the frame type, whereas startFrames accepts
        // requests only. The result holds copies in order of arrival.
        if (f.svr_code == svr_code) {
            found.push_back(f);
        }
    }
    return found;
}

std::vector<int> noticeTypes(const QString& log, std::uint32_t task_code)
{
    // The tray logs each notice's text form: "task_code: N" and later "type: T".
    std::vector<int> types;
    // Printed as a signed number to match the log: code 0xFFFFFFFF is searched for as "task_code:
    // -1".
    const QString code_line = QString("task_code: %1").arg(static_cast<int32_t>(task_code));
    static const QRegularExpression type_line("^type: (-?\\d+)$");
    bool in_notice = false;
    for (const QString& raw : log.split('\n')) {
        const QString line = raw.trimmed();
        // The text may follow a prefix on its line, but must end it, so a search for code 1 does
        // not match "task_code: 11".
        if (line.endsWith(code_line) || line == code_line) {
            in_notice = true;
            continue;
        }
        if (!in_notice) {
            continue;
        }
        const QRegularExpressionMatch m = type_line.match(line);
        if (m.hasMatch()) {
            // The first type line after the code line closes the notice. For code 7, the lines
            // "task_code: 7", "type: 2", "type: 5" yield just 2.
            types.push_back(m.captured(1).toInt());
            in_notice = false;
        } else if (line.startsWith("notfiy_id:")) {
            // This line ends a notice that showed no type, so a type line further down is not
            // credited to it. The spelling has to match the log's.
            in_notice = false;
        }
    }
    return types;
}

std::vector<pid_t> processesOnBed(const std::string& umockdev_dir)
{
    std::vector<pid_t> found;
    // The whole variable is compared, so a bed in /tmp/a does not pick up one in /tmp/ab.
    const std::string mark = "UMOCKDEV_DIR=" + umockdev_dir;
    DIR* proc = opendir("/proc");
    if (!proc) {
        return found;
    }
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not plain numbers, such as "self", and this process itself.
        if (pid <= 0 || *end != '\0' || pid == getpid()) {
            continue;
        }
        // Entries in environ are separated by NUL bytes. If the file cannot be read, the loop does
        // not run and the process is left out.
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string var;
        while (std::getline(env, var, '\0')) {
            if (var == mark) {
                // A zombie child of ours still counts until it is reaped.
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

void settle()
{
    // The predicate is only the clock, so events are handled here as well for 300 ms.
    QDeadlineTimer painted(300);
    pumpUntil([&] { return painted.hasExpired(); });
}

QString screenshot(const QString& dir, const QString& name)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        return QString();
    }
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    return screen->grabWindow(0).save(path) ? path : QString();
}

unsigned long trayIconWindow(pid_t pid)
{
    // The icon is the process's small window inside the tray's panel.
    for (unsigned long w : windowsOf(pid)) {
        const QRect r = geometryOf(w);
        // A failed geometry query has width 0 and is rejected here; a 24x24 icon passes. The first
        // match wins.
        if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) {
            return w;
        }
    }
    return 0;
}

bool showTrayWindow(pid_t pid)
{
    const unsigned long icon = trayIconWindow(pid);
    if (icon == 0) {
        return false;
    }
    // The offset 4,4 is relative to the icon window, so its place on the screen need not be known.
    xdotool({"mousemove", "--window", QString::number(icon), "4", "4"});
    xdotool({"click", "1"});
    unsigned long window = 0;
    const bool shown = pumpUntil(
        [&] {
            for (unsigned long w : windowsOf(pid)) {
                // Wider than 200 pixels cannot be the icon, which is at most 64. A tray window
                // that is already open satisfies this too.
                if (geometryOf(w).width() > 200) {
                    window = w;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
    return shown && xdotool({"windowraise", QString::number(window)});
}

bool clickTrayCancel(pid_t pid)
{
    QRect window;
    for (unsigned long w : windowsOf(pid)) {
        const QRect r = geometryOf(w);
        if (r.width() > 200) {
            window = r;
        }
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    // The rectangle stays invalid if no visible window was wide enough, so showTrayWindow has to
    // come first.
    if (!window.isValid() || !screen) {
        return false;
    }
    const QImage shot =
        screen->grabWindow(0, window.x(), window.y(), window.width(), window.height()).toImage();
    // Allows 16 per channel for blended edges: red may be 176 to 208, green 41 to 73, blue 27 to
    // 59.
    auto near = [](int a, int b) { return std::abs(a - b) <= 16; };
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < shot.height(); y++) {
        for (int x = 0; x < shot.width(); x++) {
            const QColor c = shot.pixelColor(x, y);
            if (near(c.red(), 0xc0) && near(c.green(), 0x39) && near(c.blue(), 0x2b)) {
                sx += x;
                sy += y;
                n++;
            }
        }
    }
    // A few stray pixels of that colour are not a button; the limit also keeps the divisions below
    // away from zero.
    if (n < 20) {
        return false;
    }
    // The mean of the matching pixels is the click point, shifted from window to screen
    // coordinates: a mean x of 30 in a window at 500 gives 530.
    const int x = window.x() + static_cast<int>(sx / n), y = window.y() + static_cast<int>(sy / n);
    return xdotool({"mousemove", QString::number(x), QString::number(y)}) &&
           xdotool({"click", "1"});
}

bool quitTray(pid_t pid, const QString& screenshot_dir, const QString& prefix)
{
    const unsigned long icon = trayIconWindow(pid);
    if (icon == 0) {
        return false;
    }
    // Hidden windows are included, so one that merely becomes visible later is not taken for the
    // menu. The list is made once, before the first click, and serves all attempts.
    const QList<unsigned long> before = windowsOf(pid, false);
    unsigned long menu = 0;
    bool opened = false;
    // A menu that opens while the tray's window takes the focus closes at
    // once: the right button again, as a person would.
    for (int attempt = 0; attempt < 3 && !opened; attempt++) {
        xdotool({"mousemove", "--window", QString::number(icon), "4", "4"});
        xdotool({"click", "3"});
        opened = pumpUntil(
            [&] {
                for (unsigned long w : windowsOf(pid)) {
                    if (!before.contains(w)) {
                        menu = w;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(5));
    }
    if (!opened) {
        // Lists every window of the process, hidden ones too, to show why no menu was recognised.
        for (unsigned long w : windowsOf(pid, false)) {
            const QRect r = geometryOf(w);
            std::fprintf(stderr, "quitTray: no menu; window %lu at %d,%d %dx%d%s\n", w, r.x(),
                         r.y(), r.width(), r.height(), w == icon ? " (icon)" : "");
        }
        if (!screenshot_dir.isEmpty()) {
            screenshot(screenshot_dir, prefix + "_tray_no_menu");
        }
        return false;
    }
    if (!screenshot_dir.isEmpty()) {
        // The menu window may exist before it is painted, so the picture waits.
        settle();
        screenshot(screenshot_dir, prefix + "_tray_menu");
    }
    // Up from no entry selects the last one, "exit".
    return xdotool({"key", "Up", "Return"});
}

} // namespace sysbed
