#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// What the desktop app remembers between runs: the window, the split of the search tabs, the
// folders of the file dialogs, the recent files, the thresholds of the last search and the index
// folder. Kept in the user's settings of the application (QSettings with the application's
// organisation and name); read and written on the UI thread only.

// Keeps these settings in the INI file aFileName from now on instead of the user's settings;
// empty: the user's settings again. For tests, which must not touch the user's.
void UseSettingsFile(const QString& aFileName);

// The file dialogs whose folders are remembered apart.
enum class TDialogFolder
{
    Query,
    Databases,
    Export,
};

QByteArray SavedWindowGeometry();
void SaveWindowGeometry(const QByteArray& aGeometry);

// The state of a search tab's splitter between its inputs and its hits (QSplitter::saveState).
QByteArray SavedSplitterState();
void SaveSplitterState(const QByteArray& aState);

// The folder that aDialog showed when a file was last chosen in it; empty when none was.
QString SavedDialogFolder(TDialogFolder aDialog);
// Remembers the folder of aFileName (a file, or a folder itself) for aDialog.
void SaveDialogFolder(TDialogFolder aDialog, const QString& aFileName);

// Recent query fields (with their "[position]" prefix) and databases, the latest first, at most
// MaxRecentFiles of each, without repeats.
inline constexpr int MaxRecentFiles = 10;
QStringList RecentQueries();
QStringList RecentDatabases();
void AddRecentQuery(const QString& aQueryField);
void AddRecentDatabase(const QString& aFileName);
void ClearRecentFiles();

// The thresholds of the last search that started: the minimum matches, the minimum identity as
// a number in C notation ("92.5"), and the local mode.
struct TSavedThresholds
{
    int MinMatches = 0;
    double MinIdentity = 0;
    bool Local = false;
};
std::optional<TSavedThresholds> SavedThresholds();
void SaveThresholds(const TSavedThresholds& aThresholds);

// The folder for every index file (the command line's --index-dir); empty: beside each database.
QString SavedIndexFolder();
void SaveIndexFolder(const QString& aFolder);
