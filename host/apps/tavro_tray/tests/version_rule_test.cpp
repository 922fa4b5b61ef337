/*
 * Checks the version rule at three levels: the key computed from one name, the choice of one
 * winner from a list, and the whole fall-back through older files. The files are empty and nothing
 * is really loaded; a callback stands for the loader, records each name it is offered and decides
 * whether that one counts as loaded. The order of the recorded names is what most of the list
 * tests compare.
 */
#include "version_rule.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Empty files of the given names in a real folder, listed in that order.
QList<QFileInfo> makeFiles(const QTemporaryDir& dir, const QStringList& names)
{
    QList<QFileInfo> list;
    for (const QString& name : names) {
        QFile file(dir.filePath(name));
        // The files have to exist: tavroLoadNewest drops a failed entry by QFileInfo equality,
        // which can fall back on canonical paths, and those are empty for missing files.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        list << QFileInfo(file);
    }
    return list;
}

// The order in which the fall-back tries the candidates when none loads.
QStringList tryOrder(const QList<QFileInfo>& list, const QString& key_text)
{
    QStringList tried;
    QFileInfo loaded;
    const int ret = tavroLoadNewest(
        list, "folder", key_text, false,
        [&](const QFileInfo& candidate) {
            // Refusing each candidate forces the search through the whole list, so `tried` ends up
            // holding every qualifying name, greatest key first.
            tried << candidate.fileName();
            return false;
        },
        &loaded);
    EXPECT_EQ(ret, -1);
    return tried;
}

// Gives each test a temporary folder of its own, deleted with its content when the fixture is
// destroyed.
class VersionRule : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running without a folder.
        ASSERT_TRUE(m_dir.isValid());
    }

    QList<QFileInfo> files(const QStringList& names)
    {
        return makeFiles(m_dir, names);
    }

    QTemporaryDir m_dir;
};

