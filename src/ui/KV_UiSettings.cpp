#include "ui/KV_UiSettings.h"

#include <QFileInfo>
#include <QSettings>

namespace {

const QString GeometryKey = QStringLiteral("window/geometry");
const QString SplitterKey = QStringLiteral("window/searchSplitter");
const QString RecentQueriesKey = QStringLiteral("recent/queries");
const QString RecentDatabasesKey = QStringLiteral("recent/databases");
const QString MinMatchesKey = QStringLiteral("thresholds/minMatches");
const QString MinIdentityKey = QStringLiteral("thresholds/minIdentity");
const QString LocalKey = QStringLiteral("thresholds/local");
const QString IndexFolderKey = QStringLiteral("index/folder");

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

void AddRecent(const QString& aKey, const QString& aEntry)
{
    if (aEntry.isEmpty()) {
        return;
    }
    QSettings settings;
    QStringList list = settings.value(aKey).toStringList();
    list.removeAll(aEntry);
    list.prepend(aEntry);
    while (list.size() > MaxRecentFiles) {
        list.removeLast();
    }
    settings.setValue(aKey, list);
}

} // namespace

QByteArray SavedWindowGeometry()
{
    return QSettings().value(GeometryKey).toByteArray();
}

void SaveWindowGeometry(const QByteArray& aGeometry)
{
    QSettings().setValue(GeometryKey, aGeometry);
}

QByteArray SavedSplitterState()
{
    return QSettings().value(SplitterKey).toByteArray();
}

void SaveSplitterState(const QByteArray& aState)
{
    QSettings().setValue(SplitterKey, aState);
}

QString SavedDialogFolder(TDialogFolder aDialog)
{
    return QSettings().value(FolderKey(aDialog)).toString();
}

void SaveDialogFolder(TDialogFolder aDialog, const QString& aFileName)
{
    const QFileInfo info(aFileName);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (!aFileName.isEmpty()) {
        QSettings().setValue(FolderKey(aDialog), folder);
    }
}

QStringList RecentQueries()
{
    return QSettings().value(RecentQueriesKey).toStringList();
}

QStringList RecentDatabases()
{
    return QSettings().value(RecentDatabasesKey).toStringList();
}

void AddRecentQuery(const QString& aQueryField)
{
    AddRecent(RecentQueriesKey, aQueryField);
}

void AddRecentDatabase(const QString& aFileName)
{
    AddRecent(RecentDatabasesKey, aFileName);
}

void ClearRecentFiles()
{
    QSettings settings;
    settings.remove(RecentQueriesKey);
    settings.remove(RecentDatabasesKey);
}

std::optional<TSavedThresholds> SavedThresholds()
{
    const QSettings settings;
    bool matchesOk = false;
    bool identityOk = false;
    TSavedThresholds thresholds;
    thresholds.MinMatches = settings.value(MinMatchesKey).toString().toInt(&matchesOk);
    // Stored in C notation, so a change of the user's language does not misread it.
    thresholds.MinIdentity = settings.value(MinIdentityKey).toString().toDouble(&identityOk);
    thresholds.Local = settings.value(LocalKey, false).toBool();
    if (!matchesOk || !identityOk || thresholds.MinMatches < 1 || thresholds.MinIdentity < 0 ||
        thresholds.MinIdentity > 100) {
        return std::nullopt;
    }
    return thresholds;
}

void SaveThresholds(const TSavedThresholds& aThresholds)
{
    QSettings settings;
    settings.setValue(MinMatchesKey, QString::number(aThresholds.MinMatches));
    settings.setValue(MinIdentityKey, QString::number(aThresholds.MinIdentity, 'g', 9));
    settings.setValue(LocalKey, aThresholds.Local);
}

QString SavedIndexFolder()
{
    return QSettings().value(IndexFolderKey).toString();
}

void SaveIndexFolder(const QString& aFolder)
{
    QSettings().setValue(IndexFolderKey, aFolder);
}
