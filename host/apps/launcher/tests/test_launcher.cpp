// The launcher `tavro` run as a program: a copy of it in a folder with tray plug-in stand-ins
// under plug-in names; what it loads, its exit status, its log file and its single instance.

#include "child_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A file of the program's folder: a test plug-in copied under `name`, a text file that is not
// a library ("text") or a symbolic link to another file of the folder ("link:<target>").
struct FolderFile {
    const char* name;
    // Other values name a build of the test plug-in: "quits" copies test_plugin_quits.so from
    // TEST_PLUGIN_DIR.
    std::string kind;
};

// A single plug-in that loads and lets the program end by itself, for tests whose subject lies
// elsewhere.
const std::vector<FolderFile> kNewestQuits = {{"libtavro_tray.so.1.4.0", "quits"}};

// A temporary folder with its own copy of the launcher. The launcher seeks plug-ins and writes
// logs beside its own file, and its instance guard is named by its path, so two of these objects
// do not disturb each other. The folder is deleted with the object: declare it before the child
// processes that run from it, so that they are stopped first.
class LauncherFolder {
  public:
    LauncherFolder()
    {
        // Tests compare this path with what the launcher prints, and the two spellings could
        // differ if the temporary directory were reached through a symbolic link.
        m_path = QFileInfo(m_dir.path()).canonicalFilePath();
        m_program = copyProgram(QStringLiteral(TAVRO_PROGRAM), m_path);
    }

    bool valid() const
    {
        // copyProgram() returns an empty path on failure, so this covers both the folder and the
        // copy.
        return m_dir.isValid() && !m_program.isEmpty();
    }

    bool add(const FolderFile& file)
    {
        const QString kind = QString::fromStdString(file.kind);
        const QString path = filePath(QLatin1String(file.name));
        if (kind == QLatin1String("text")) {
            QFile text(path);
            return text.open(QIODevice::WriteOnly) && text.write("not a library\n") > 0;
        }
        if (kind.startsWith(QLatin1String("link:"))) {
            // Skips the five characters of the prefix: "link:libtavro_tray.so.1.4.0" links to
            // libtavro_tray.so.1.4.0 in this folder.
            return QFile::link(filePath(kind.mid(5)), path);
        }
        // The copy fails when the name is taken, so a row that lists the same file name twice
        // stops at its ASSERT.
        return QFile::copy(QStringLiteral(TEST_PLUGIN_DIR "/test_plugin_%1.so").arg(kind), path);
    }

    QString filePath(const QString& name) const
    {
        return QDir(m_path).filePath(name);
    }

    QString logPath(qint64 pid) const
    {
        // Named by process id, so starts from the same folder have separate files, and a missing
        // file shows that this very start logged nothing.
        return filePath(QStringLiteral("logs/%1_log.txt").arg(pid));
    }

    // The log file with a line break in front, so that "\nD " finds a line of a debug message.
    QByteArray log(qint64 pid) const
    {
        QFile file(logPath(pid));
        // A file that cannot be opened gives an empty array, which waitForLog() takes as "not
        // there yet".
        return file.open(QIODevice::ReadOnly) ? "\n" + file.readAll() : QByteArray();
    }

    // Reads the whole file again every 20 ms until the text appears. It does not watch the
    // process, so a launcher that dies early costs the full wait before the test fails.
    bool waitForLog(qint64 pid, const QByteArray& text, int ms = kChildWaitMs) const
    {
        QElapsedTimer clock;
        clock.start();
        while (!log(pid).contains(text)) {
            if (clock.elapsed() >= ms) {
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }

    const QString& path() const
    {
        return m_path;
    }

    const QString& program() const
    {
        return m_program;
    }

  private:
    QTemporaryDir m_dir;
    QString m_path;
    QString m_program;
};

// Gives each test a runtime directory of its own, so that the launchers it starts share locks and
// sockets with each other but with no other test. env() is public for expectLaterStart(), which is
// not a member.
class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // QTemporaryDir creates the folder with access for its owner only, as Qt demands of a
        // runtime directory. A failure here keeps the test body from running.
        ASSERT_TRUE(m_runtime.isValid());
        m_env = childEnvironment(m_runtime.path());
    }

