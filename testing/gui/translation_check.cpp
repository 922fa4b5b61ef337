// Runs lupdate over a program's sources into a copy of its .ts file and
// fails on every tr() text that the file lacks or leaves untranslated.
//   translation_check <lupdate> <file.ts> <source>...
// Texts that need no translation are listed in the test's EXEMPT set.
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

QStringList g_args;

// "%1.%2" joins a serial number and a domain: the same in every language.
const QStringList exempt = {"%1.%2"};

struct Entry {
    QString context;
    QString source;
    QString translation;
    QString type;
};

QList<Entry> readTs(const QString& path)
{
    QList<Entry> entries;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QXmlStreamReader xml(&file);
    QString context;
    Entry entry;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            entry = Entry{context, QString(), QString(), QString()};
        } else if (xml.name() == QLatin1String("source")) {
            entry.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            entry.type = xml.attributes().value("type").toString();
            entry.translation = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            entries << entry;
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return entries;
}

TEST(Translation, EveryTrTextHasATranslation)
{
    ASSERT_GE(g_args.size(), 3) << "usage: translation_check <lupdate> <file.ts> <source>...";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString copy = dir.filePath("check.ts");
    ASSERT_TRUE(QFile::copy(g_args[1], copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);

    QProcess lupdate;
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    lupdate.start(g_args[0], QStringList() << "-silent"
                                           << "-locations"
                                           << "none" << g_args.mid(2) << "-ts" << copy);
    ASSERT_TRUE(lupdate.waitForFinished(120000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAll().toStdString();

    int checked = 0;
    for (const Entry& entry : readTs(copy)) {
        // Entries whose text is gone from the sources are not our concern here.
        if (entry.type == "vanished" || entry.type == "obsolete") {
            continue;
        }
        ++checked;
        if (exempt.contains(entry.source)) {
            continue;
        }
        EXPECT_TRUE(entry.type.isEmpty() && !entry.translation.isEmpty())
            << entry.context.toStdString() << " \"" << entry.source.toStdString()
            << "\": no translation in " << g_args[1].toStdString();
    }
    EXPECT_GT(checked, 0);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        g_args << QString::fromLocal8Bit(argv[i]);
    }
    return RUN_ALL_TESTS();
}
