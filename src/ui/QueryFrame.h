#pragma once

#include "platform/KV_Progress.h"
#include "query/KV_QueryEntry.h"
#include "ui/HitList.h"

#include <QLineEdit>
#include <QListWidget>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolButton;
class THitOverview;
class TWorkChannel;
enum class TDialogFolder;

// The local files that a drag carries, in their order.
QStringList DroppedFileNames(const QMimeData* aData);

// True when two file names are equal once the letters A to Z are taken without their case; all
// other characters must match exactly.
bool SameFileName(const QString& aName1, const QString& aName2);

// Why aFileName cannot be searched as a database, as the core would refuse it or find nothing in
// it: not a regular file, not readable, damaged compressed data, no FASTA or FASTQ records, UTF-16
// text. Empty when it can be searched. Reads no more than the start of the file.
std::string DatabaseProblem(const std::string& aFileName);

// A short note on what aFileName holds ("FASTQ, gzip-compressed"), for the database list's
// tooltip; empty when it cannot be told.
QString DatabaseNote(const std::string& aFileName);

// One record of a query file, as the record chooser lists it.
struct TQueryRecordInfo
{
    std::string Name;
    int64_t Length = 0;   // bases
    int64_t Position = 0; // where a "[position]" prefix finds it; 0 for the first record
};

// The records of the query file aFileName from its start, at most aLimit; aComplete tells
// whether they are all of them. Empty, and shows no message, for a file that is missing, not a
// regular file, or holds no FASTA or FASTQ records.
std::vector<TQueryRecordInfo>
ListQueryRecords(const std::string& aFileName, std::size_t aLimit, bool& aComplete);

// The query field: accepts a dropped file as the new query file.
class TQueryEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit TQueryEdit(QWidget* aParent = nullptr);

signals:
    void FilesDropped(const QStringList& aFileNames);

protected:
    void dragEnterEvent(QDragEnterEvent* aEvent) override;
    void dragMoveEvent(QDragMoveEvent* aEvent) override;
    void dropEvent(QDropEvent* aEvent) override;
};

// The database list: accepts dropped files; its items can be reordered by dragging when item
// dragging is enabled (QAbstractItemView::InternalMove).
class TDatabaseListBox : public QListWidget
{
    Q_OBJECT

public:
    explicit TDatabaseListBox(QWidget* aParent = nullptr);

signals:
    void FilesDropped(const QStringList& aFileNames);
    void KeyDown(int aKey);

protected:
    void dragEnterEvent(QDragEnterEvent* aEvent) override;
    void dragMoveEvent(QDragMoveEvent* aEvent) override;
    void dropEvent(QDropEvent* aEvent) override;
    void keyPressEvent(QKeyEvent* aEvent) override;
};

// The panel of one search tab: query file, databases, thresholds, the Query button, the
// progress line and the hit list with its export.
//
// A search runs on a thread of its own; its progress texts reach the progress line as queued
// calls, so the window stays responsive, also while an index is built. While the panel works
// (a search or an export) its Query button starts nothing. The panel must not be destroyed while
// it works: RequestClose stops the work and WorkFinished tells when the panel may go. (If it is
// destroyed anyway, the destructor stops the work and waits for its thread.)
class TQueryFrame1 : public QWidget
{
    Q_OBJECT

public:
    explicit TQueryFrame1(QWidget* aParent = nullptr);
    ~TQueryFrame1() override;

    // Event handlers, on the UI thread.
    // Shows a progress text; aFraction (0 to 1) sets the bar, a negative one makes it busy.
    void ShowProgress(const QObject* Sender, const QString& aShowParameter, double aFraction = -1);
    // Shows a report of the work: its text in the progress line, and while candidates are
    // aligned their count beside the bar ("aligned N of M candidates") and the bar at N / M.
    void ShowProgressReport(const TProgress& aProgress);
    void FileOpenButtonClick();
    void SpeedButton1Click();
    void SequenceDatabasesListBoxKeyDown(int aKey);
    void SequenceDatabasesListBoxDragDrop(const QStringList& aFileNames);
    void QuerySequenceEditDragDrop(const QStringList& aFileNames);
    // Checks the inputs and starts the search on its thread; the hit list fills when it ends.
    void QueryButtonClick();
    // Asks a running search (and the index build it waits for) to stop; the list stays as it
    // was. Nothing while no search runs.
    void StopButtonClick();
    void QueryResultListBoxMouseUp();
    void QueryResultListBoxKeyDown(int aKey, Qt::KeyboardModifiers aShift);
    void ExportCornerButtonClick();

    // Appends aFileName to the database list unless an equal name (see SameFileName) is there.
    // A file that cannot be searched (DatabaseProblem) is marked in the list, its tooltip says
    // why; the search leaves it out.
    void AddDatabase(const QString& aFileName);
    // The problem noted for the database in row aRow; empty when it can be searched.
    QString DatabaseProblemAt(int aRow) const;
    QStringList Databases() const;

    // Step 9 of a search: fills the hit list from aResult (moved in), or with the placeholder
    // when it is empty: aQueryRead tells whether a query sequence was read at aFilePos.
    void FillHitList(TQueryResult&& aResult, bool aQueryRead, int64_t aFilePos);