  public:
    std::unique_ptr<ChildProcess> start(const LauncherFolder& folder, const QStringList& args)
    {
        // Returns once the child runs, which may be before it holds the instance lock or has
        // loaded a plug-in. A test that depends on either must first wait for a text in the log.
        return std::make_unique<ChildProcess>(folder.program(), args, m_env);
    }

    const QProcessEnvironment& env() const
    {
        return m_env;
    }

  protected:
    QTemporaryDir m_runtime;
    QProcessEnvironment m_env;
};

// ---- one start per row: files present, arguments, what follows ----

struct LauncherCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* title;
    std::vector<FolderFile> files;
    QStringList args;
    // As the system reports it, in 8 bits: the -1 of a run() without a plug-in arrives as 255.
    int status;
    const char* loaded; // the file whose factory made the interface; null: none
    // Texts of the log file, in this order; "%dir%" stands for the program's folder.
    std::vector<const char*> logged;
    // These and the texts in err are looked for in any order. Standard error is also where to look
    // for messages that the threshold keeps out of the file.
    std::vector<const char*> notLogged;
    std::vector<const char*> err;
    const char* out = nullptr; // contained in standard output
    // NoFile: the logs folder exists but holds no file for this process. NoLogs: the parser ended
    // the program before the Tavro constructor could create the folder.
    enum { File, NoFile, NoLogs } logFile = File;
};

// GoogleTest finds this function by its argument's type and prints a failing row by its title
// instead of as raw bytes.
void PrintTo(const LauncherCase& c, std::ostream* os)
{
    *os << c.title;
}

// With the folder /tmp/a, "%dir%/libtavro_tray.so.1.4.0" becomes "/tmp/a/libtavro_tray.so.1.4.0";
// a text without the mark comes back unchanged.
QByteArray expand(const char* text, const QString& dir)
{
    return QString::fromUtf8(text).replace(QLatin1String("%dir%"), dir).toUtf8();
}

class LauncherTableTest : public LauncherTest,
                          public ::testing::WithParamInterface<LauncherCase> {};

// Fills a folder, runs the launcher in it to its end and compares what it left behind with the
// row. The checks after the end are EXPECTs, so one run reports all the differences of a row.
TEST_P(LauncherTableTest, Start)
{
    const LauncherCase& c = GetParam();
    LauncherFolder folder;
    ASSERT_TRUE(folder.valid());
    for (const FolderFile& f : c.files) {
        ASSERT_TRUE(folder.add(f)) << f.name;
    }
    auto tavro = start(folder, c.args);
    // Comes before the other checks because the exit code, the output and the log are complete
    // only after the end. It is false for a crash too, so a plug-in that brings the program down
    // while unloading fails here.
    ASSERT_TRUE(tavro->finish()) << tavro->err().constData();
    const QByteArray err = tavro->err();
    EXPECT_EQ(tavro->exitCode(), c.status) << err.constData();

    // Empty when there is no file, which is why the NoFile and NoLogs rows list no texts to be
    // found in it.
    const QByteArray log = folder.log(tavro->pid());
    switch (c.logFile) {
    case LauncherCase::File:
        EXPECT_TRUE(QFileInfo::exists(folder.logPath(tavro->pid())));
        break;
    case LauncherCase::NoFile:
        EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral("logs"))).isDir());
        EXPECT_FALSE(QFileInfo::exists(folder.logPath(tavro->pid())));
        break;
    case LauncherCase::NoLogs:
        EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("logs"))));
        break;
    }

    // Which file was loaded, as its factory tells from the path it was given.
    const QByteArray created = "test plugin created ";
    if (c.loaded) {
        // One even after a fallback: factories that refuse or give no interface print other texts,
        // so only the one that made the interface is counted.
        EXPECT_EQ(err.count(created), 1) << err.constData();
        EXPECT_TRUE(err.contains(created + expand("%dir%/", folder.path()) + c.loaded))
            << err.constData();
    } else {
        EXPECT_EQ(err.count(created), 0) << err.constData();
    }

    int from = 0;
    for (const char* text : c.logged) {
        // Each search begins where the previous text was found, so a text that occurs only earlier
        // in the log counts as missing.
        const int at = log.indexOf(expand(text, folder.path()), from);
        EXPECT_GE(at, 0) << "not in the log file, or out of order: " << text << "\n"
                         << log.constData();
        // A missing text leaves the position alone. A -1 would make the next search start at the
        // end of the log and report the remaining texts as missing too.
        from = at < 0 ? from : at;
    }
    for (const char* text : c.notLogged) {
        // Searches the whole log, not just the part after the last text found.
        EXPECT_FALSE(log.contains(expand(text, folder.path())))
            << "in the log file: " << text << "\n"
            << log.constData();
    }
    for (const char* text : c.err) {
        EXPECT_TRUE(err.contains(expand(text, folder.path()))) << text << "\n" << err.constData();
    }
    if (c.out) {
        EXPECT_TRUE(tavro->out().contains(c.out)) << tavro->out().constData();
    }
}

