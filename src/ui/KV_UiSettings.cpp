/*
 * Reads and writes the desktop app's remembered values through a new QSettings object for each
 * call. Store builds that object from the application's default settings, or from the INI file
 * chosen with UseSettingsFile. Each getter and setter maps to one fixed key. Both recent lists go
 * through AddRecent, which moves an entry to the front, drops repeats and trims the list to
 * MaxRecentFiles. Thresholds are kept as text and checked when read, so a missing or out-of-range
 * value yields no thresholds at all.
 */
#include "ui/KV_UiSettings.h"

#include <QFileInfo>
#include <QSettings>
#include <memory>

namespace {

// Empty selects the default QSettings. Every later Store call reads it, so a change applies to all
// reads and writes that follow.
QString gSettingsFile;

// The returned object lives only as long as the caller's statement or scope.
std::unique_ptr<QSettings> Store()
{
    return gSettingsFile.isEmpty()
               ? std::make_unique<QSettings>()
               : std::make_unique<QSettings>(gSettingsFile, QSettings::IniFormat);
}

const QString GeometryKey = QStringLiteral("window/geometry");
const QString SplitterKey = QStringLiteral("window/searchSplitter");
const QString RecentQueriesKey = QStringLiteral("recent/queries");
const QString RecentDatabasesKey = QStringLiteral("recent/databases");
const QString MinMatchesKey = QStringLiteral("thresholds/minMatches");
const QString MinIdentityKey = QStringLiteral("thresholds/minIdentity");
const QString LocalKey = QStringLiteral("thresholds/local");
const QString IndexFolderKey = QStringLiteral("index/folder");

// A value outside the three enumerators falls through the switch to "folders/other".
QString FolderKey(TDialogFolder aDialog)
{
    switch (aDialog) {
    case TDialogFolder::Query:
        return QStringLiteral("folders/query");
    case TDialogFolder::Databases:
        return QStringLiteral("folders/databases");
    case TDialogFolder::Export:
        return QStringLiteral("folders/export");
    }
    return QStringLiteral("folders/other");
}

// Example: the stored list is [b, a] and the entry is a. removeAll gives [b] and prepend gives [a,
// b]. A new entry added to 10 stored ones makes 11, and the oldest is removed. An empty entry is
// ignored, so no blank item is stored.
void AddRecent(const QString& aKey, const QString& aEntry)
{
    if (aEntry.isEmpty()) {
        return;
    }
    const auto settings = Store();
    QStringList list = settings->value(aKey).toStringList();
    list.removeAll(aEntry);
    list.prepend(aEntry);
    while (list.size() > MaxRecentFiles) {
        list.removeLast();
    }
    settings->setValue(aKey, list);
}

} // namespace

void UseSettingsFile(const QString& aFileName)
{
    gSettingsFile = aFileName;
}

QByteArray SavedWindowGeometry()
{
    return Store()->value(GeometryKey).toByteArray();
}

void SaveWindowGeometry(const QByteArray& aGeometry)
{
    Store()->setValue(GeometryKey, aGeometry);
}

QByteArray SavedSplitterState()
{
    return Store()->value(SplitterKey).toByteArray();
}

void SaveSplitterState(const QByteArray& aState)
{
    Store()->setValue(SplitterKey, aState);
}

QString SavedDialogFolder(TDialogFolder aDialog)
{
    return Store()->value(FolderKey(aDialog)).toString();
}

void SaveDialogFolder(TDialogFolder aDialog, const QString& aFileName)
{
    const QFileInfo info(aFileName);
    // For "/data/x.fa" this gives "/data"; for a folder it gives the folder itself.
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    // An empty name keeps the folder stored before.
    if (!aFileName.isEmpty()) {
        Store()->setValue(FolderKey(aDialog), folder);
    }
}

QStringList RecentQueries()
{
    return Store()->value(RecentQueriesKey).toStringList();
}

QStringList RecentDatabases()
{
    return Store()->value(RecentDatabasesKey).toStringList();
}

void AddRecentQuery(const QString& aQueryField)
{
    AddRecent(RecentQueriesKey, aQueryField);
}

void AddRecentDatabase(const QString& aFileName)
{
    AddRecent(RecentDatabasesKey, aFileName);
}

// Both lists go together; afterwards RecentQueries and RecentDatabases return empty lists.
void ClearRecentFiles()
{
    const auto settings = Store();
    settings->remove(RecentQueriesKey);
    settings->remove(RecentDatabasesKey);
}

std::optional<TSavedThresholds> SavedThresholds()
{
    const auto settings = Store();
    bool matchesOk = false;
    bool identityOk = false;
    TSavedThresholds thresholds;
    // A missing key gives an empty string, so toInt fails and matchesOk stays false.
    thresholds.MinMatches = settings->value(MinMatchesKey).toString().toInt(&matchesOk);
    // Stored in C notation, so a change of the user's language does not misread it.
    thresholds.MinIdentity = settings->value(MinIdentityKey).toString().toDouble(&identityOk);
    // Defaults to false when absent; unlike the two numbers, it is not checked.
    thresholds.Local = settings->value(LocalKey, false).toBool();
    // Example: MinMatches 0 or MinIdentity 100.5 gives nullopt, and the valid fields are discarded
    // with it.
    if (!matchesOk || !identityOk || thresholds.MinMatches < 1 || thresholds.MinIdentity < 0 ||
        thresholds.MinIdentity > 100) {
        return std::nullopt;
    }
    return thresholds;
}

void SaveThresholds(const TSavedThresholds& aThresholds)
{
    const auto settings = Store();
    settings->setValue(MinMatchesKey, QString::number(aThresholds.MinMatches));
    settings->setValue(MinIdentityKey, QString::number(aThresholds.MinIdentity, 'g', 9));
    settings->setValue(LocalKey, aThresholds.Local);
}

QString SavedIndexFolder()
{
    return Store()->value(IndexFolderKey).toString();
}

void SaveIndexFolder(const QString& aFolder)
{
    Store()->setValue(IndexFolderKey, aFolder);
}