TEST(VersionKey, IsMajorMinorPatchMaskedIntoTheHighBits)
{
    struct Case {
        const char* name;
        int ret;
        uint64_t key;
    };
    // Keys read as four 16-bit groups: major, minor, patch, zero. 65536 is 0x10000, so its low 16
    // bits are 0, and 32768 loses its only set bit to the 15-bit major mask. The overlong major
    // saturates to a number whose low bits are all ones, hence 7FFF. With more than three numbers,
    // or two versions in a name, the first three-part match counts.
    const Case cases[] = {
        {"libvek_proxy.so.1.2.3", 0, 0x0001000200030000ull},
        {"libvek_proxy.so.1.10.0", 0, 0x0001000A00000000ull},
        {"libvek_proxy.so.1.65536.7", 0, 0x0001000000070000ull},
        {"libvek_proxy.so.32768.1.1", 0, 0x0000000100010000ull},
        {"libvek_proxy.so.32767.65535.65535", 0, 0x7FFFFFFFFFFF0000ull},
        {"libvek_proxy.so.99999999999999999999999.1.1", 0, 0x7FFF000100010000ull},
        {"libtavro_tray.so.2.3.4.5", 0, 0x0002000300040000ull},
        {"lib1.2.3vek_proxy.so.4.5.6", 0, 0x0001000200030000ull},
        {"libvek_proxy.so.0.0.0", 0, 0},
        {"libvek_proxy.so.1.2", -1, 0},
        {"libvek_proxy.so", -1, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0 so that the failing cases also show that the key was left alone.
        uint64_t key = 0;
        EXPECT_EQ(version_2_int64(c.name, &key), c.ret) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
}

TEST_F(VersionRule, ChoosesByNumberAndFallsBackInKeyOrder)
{
    struct Case {
        QStringList names;
        QString key_text;
        QStringList order;
    };
    // In the overflow case the minor decides between the two names with major 0: 0.10.0 has minor
    // 10, while 32768.9.9 is keyed as 0.9.9 and so comes last.
    const Case cases[] = {
        {{"libvek_proxy.so.1.9.9", "libvek_proxy.so.1.10.0", "libvek_proxy.so.1.2.3"},
         "vek_proxy",
         {"libvek_proxy.so.1.10.0", "libvek_proxy.so.1.9.9", "libvek_proxy.so.1.2.3"}},
        // Equal keys: list order.
        {{"b_vek_proxy.so.1.0.0", "a_vek_proxy.so.1.0.0"},
         "vek_proxy",
         {"b_vek_proxy.so.1.0.0", "a_vek_proxy.so.1.0.0"}},
        // Any case; no version or a two-part one is never chosen; not a library name.
        {{"LIBVEK_PROXY.so.2.0.0", "libvek_proxy.so", "libvek_proxy.so.1.2", "vek_proxy-1.2.3.txt",
          "libvek_proxy.so.1.0.0"},
         "vek_proxy",
         {"LIBVEK_PROXY.so.2.0.0", "libvek_proxy.so.1.0.0"}},
        // 65536 as minor and 32768 as major count as 0.
        {{"libvek_proxy.so.1.65536.0", "libvek_proxy.so.32768.9.9", "libvek_proxy.so.0.10.0",
          "libvek_proxy.so.1.1.0"},
         "vek_proxy",
         {"libvek_proxy.so.1.1.0", "libvek_proxy.so.1.65536.0", "libvek_proxy.so.0.10.0",
          "libvek_proxy.so.32768.9.9"}},
        // A lone 0.0.0 is tried once, then the search ends.
        {{"libvek_proxy.so.0.0.0"}, "vek_proxy", {"libvek_proxy.so.0.0.0"}},
        // The key text picks the plug-in family.
        {{"libvek_proxy.so.9.0.0", "libtavro_tray.so.1.32.2", "libtavro_tray.so.1.4.0"},
         "libtavro_tray",
         {"libtavro_tray.so.1.32.2", "libtavro_tray.so.1.4.0"}},
        {{"libtavro.so.1.1.1"}, "vek_proxy", {}},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QList<QFileInfo> list = makeFiles(dir, c.names);
        EXPECT_EQ(tryOrder(list, c.key_text), c.order) << c.names.join(' ').toStdString();
        QFileInfo best;
        // A single application has to agree with the fall-back: the same first name, or -1 exactly
        // when nothing was tried. The true flag affects logging only, not the choice.
        EXPECT_EQ(tavroLastRelease(list, best, c.key_text, true), c.order.isEmpty() ? -1 : 0);
        if (!c.order.isEmpty()) {
            EXPECT_EQ(best.fileName(), c.order.first());
        }
    }
}

TEST_F(VersionRule, StopsAtTheFirstCandidateThatLoads)
{
    const QList<QFileInfo> list =
        files({"libvek_proxy.so.1.2.3", "libvek_proxy.so.1.10.0", "libvek_proxy.so.1.9.9"});
    QStringList tried;
    QFileInfo loaded;
    EXPECT_EQ(tavroLoadNewest(
                  list, m_dir.path(), "vek_proxy", false,
                  [&](const QFileInfo& candidate) {
                      tried << candidate.fileName();
                      // 1.10.0 is refused and 1.9.9 accepted, so 1.2.3 must not show up in
                      // `tried`.
                      return candidate.fileName() == "libvek_proxy.so.1.9.9";
                  },
                  &loaded),
              0);
    EXPECT_EQ(tried, QStringList({"libvek_proxy.so.1.10.0", "libvek_proxy.so.1.9.9"}));
    EXPECT_EQ(loaded.fileName(), "libvek_proxy.so.1.9.9");
}

TEST_F(VersionRule, AnEmptyListGivesNoCandidate)
{
    // Preset to a recognisable name, to show that a failed search does not overwrite the caller's
    // value.
    QFileInfo best(m_dir.filePath("kept"));
    EXPECT_EQ(tavroLastRelease({}, best, "vek_proxy", false), -1);
    EXPECT_EQ(best.fileName(), "kept");
    EXPECT_EQ(tryOrder({}, "vek_proxy"), QStringList());
}

TEST_F(VersionRule, ListsFilesAndHiddenFilesButNeverSymbolicLinks)
{
    files({"libvek_proxy.so.1.0.0", ".libvek_proxy.so.1.1.0", "notes.txt"});
    // The relative target resolves in the link's own folder, so the link is not dangling. With
    // version 9.0.0 it would come first if it were listed.
    ASSERT_EQ(symlink("libvek_proxy.so.1.0.0", qPrintable(m_dir.filePath("libvek_proxy.so.9.0.0"))),
              0);
    // A folder with a matching name and a high version, which the files-only filter has to drop.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("libvek_proxy.so.8.0.0"));
    QStringList names;
    for (const QFileInfo& entry : tavroPluginCandidates(QDir(m_dir.path()))) {
        names << entry.fileName();
    }
    // The listing is unsorted, so the names are put in a fixed order before comparing; the dot
    // sorts ahead of the letter.
    names.sort();
    EXPECT_EQ(names, QStringList({".libvek_proxy.so.1.1.0", "libvek_proxy.so.1.0.0"}));
    // No sorting here: 1.1.0 precedes 1.0.0 by key, and the leading dot does not disqualify a
    // name.
    EXPECT_EQ(tryOrder(tavroPluginCandidates(QDir(m_dir.path())), "vek_proxy"),
              QStringList({".libvek_proxy.so.1.1.0", "libvek_proxy.so.1.0.0"}));
}

} // namespace
