// The tray's translation file: 53 entries in 11 contexts named after the
// classes that translate them, every entry but "%1.%2" translated.
#include <QFile>
#include <QMap>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

// Walks the XML once and counts each source element under the name element read last, which works
// because a context's name stands before its messages.
TEST(TrayTranslation, EntriesByContext)
{
    QFile file(TAVRO_TRAY_TS);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QMap<QString, int> entries;
    QStringList untranslated;
    QString context, source;
    int total = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
            // A context seen for the first time starts at 0, so no list of contexts is needed
            // beforehand.
            entries[context]++;
            total++;
        } else if (xml.name() == QLatin1String("translation")) {
            // The source precedes its translation within a message, so `source` still holds the
            // text this empty element belongs to.
            if (xml.readElementText().isEmpty()) {
                untranslated << context + ":" + source;
            }
        }
    }
    // A parse error also makes atEnd() true, so without this check a broken file would show up
    // only as wrong counts.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(total, 53);
    const QMap<QString, int> expected = {
        {"TavroDeviceUserLoginDialog", 18},
        {"TavroDeviceWidget", 12},
        {"TavroView", 9},
        {"TavroDeviceUserWidget", 4},
        {"TavroDeviceTaskWidget", 3},
        {"LoadingChaseDialog", 2},
        {"TavroMgr", 1},
        {"LoadingChaseWidget", 1},
        {"MessageChaseWidget", 1},
        {"SnapshootDialog", 1},
        {"SnapshootWidget", 1},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(untranslated, QStringList{"TavroDeviceWidget:%1.%2"});
}
