#ifndef TAVRO_VERSION_RULE_H
#define TAVRO_VERSION_RULE_H

/* The newest-version rule that picks a plug-in file by the major.minor.patch
 * version in its name, with the fall-back to older files when the newest
 * cannot be used. The tray's proxy search (key text "vek_proxy") and the
 * launcher's plug-in search (key text "libtavro_tray") both use it. */

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

/* The candidates in `dir`: names matching "*.so*", files only, hidden files
 * included, symbolic links left out, in directory order. */
QList<QFileInfo> tavroPluginCandidates(const QDir& dir);

/* The version key of the first major.minor.patch in `file_name`:
 * (major & 0x7fff) << 48 | (minor & 0xffff) << 32 | (patch & 0xffff) << 16.
 * 0 and *key set; -1 when the name holds no such version, -2 when the
 * matched text cannot be split into its three numbers. */
int version_2_int64(const QString& file_name, uint64_t* key);

/* One application of the rule: among the entries whose file name is a
 * library name and contains `key_text` (any case), the greatest key wins,
 * the earlier entry on equal keys. 0 with the winner in `best`, -1 when no
 * entry qualifies (`best` unchanged). `log_key_failure` adds the launcher's
 * "version_2_int64-->>" line for a version that cannot be read. */
int tavroLastRelease(const QList<QFileInfo>& list, QFileInfo& best, const QString& key_text,
                     bool log_key_failure);

/* Tries `load` on the newest candidate, and on the next newest each time it
 * returns false (every entry equal to the failed one is dropped). 0 with
 * the loaded file in `*loaded`, or -1 after the "not found plugin" warning
 * once no candidate is left. `dir_path` only names the folder in that
 * warning. */
int tavroLoadNewest(QList<QFileInfo> list, const QString& dir_path, const QString& key_text,
                    bool log_key_failure, const std::function<bool(const QFileInfo&)>& load,
                    QFileInfo* loaded);

#endif