    // Copies the selected hits to the clipboard as the list shows them (Ctrl+C in the list).
    // A copy of more than LargeCopyCharacters alignment characters is made on the panel's work
    // thread, so that the window stays responsive; the clipboard then gets the same text.
    void CopySelectedHits();
    static constexpr std::size_t LargeCopyCharacters = 1'000'000;

    // Reads the records of the query file in the query field into the record chooser and
    // selects the one the field names (the first, or the one its "[position]" prefix finds).
    // Runs by itself shortly after the field changes.
    void UpdateQueryRecords();
    // The user chose record aIndex of the chooser: the field gets its "[position]" prefix.
    void QueryRecordChosen(int aIndex);

    // A search or an export runs.
    bool Working() const { return fWorker.joinable(); }
    // A search runs (its Query button is then the Stop button).
    bool Searching() const { return Working() && fSearching; }
    // The panel was asked to close and waits for its work to end.
    bool ClosePending() const { return fClosing; }
    // Stops the work; WorkFinished follows when its thread has ended. Without work: nothing.
    void RequestClose();

    QWidget* Layout1 = nullptr;
    QPushButton* FileOpenButton = nullptr;
    TQueryEdit* QuerySequenceEdit = nullptr;
    QLabel* Label2 = nullptr;
    // The query record in use (name, length, position); a chooser when the file has several.
    QComboBox* QueryRecordBox = nullptr;
    // Between the inputs (query and database rows) and the hits.
    QSplitter* Splitter = nullptr;
    QWidget* Layout5 = nullptr;
    TDatabaseListBox* SequenceDatabasesListBox = nullptr;
    QLabel* Label4 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    THitListView* QueryResultListBox = nullptr;
    THitListModel* QueryResultModel = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* ProgressLabel = nullptr;
    QProgressBar* ProgressIndicator = nullptr;
    // "aligned N of M candidates" beside the bar while candidates are aligned.
    QLabel* AlignedLabel = nullptr;
    QPushButton* QueryButton = nullptr;
    QWidget* Layout3 = nullptr;
    QLineEdit* EditMinMatchCount = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* EditMinIdentity = nullptr;
    QLabel* Label3 = nullptr;
    QCheckBox* LocalCheckBox = nullptr;
    QWidget* Image1 = nullptr;
    QFileDialog* OpenDialog1 = nullptr;
    QPushButton* ExportCornerButton = nullptr;
    QFileDialog* SaveDialog1 = nullptr;
    // The bar over the hit list: order, filters and the count of hits shown.
    QWidget* HitBar = nullptr;
    QComboBox* SortBox = nullptr; // in the order of THitOrder
    QLineEdit* FilterMinIdentity = nullptr;
    QComboBox* StrandBox = nullptr;   // both, forward, reverse
    QComboBox* DatabaseBox = nullptr; // all, then each database of the hits
    QLineEdit* FilterName = nullptr;
    QLabel* HitCountLabel = nullptr;
    // The picture of the hits on the query, between the bar and the list.
    THitOverview* QueryOverview = nullptr;

    // Takes the databases, thresholds and alignment mode of aOrigin (a "Search ..." of one of
    // its hits).
    void TakeSearchInputs(const TQueryFrame1& aOrigin);

    // Applies the bar's order and filters to the hit list.
    void ApplyHitView();

protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

signals:
    // The "Search ..." button of a hit was clicked.
    void SearchRequested(const TQueryEntry& aHit);
    // A search has read its query record: aName is the record's name.
    void QueryNamed(const QString& aName);
    // The work of the panel has ended and its thread is gone.
    void WorkFinished();

private:
    friend class TWorkChannel;
    // What the UI thread does once the work's thread has ended.
    using TCompletion = std::function<void(TQueryFrame1&)>;
    using TWork = std::function<TCompletion(TWorkChannel&)>;

    // Runs aWork on a thread of its own; aBusyText goes on the Query button meanwhile.
    void StartWork(const QString& aBusyText, TWork aWork);
    // Runs on the UI thread after the work's thread has ended.
    void WorkEnded(const TCompletion& aCompletion);
    // The latest progress text of the work, posted by the channel.
    void TakeProgress();
    void SetWorking(bool aWorking, const QString& aBusyText = {});
    // A threshold field that the user left with a text out of its range: marks it, puts the
    // focus on it and shows what it takes. False when both fields are usable.
    bool RefuseUnusableThreshold();
    // Hides what a file dialog may leave open (its name completion) and gives the focus back to
    // aTarget, so that the keyboard works at once after the dialog.
    void ReturnFromDialog(QWidget* aTarget);
    // Sets up a file dialog before it shows.
    static void PrepareDialog(QFileDialog* aDialog);

    // Where a file dialog opens: the folder last used for that kind of file, else the folder of
    // the query file.
    void OpenDialogIn(QFileDialog* aDialog, TDialogFolder aFolder);

    std::shared_ptr<TWorkChannel> fChannel;
    QTimer* fRecordTimer = nullptr;
    // The records in the chooser and the file they come from.
    std::vector<TQueryRecordInfo> fRecords;
    QString fRecordFile;
    bool fRecordsComplete = false;
    std::thread fWorker;
    bool fClosing = false;
    bool fSearching = false;
};