// Versions count by number: 1.32.2 is newer than 1.4.0 because 32 > 4, although it sorts first as
// text. A candidate that gives no interface makes the launcher try the next older one, but a
// failed init ends the program, even with another candidate present. Its result is the exit
// status, except that 256, whose low 8 bits are 0, becomes 1.
const LauncherCase kCases[] = {
    {"EmptyFolder", {}, {}, 255, nullptr, {"\nW ", "path [%dir%] [] not found plugin"}, {}, {}},
    {"NewestOfTwo",
     {{"libtavro_tray.so.1.4.0", "quits"}, {"libtavro_tray.so.1.32.2", "quits"}},
     {},
     0,
     "libtavro_tray.so.1.32.2",
     {"create logs true", "test plugin init self", "test plugin window shown 1",
      "test plugin uninit", "test plugin destroyed"},
     {"test plugin widgetClean"},
     {}},
    {"FailingFactoryFallsBack",
     {{"libtavro_tray.so.1.4.0", "quits"}, {"libtavro_tray.so.1.32.2", "factory_fails"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin refused %dir%/libtavro_tray.so.1.32.2", "loadPlugin is null",
      "test plugin init self"},
     {},
     {"plug_load error ret-->>-3"}},
    {"FactoryWithoutInterfaceFallsBack",
     {{"libtavro_tray.so.1.32.2", "factory_null"}, {"libtavro_tray.so.1.4.0", "quits"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin gave no interface %dir%/libtavro_tray.so.1.32.2", "loadPlugin is null",
      "test plugin init self"},
     {},
     {"plug_load error ret-->>0"}},
    {"NoFactoryFallsBack",
     {{"libtavro_tray.so.1.32.2", "no_factory"}, {"libtavro_tray.so.1.4.0", "quits"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"%dir%/libtavro_tray.so.1.32.2 not found TavroInterfaceCreate function", "loadPlugin is null",
      "test plugin init self"},
     {},
     {}},
    {"NotALibraryFallsBack",
     {{"libtavro_tray.so.2.0.0", "text"}, {"libtavro_tray.so.1.4.0", "quits"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"loadPlugin is null", "test plugin init self"},
     {},
     {}},
    {"SymbolicLinksAreNeverCandidates",
     {{"libtavro_tray.so.1.4.0", "quits"},
      {"libtavro_tray.so.9.9.9", "link:libtavro_tray.so.1.4.0"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin init self"},
     {"9.9.9"},
     {}},
    {"InitFailureEndsWithItsResult",
     {{"libtavro_tray.so.1.32.2", "init_7"}, {"libtavro_tray.so.1.4.0", "quits"}},
     {},
     7,
     "libtavro_tray.so.1.32.2",
     {"test plugin init self", "test plugin destroyed"},
     {"libtavro_tray.so.1.4.0", "test plugin uninit"},
     {"init error err ret-->7"}},
    {"InitFailureThatWouldReadAsSuccess",
     {{"libtavro_tray.so.1.32.2", "init_256"}},
     {},
     1,
     "libtavro_tray.so.1.32.2",
     {"test plugin init self", "test plugin destroyed"},
     {"test plugin uninit"},
     {"init error err ret-->256"}},
    {"EveryCandidateFails",
     {{"libtavro_tray.so.2.0.0", "text"}, {"libtavro_tray.so.1.32.2", "factory_fails"}},
     {},
     255,
     nullptr,
     {"loadPlugin is null", "loadPlugin is null",
      "path [%dir%] [libtavro_tray.so.1.32.2] not found plugin"},
     {},
     {}},
    {"NullWidgetIsNotShown",
     {{"libtavro_tray.so.1.4.0", "null_widget"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin init self", "test plugin uninit", "test plugin destroyed"},
     {},
     {}},
    {"HandedOverWindowIsDeletedAfterUninit",
     {{"libtavro_tray.so.1.4.0", "hands_over"}},
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin uninit", "test plugin destroyed", "test plugin handed-over label destroyed"},
     {},
     {}},

    {"UnknownOption",
     kNewestQuits,
     {"--bogus"},
     1,
     nullptr,
     {},
     {},
     {"Unknown option 'bogus'."},
     nullptr,
     LauncherCase::NoLogs},
    {"MissingValue",
     kNewestQuits,
     {"-l"},
     1,
     nullptr,
     {},
     {},
     {"Missing value after '-l'."},
     nullptr,
     LauncherCase::NoLogs},
    {"Help",
     kNewestQuits,
     {"--help"},
     0,
     nullptr,
     {},
     {},
     {},
     "Tavro helper\n\nOptions:\n  -h, --help           Displays help on commandline options.",
     LauncherCase::NoLogs},
    {"HelpNamesTheLevel",
     kNewestQuits,
     {"-h"},
     0,
     nullptr,
     {},
     {},
     {},
     "  -l, --level <level>  log level",
     LauncherCase::NoLogs},
    {"Version",
     kNewestQuits,
     {"--version"},
     0,
     nullptr,
     {},
     {},
     {},
     "tavro TAVRO_VERSION\n",
     LauncherCase::NoLogs},

    // The threshold: warnings from 3 down, debug lines from 2, info lines from 1. The first
    // debug line comes before the logs folder exists and never reaches a file.
    {"DefaultThreshold",
     kNewestQuits,
     {},
     0,
     "libtavro_tray.so.1.4.0",
     {"\nW ", "create logs true \r\n", "test plugin init self"},
     {"\nD ", "\nI ", "setCurrent"},
     {"setCurrent -->>%dir%"}},
    {"Threshold0Gives3",
     kNewestQuits,
     {"-l", "0"},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin init self"},
     {"test plugin debug line", "test plugin info line"},
     {}},
    {"ThresholdNotANumberGives3",
     kNewestQuits,
     {"-l", "x"},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin init self"},
     {"test plugin debug line", "test plugin info line"},
     {}},
    {"Threshold5KeepsEveryLineOut",
     kNewestQuits,
     {"-l", "5"},
     0,
     "libtavro_tray.so.1.4.0",
     {},
     {},
     {"create logs true", "test plugin init self"},
     nullptr,
     LauncherCase::NoFile},
    {"Threshold2",
     kNewestQuits,
     {"-l", "2"},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin init self", "\nD ", "test plugin debug line"},
     {"test plugin info line", "\nI ", "setCurrent"},
     {}},
    {"Threshold1",
     kNewestQuits,
     {"--level", "1"},
     0,
     "libtavro_tray.so.1.4.0",
     {"\nI ", "test plugin debug line", "test plugin info line"},
     {"setCurrent"},
     {}},
    {"ThresholdMinus1",
     kNewestQuits,
     {"-l", "-1"},
     0,
     "libtavro_tray.so.1.4.0",
     {"test plugin debug line", "test plugin info line"},
     {},
     {}},
};

// Makes a separate test of each row, such as Launcher/LauncherTableTest.Start/NewestOfTwo, so that
// one row can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Launcher, LauncherTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LauncherCase>& param) {
                             return std::string(param.param.title);
                         });

// ---- library paths ----

QString qtPluginFolder()
{
    // Resolved, because Qt keeps the entries of its library path list in canonical form.
    return QDir(QLibraryInfo::location(QLibraryInfo::PluginsPath)).canonicalPath();
}

// As the plug-in's factory saw them, from the log file.
QByteArray libraryPaths(const QByteArray& log)
{
    const QByteArray mark = "test plugin library paths ";
    const int at = log.indexOf(mark);
    // Without the line the result is empty, which equals no expected list, so the caller's
    // comparison fails and shows it.
    if (at < 0) {
        return QByteArray();
    }
    // Cuts at the end of the log line rather than at the first space, since a path may contain
    // spaces: "test plugin library paths /qt|/tmp/a \r\n" gives "/qt|/tmp/a".
    const int end = log.indexOf(" \r\n", at);
    return log.mid(at + mark.size(), end - at - mark.size());
}

// The program is started by its full path, so main() finds a slash in argv[0] and adds the part
// before it, which is the program's folder.
TEST_F(LauncherTest, StartedByPathPutsQtPluginsFirstAndKeepsTheProgramFolder)
{
    LauncherFolder folder;
    ASSERT_TRUE(folder.valid());
    ASSERT_TRUE(folder.add(kNewestQuits[0]));
    auto tavro = start(folder, {});
    ASSERT_TRUE(tavro->finish());
    EXPECT_EQ(tavro->exitCode(), 0);
    // Qt lists the program's folder already, so adding it again leaves it behind Qt's folder.
    EXPECT_EQ(libraryPaths(folder.log(tavro->pid())),
              (qtPluginFolder() + "|" + folder.path()).toUtf8());
}

// Without a slash in argv[0], main() adds the whole name "tavro". Qt resolves it against the
// working directory, where it is the program file itself, and puts that path at the front of the
// list.
TEST_F(LauncherTest, StartedByNameAddsTheWholeName)
{
    LauncherFolder folder;
    ASSERT_TRUE(folder.valid());
    ASSERT_TRUE(folder.add(kNewestQuits[0]));
    QProcessEnvironment env = m_env;
    // In front of the old search path, so that the shell finds this copy before any other program
    // of the same name.
    env.insert(QStringLiteral("PATH"), folder.path() + ":" + env.value(QStringLiteral("PATH")));
    // argv[0] is "tavro": the shell finds it on the search path; from the program's folder the
    // name is an existing file there.
    ChildProcess tavro(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), QStringLiteral("exec tavro")}, env, folder.path());
    // The shell's exec replaces it with the launcher under the same process id, so the exit code
    // is the launcher's and the pid leads to its log file.
    ASSERT_TRUE(tavro.finish());
    EXPECT_EQ(tavro.exitCode(), 0) << tavro.err().constData();
    EXPECT_EQ(libraryPaths(folder.log(tavro.pid())), (folder.filePath(QStringLiteral("tavro")) +
                                                      "|" + qtPluginFolder() + "|" + folder.path())
                                                         .toUtf8());
    // The plug-in is still found beside the program, since that search uses the application's real
    // folder and not argv[0].
    EXPECT_TRUE(
        tavro.err().contains("test plugin created " +
                             folder.filePath(QStringLiteral("libtavro_tray.so.1.4.0")).toUtf8()));
}

// ---- one instance per user and program ----

const FolderFile kStays = {"libtavro_tray.so.1.32.2", "stays"};

// A later start of the program in `folder`: ends with 0 at once, loads nothing, writes no log.
void expectLaterStart(LauncherTest* test, const LauncherFolder& folder)
{
    // Uses the test's environment and thus the runtime directory of the first start; with another
    // one it would become a first instance itself. Call this only while the first start is
    // running. A failed ASSERT leaves just this function: the test is marked as failed, but its
    // caller goes on.
    ChildProcess later(folder.program(), {}, test->env());
    ASSERT_TRUE(later.finish());
    EXPECT_EQ(later.exitCode(), 0) << later.err().constData();
    // The test plug-ins begin their messages with these words, so a count of 0 means that no
    // plug-in code spoke.
    EXPECT_EQ(later.err().count("test plugin"), 0) << later.err().constData();
    // The guard ends a later start in main() before a Tavro object exists, so no log handler is
    // installed for it.
    EXPECT_FALSE(QFileInfo::exists(folder.logPath(later.pid())));
}

// The first start runs at threshold 1, so that its debug lines reach the file. Its window,
// once shown, loses the focus to another window of the plug-in; it hides when activated and
// ends the program when shown again.
TEST_F(LauncherTest, LaterStartsEndWithZeroAndBringTheFirstWindowToTheFront)
{
    LauncherFolder folder;
    ASSERT_TRUE(folder.valid());
    ASSERT_TRUE(folder.add(kStays));
    auto first = start(folder, {QStringLiteral("-l"), QStringLiteral("1")});
    // By this text the first start holds the lock, and its window has been shown and has lost the
    // focus. Only then can the next start be seen to activate it.
    ASSERT_TRUE(folder.waitForLog(first->pid(), "test plugin window inactive"))
        << first->err().constData();

    expectLaterStart(this, folder);
    // The second later start must find the window hidden; if it were still visible, showing it
    // would change nothing and the program would not end.
    ASSERT_TRUE(folder.waitForLog(first->pid(), "test plugin window hidden"))
        << first->err().constData();
    expectLaterStart(this, folder);

    // Nothing stops the first start from outside: the second showing of its window makes the
    // plug-in end it.
    ASSERT_TRUE(first->finish());
    EXPECT_EQ(first->exitCode(), 0);
    const QByteArray log = folder.log(first->pid());
    // Skips the log of the start-up, where debug lines and window messages occur as well and could
    // satisfy the texts below too early.
    int from = log.indexOf("test plugin window inactive");
    for (const char* text :
         {"\nD ", "slotInstanceStarted", "test plugin window active", "test plugin window hidden",
          "slotInstanceStarted", "test plugin window shown 2", "test plugin uninit"}) {
        // Moves forward through the log as in the table test, so the window must become active
        // after the first notice and be shown again after the second.
        const int at = log.indexOf(text, from);
        EXPECT_GE(at, 0) << "not in the log file, or out of order: " << text << "\n"
                         << log.constData();
        from = at < 0 ? from : at;
    }
}

// Both folders use the same user and runtime directory, so only the program's path in the digest
// keeps their locks and sockets apart.
TEST_F(LauncherTest, StartsFromTwoFoldersDoNotMeet)
{
    LauncherFolder a;
    LauncherFolder b;
    ASSERT_TRUE(a.valid() && b.valid());
    ASSERT_TRUE(a.add(kStays) && b.add(kStays));
    const QStringList args = {QStringLiteral("-l"), QStringLiteral("1")};
    auto firstA = start(a, args);
    auto firstB = start(b, args);
    ASSERT_TRUE(a.waitForLog(firstA->pid(), "test plugin window inactive"));
    // Both first starts are up before any later one, so a notice sent to the wrong instance would
    // have a listener to reach.
    ASSERT_TRUE(b.waitForLog(firstB->pid(), "test plugin window inactive"));

    expectLaterStart(this, a);
    ASSERT_TRUE(a.waitForLog(firstA->pid(), "test plugin window hidden"));
    expectLaterStart(this, a);
    ASSERT_TRUE(firstA->finish());
    EXPECT_EQ(a.log(firstA->pid()).count("slotInstanceStarted"), 2);
    // Checked while the second program is still running, after the first has received both of its
    // notices.
    EXPECT_EQ(b.log(firstB->pid()).count("slotInstanceStarted"), 0);

    // Done after the first program has ended, which shows that its clean-up left the lock and the
    // socket of the other one in place.
    expectLaterStart(this, b);
    ASSERT_TRUE(b.waitForLog(firstB->pid(), "test plugin window hidden"));
    expectLaterStart(this, b);
    ASSERT_TRUE(firstB->finish());
    EXPECT_EQ(firstB->exitCode(), 0);
    // Exactly its own two notices, with none from the starts in the first folder.
    EXPECT_EQ(b.log(firstB->pid()).count("slotInstanceStarted"), 2);
}

} // namespace
