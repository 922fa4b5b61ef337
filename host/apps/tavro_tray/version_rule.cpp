/*
 * Turns the version in a file name into one integer, so that releases compare by number and not as
 * text. tavroLoadNewest works on its own copy of the list: it asks tavroLastRelease for the best
 * entry, offers that to the loader, and removes it on failure before asking again.
 */
#include "version_rule.h"

#include <QLibrary>
#include <QDebug>
#include <QRegularExpression>
#include <QtGlobal>

#include <cstdlib>

namespace {

const char* const version_pattern = "\\d{1,}\\.\\d{1,}\\.\\d{1,}";

} // namespace

QList<QFileInfo> tavroPluginCandidates(const QDir& dir)
{
    return dir.entryInfoList(QStringList() << "*.so*",
                             QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted);
}

// Major sits above minor and minor above patch, so comparing keys compares versions: 1.10.0 gives
// 0x0001000A00000000, above 0x0001000900090000 for 1.9.9.
int version_2_int64(const QString& file_name, uint64_t* key)
{
    static const QRegularExpression pattern(version_pattern);
    const QRegularExpressionMatch match = pattern.match(file_name);
    if (!match.hasMatch()) {
        qDebug("%s %s", qUtf8Printable(pattern.errorString()), version_pattern);
        return -1;
    }
    // \d matches ASCII digits only without the Unicode option, so the Latin-1 conversion loses
    // nothing.
    const QByteArray text = match.captured(0).toLatin1();
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() < 3 || parts.size() > 10) {
        qDebug("version param [%s] format error", text.constData());
        return -2;
    }
    // strtol saturates an overlong number at LONG_MAX; the masks then keep
    // its low bits, as for any other number.
    const auto number = [&](int i) {
        return static_cast<uint64_t>(strtol(parts[i].constData(), nullptr, 10));
    };
    *key = (number(0) & 0x7fff) << 48 | (number(1) & 0xffff) << 32 | (number(2) & 0xffff) << 16;
    return 0;
}

int tavroLastRelease(const QList<QFileInfo>& list, QFileInfo& best, const QString& key_text,
                     bool log_key_failure)
{
    bool chosen = false;
    uint64_t best_key = 0;
    for (const QFileInfo& entry : list) {
        const QString name = entry.fileName();
        if (!QLibrary::isLibrary(name) || !name.contains(key_text, Qt::CaseInsensitive)) {
            continue;
        }
        uint64_t key = 0;
        const int ret = version_2_int64(name, &key);
        if (ret != 0) {
            if (log_key_failure && ret == -2) {
                qDebug() << "version_2_int64-->>" << -1;
            }
            continue;
        }
        // The flag lets a first entry with key 0, such as 0.0.0, win; the strict comparison keeps
        // the earlier of two equal keys.
        if (!chosen || key > best_key) {
            chosen = true;
            best_key = key;
            best = entry;
        }
    }
    return chosen ? 0 : -1;
}

int tavroLoadNewest(QList<QFileInfo> list, const QString& dir_path, const QString& key_text,
                    bool log_key_failure, const std::function<bool(const QFileInfo&)>& load,
                    QFileInfo* loaded)
{
    QString last;
    while (!list.isEmpty()) {
        QFileInfo candidate;
        const int ret = tavroLastRelease(list, candidate, key_text, log_key_failure);
        if (ret != 0) {
            qDebug("lastReleasePlug  ret-->%d\n", ret);
            // The list may still hold entries here, but none that qualifies.
            break;
        }
        // Kept for the warning, which names the last file tried, or nothing if none qualified.
        last = candidate.fileName();
        if (load(candidate)) {
            if (loaded) {
                *loaded = candidate;
            }
            return 0;
        }
        // The candidate is a copy of a list entry, so each failed round shrinks the list and the
        // loop ends.
        list.removeAll(candidate);
    }
    qWarning("path [%s] [%s] not found plugin\n", qUtf8Printable(dir_path), qUtf8Printable(last));
    return -1;
}
