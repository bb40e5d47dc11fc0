/*
 * Builds and runs the panel of one search tab: a query field with a record chooser, a list of
 * databases, the thresholds, and a hit list with a sort and filter bar above it, over a bottom
 * panel with Query, progress and Export. Long work (a search, an export, a large copy) runs on one
 * worker thread started by StartWork. That thread reaches the panel only through a shared
 * TWorkChannel, which queues calls to the UI thread, merges progress reports and passes Cancel on
 * to the running TKVQuery. Each work returns a TCompletion; WorkEnded runs it on the UI thread
 * after joining the thread, unless the panel is closing, and then emits WorkFinished. User
 * handlers go through RunHandler, and the drop-aware query edit and database list hand dropped
 * file names to the panel by signals.
 */
#include "ui/QueryFrame.h"

#include "platform/KV_Platform.h"
#include "query/KV_DBQuery.h"
#include "query/KV_HitExport.h"
#include "query/KV_HitText.h"
#include "query/KV_QueryInput.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_RandomFileReader.h"
#include "sequence/KV_SequenceSource.h"
#include "sequence/KV_SequentialFileReader.h"
#include "ui/HitOverview.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_Icons.h"
#include "ui/KV_QtPlatform.h"
#include "ui/KV_UiSettings.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QDoubleValidator>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>

namespace {

// Name filters for the file dialogs, each a label followed by its patterns in parentheses, as
// QFileDialog::setNameFilters takes them.
const QString AllFilesFilter = QStringLiteral("All files (*)");
const QString FastaFilesFilter = QStringLiteral("FASTA files (*.fas *.fasta *.fa *.txt)");
const QString FastqFilesFilter = QStringLiteral("FASTQ files (*.fastq *.fq)");
const QString CompressedFilesFilter = QStringLiteral("Compressed files (*.gz *.bgz)");

// The decimal separator of the user's locale, as the number conversions take it. A separator
// that is not one ASCII character is read as a point.
char LocaleDecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    // Only one printable ASCII character, above the space and below DEL, is used as it is; a comma
    // gives ',', and a separator made of several characters or lying outside ASCII falls back to
    // '.'.
    if (point.size() == 1 && point[0].unicode() > ' ' && point[0].unicode() < 0x7F) {
        return static_cast<char>(point[0].unicode());
    }
    return '.';
}

// Turns what the user typed into text for the conversion that takes LocaleDecimalSeparator. When
// that separator fell back to '.' although the locale's own separator differs, every occurrence of
// the locale separator is replaced by '.'. Otherwise the text already uses the separator the
// conversion expects and passes unchanged.
std::string LocaleNumberText(const QString& aText)
{
    const QString point = QLocale().decimalPoint();
    if (LocaleDecimalSeparator() == '.' && point != QStringLiteral(".")) {
        return QString(aText).replace(point, QStringLiteral(".")).toStdString();
    }
    return aText.toStdString();
}

// The picture at the left of the bottom panel: the program symbol, drawn at the display's
// resolution.
class TSymbolBox : public QWidget
{
public:
    explicit TSymbolBox(QWidget* aParent)
        : QWidget(aParent)
    {
        // Mouse events go through to the widgets below, so the picture never takes a click from
        // the panel.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The symbol fills the largest centred square: a 64 by 50 box gets a 50 by 50 square whose
        // left edge is at (64 - 50) / 2 = 7.
        const int side = std::min(width(), height());
        PaintProgramSymbol(painter,
                           QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
    }
};

// The role of a database list item that holds why the file cannot be searched.
constexpr int DatabaseProblemRole = Qt::UserRole + 1;

// A colour between aBase and aTint; aShare 0 is aBase.
QColor MixColour(const QColor& aBase, const QColor& aTint, qreal aShare)
{
    // Linear mixing per channel in floating point; aShare 1 gives aTint. For a base channel of
    // 1.0, a tint channel of 0.0 and aShare 0.35 the result is 1.0 + (0.0 - 1.0) * 0.35 = 0.65.
    // The result is opaque.
    return QColor::fromRgbF(aBase.redF() + (aTint.redF() - aBase.redF()) * aShare,
                            aBase.greenF() + (aTint.greenF() - aBase.greenF()) * aShare,
                            aBase.blueF() + (aTint.blueF() - aBase.blueF()) * aShare);
}

// Vermilion of the Okabe-Ito scale: told apart from the theme's colours also by people who do
// not see red and green apart.
const QColor WarningTint(0xD5, 0x5E, 0x00);

// Tints a threshold field whose text its validator does not accept, and restores it otherwise.
void MarkThreshold(QLineEdit* aEdit)
{
    // The dynamic property "usable" holds the state last shown, so the palette is rebuilt only
    // when acceptability flips; the constructor seeds it with true for both threshold fields.
    const bool usable = aEdit->hasAcceptableInput();
    if (usable == aEdit->property("usable").toBool()) {
        return;
    }
    aEdit->setProperty("usable", usable);
    // The palette starts from the parent's, so a field that becomes usable again loses any tint it
    // had. An unusable field gets its base colour moved 35 % of the way toward the warning tint.
    QPalette palette =
        aEdit->parentWidget() != nullptr ? aEdit->parentWidget()->palette() : QPalette();
    if (!usable) {
        palette.setColor(QPalette::Base,
                         MixColour(palette.color(QPalette::Base), WarningTint, 0.35));
    }
    aEdit->setPalette(palette);
}

// Wraps aLayout in a new plain widget owned by aParent, with the given margins, so a layout can be
// placed, sized, enabled and hidden like a widget. The widget takes over the layout.
QWidget* MarginBox(QWidget* aParent, QLayout* aLayout, int aLeft, int aTop, int aRight, int aBottom)
{
    auto* box = new QWidget(aParent);
    aLayout->setContentsMargins(aLeft, aTop, aRight, aBottom);
    box->setLayout(aLayout);
    return box;
}

} // namespace

// The link between a panel and the thread that works for it, shared by both. The thread reaches
// the panel only through queued calls, and only while the panel is attached: once it has
// detached (it is being destroyed), nothing more is posted.
class TWorkChannel : public std::enable_shared_from_this<TWorkChannel>
{
public:
    // aPanel must stay valid until Detach has returned; the panel's destructor detaches before the
    // panel goes.
    explicit TWorkChannel(TQueryFrame1* aPanel)
        : fPanel(aPanel)
    {
    }

    // Worker side: runs aCall on the UI thread, unless the panel has detached.
    void Post(std::function<void(TQueryFrame1&)> aCall)
    {
        // The lock covers both the check and the queuing, so a Detach cannot fall between them:
        // once Detach has returned, no new call is queued.
        std::lock_guard lock(fMutex);
        if (fPanel == nullptr) {
            return;
        }
        // The panel is also the context object of the queued call, so Qt drops the call if the
        // panel is destroyed before it runs.
        TQueryFrame1* panel = fPanel;
        QMetaObject::invokeMethod(
            panel, [panel, call = std::move(aCall)] { call(*panel); }, Qt::QueuedConnection);
    }

    // Worker side: a progress report. Reports that come faster than the UI shows them replace
    // each other, so the UI's queue never fills with stale ones.
    void Progress(const TProgress& aProgress)
    {
        // The newest report is stored even after a detach. fProgressPosted keeps at most one
        // TakeProgress call in the queue: reports 1, 2 and 3 arriving before the UI thread gets
        // round to it cause one queued call, and that call shows report 3.
        std::lock_guard lock(fMutex);
        fProgress = aProgress;
        if (fPanel == nullptr || fProgressPosted) {
            return;
        }
        fProgressPosted = true;
        TQueryFrame1* panel = fPanel;
        // self keeps the channel alive until the queued call has run, even when the panel has
        // dropped its own pointer to it meanwhile.
        QMetaObject::invokeMethod(
            panel, [panel, self = shared_from_this()] { panel->TakeProgress(); },
            Qt::QueuedConnection);
    }

    // Worker side: the engine that Cancel stops; nullptr when none runs.
    void Watch(TKVQuery* aQuery)
    {
        // Called with the engine just before it starts and with nullptr once it has returned. A
        // Cancel that came before the engine was registered is replayed here, so Stop pressed
        // while the databases are still being checked still stops the search.
        std::lock_guard lock(fMutex);
        fQuery = aQuery;
        if (fQuery != nullptr && fCancelled) {
            fQuery->Cancel();
        }
    }

    bool Cancelled()
    {
        // Read by the copy work between hits to end early.
        std::lock_guard lock(fMutex);
        return fCancelled;
    }

    // UI side.
    TProgress TakeProgress()
    {
        // Clearing the flag under the lock lets the next report queue a new call.
        std::lock_guard lock(fMutex);
        fProgressPosted = false;
        return fProgress;
    }

    void Cancel()
    {
        // The request is kept for a later Watch and forwarded at once to an engine already
        // running. Both run under the same lock, so fQuery cannot be cleared between the check and
        // the call.
        std::lock_guard lock(fMutex);
        fCancelled = true;
        if (fQuery != nullptr) {
            fQuery->Cancel();
        }
    }

    void Detach()
    {
        // From here on Post and Progress queue nothing; a call queued before stays in the queue.
        std::lock_guard lock(fMutex);
        fPanel = nullptr;
    }

private:
    // Guards every field below; the UI thread and the worker both take it.
    std::mutex fMutex;
    // Null once Detach has run.
    TQueryFrame1* fPanel;
    // The newest report; read and reset only by TakeProgress.
    TProgress fProgress;
    bool fProgressPosted = false;
    bool fCancelled = false;
    // Points into the worker's stack frame; valid only between Watch(&query) and Watch(nullptr).
    TKVQuery* fQuery = nullptr;
};

// Keeps only URLs that name local files, in drop order; remote URLs and payloads without URLs give
// an empty list, which the drop handlers read as no files.
QStringList DroppedFileNames(const QMimeData* aData)
{
    QStringList names;
    if (aData == nullptr || !aData->hasUrls()) {
        return names;
    }
    for (const QUrl& url : aData->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
            names.append(url.toLocalFile());
        }
    }
    return names;
}

// Empty when aFileName can be searched, otherwise one sentence naming the file and the reason. The
// checks run in order: folder, stream, record format, text encoding; an exception thrown while
// opening becomes the reason as it stands.
std::string DatabaseProblem(const std::string& aFileName)
{
    std::error_code error;
    // The error_code overload returns false for a missing or unreadable path instead of throwing,
    // leaving the later checks to report it.
    if (std::filesystem::is_directory(aFileName, error)) {
        return aFileName + ": a folder, not a sequence file";
    }
    try {
        // A stream is refused before OpenSequenceFile is called on it.
        if (IsStreamFile(aFileName)) {
            return aFileName + ": not a regular file; a database needs an index beside it";
        }
        const TOpenedText text = OpenSequenceFile(aFileName);
        if (text.Type != "FASTA" && text.Type != "FASTQ") {
            return "no FASTA or FASTQ records in " + aFileName;
        }
        if (text.Encoding == TTextEncoding::UTF16BE || text.Encoding == TTextEncoding::UTF16LE) {
            return aFileName + ": UTF-16 text cannot be indexed; save it as UTF-8";
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The second tooltip line of a usable database: the format, then the compression if any, such as
// "FASTQ, gzip-compressed". Any failure gives an empty note, and AddDatabase then shows the file
// name alone.
QString DatabaseNote(const std::string& aFileName)
{
    try {
        const TOpenedText text = OpenSequenceFile(aFileName);
        QString note = QString::fromStdString(text.Type);
        if (text.Text->Compression() == TCompression::Gzip) {
            note += QStringLiteral(", gzip-compressed");
        } else if (text.Text->Compression() == TCompression::Bgzf) {
            note += QStringLiteral(", BGZF-compressed");
        }
        return note;
    } catch (const std::exception&) {
        return {};
    }
}

// Lists records (name, length, byte position) for the record chooser, reading one record past
// aLimit to learn whether there are more. aComplete is true only when the file was read to its end
// within the limit. With aLimit 1000 and a file of 5000 records the loop stops at 1001 entries,
// aComplete becomes false and the list is cut back to 1000.
std::vector<TQueryRecordInfo>
ListQueryRecords(const std::string& aFileName, std::size_t aLimit, bool& aComplete)
{
    aComplete = false;
    std::vector<TQueryRecordInfo> records;
    // A pipe would be used up by reading it here; a missing file would show a message.
    if (!FileExists(aFileName) || IsStreamFile(aFileName)) {
        return records;
    }
    try {
        TSequentialSequenceFileReader reader(aFileName);
        if (reader.mySequenceType != "FASTA" && reader.mySequenceType != "FASTQ") {
            return records;
        }
        int64_t position = 0;
        // The <= lets the loop gather aLimit + 1 records; the extra one proves the list
        // incomplete.
        while (records.size() <= aLimit) {
            TSimpleSequenceSample sample;
            // ReadSample returns where the next record starts, negative at the end; the last
            // record may come with a negative value and still carry data, so it is kept before the
            // loop stops.
            const int64_t next = reader.ReadSample(sample);
            if (next < 0 && sample.Name.empty() && sample.SSSeq.empty()) {
                break;
            }
            // Each record's position is where its read began: 0 for the first, then the value
            // returned while reading the one before.
            records.push_back({sample.Name, static_cast<int64_t>(sample.SSSeq.size()), position});
            if (next < 0) {
                break;
            }
            position = next;
        }
    } catch (const std::exception&) {
        // A damaged file lists what could be read; the search names the damage.
        return records;
    }
    // Reached only after a read without exception; on a damaged file aComplete stays false, so the
    // chooser offers no choice.
    aComplete = records.size() <= aLimit;
    if (!aComplete) {
        records.resize(aLimit);
    }
    return records;
}

// Equality that ignores case only for the ASCII letters A to Z; every other character must match
// exactly, and names of different length never match. "Reads.FQ" and "reads.fq" are equal,
// "Reads.FQ" and "reads.fq " are not. AddDatabase uses it to keep a file out of the list twice.
bool SameFileName(const QString& aName1, const QString& aName2)
{
    if (aName1.size() != aName2.size()) {
        return false;
    }
    auto fold = [](QChar c) {
        return c >= QLatin1Char('A') && c <= QLatin1Char('Z') ? QChar(c.unicode() + 32) : c;
    };
    for (qsizetype i = 0; i < aName1.size(); ++i) {
        if (fold(aName1[i]) != fold(aName2[i])) {
            return false;
        }
    }
    return true;
}

namespace {

// A drag that carries files is accepted as a link; any other is left to the widget.
bool AcceptFileDrag(QDropEvent* aEvent)
{
    // Returning false leaves the event to the base class of the calling widget.
    if (DroppedFileNames(aEvent->mimeData()).isEmpty()) {
        return false;
    }
    // Link is taken when the source allows it, else Copy; Move is never chosen, so the source is
    // not told to remove its file.
    aEvent->setDropAction((aEvent->possibleActions() & Qt::LinkAction) ? Qt::LinkAction
                                                                       : Qt::CopyAction);
    aEvent->accept();
    return true;
}

} // namespace

TQueryEdit::TQueryEdit(QWidget* aParent)
    : QLineEdit(aParent)
{
    // Needed for the drag handlers below to be called at all.
    setAcceptDrops(true);
}

// Enter and move must both accept a file drag, or the drop is refused as soon as the cursor moves.
void TQueryEdit::dragEnterEvent(QDragEnterEvent* aEvent)
{
    if (!AcceptFileDrag(aEvent)) {
        QLineEdit::dragEnterEvent(aEvent);
    }
}

void TQueryEdit::dragMoveEvent(QDragMoveEvent* aEvent)
{
    if (!AcceptFileDrag(aEvent)) {
        QLineEdit::dragMoveEvent(aEvent);
    }
}

void TQueryEdit::dropEvent(QDropEvent* aEvent)
{
    // Only files change the query field; dropped text is refused.
    const QStringList names = DroppedFileNames(aEvent->mimeData());
    if (names.isEmpty()) {
        aEvent->ignore();
        return;
    }
    // Sets the drop action again on the final event before the names are reported.
    AcceptFileDrag(aEvent);
    emit FilesDropped(names);
}

TDatabaseListBox::TDatabaseListBox(QWidget* aParent)
    : QListWidget(aParent)
{
    // The drop indicator still shows for drags that QListWidget handles itself.
    setAcceptDrops(true);
    setDropIndicatorShown(true);
}

void TDatabaseListBox::dragEnterEvent(QDragEnterEvent* aEvent)
{
    if (!AcceptFileDrag(aEvent)) {
        QListWidget::dragEnterEvent(aEvent);
    }
}

void TDatabaseListBox::dragMoveEvent(QDragMoveEvent* aEvent)
{
    if (!AcceptFileDrag(aEvent)) {
        QListWidget::dragMoveEvent(aEvent);
    }
}

void TDatabaseListBox::dropEvent(QDropEvent* aEvent)
{
    const QStringList names = DroppedFileNames(aEvent->mimeData());
    if (names.isEmpty()) {
        // Unlike the query field, a drop without files is left to QListWidget's own handling.
        QListWidget::dropEvent(aEvent);
        return;
    }
    AcceptFileDrag(aEvent);
    emit FilesDropped(names);
}

void TDatabaseListBox::keyPressEvent(QKeyEvent* aEvent)
{
    // The key is reported first and then handled by the list as usual, so arrow keys and selection
    // still work.
    emit KeyDown(aEvent->key());
    QListWidget::keyPressEvent(aEvent);
}

TQueryFrame1::TQueryFrame1(QWidget* aParent)
    : QWidget(aParent)
{
    // The starting size from which the splitter sizes below are worked out: 492 high.
    resize(795, 492);
    auto* frameLayout = new QVBoxLayout(this);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    // The query row.
    auto* queryRow = new QVBoxLayout;
    queryRow->setSpacing(2);
    // Fixed at 56 high: the label and one edit line, with a top margin of 5.
    Layout1 = MarginBox(this, queryRow, 5, 5, 5, 0);
    Layout1->setObjectName(QStringLiteral("Layout1"));
    Layout1->setFixedHeight(56);
    Label2 = new QLabel(QStringLiteral("Query sequence"), Layout1);
    Label2->setObjectName(QStringLiteral("Label2"));
    auto* queryLine = new QHBoxLayout;
    queryLine->setSpacing(4);
    FileOpenButton = new QPushButton(QStringLiteral("..."), Layout1);
    FileOpenButton->setObjectName(QStringLiteral("FileOpenButton"));
    FileOpenButton->setFixedWidth(33);
    FileOpenButton->setToolTip(QStringLiteral("Choose the query sequence file"));
    QuerySequenceEdit = new TQueryEdit(Layout1);
    QuerySequenceEdit->setObjectName(QStringLiteral("QuerySequenceEdit"));
    QuerySequenceEdit->setPlaceholderText(
        QStringLiteral("FASTA file of the query, or drop one here"));
    // Hidden until UpdateQueryRecords finds records in the query file; it grows with its captions
    // up to 360 wide.
    QueryRecordBox = new QComboBox(Layout1);
    QueryRecordBox->setObjectName(QStringLiteral("QueryRecordBox"));
    QueryRecordBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    QueryRecordBox->setMaximumWidth(360);
    QueryRecordBox->hide();
    queryLine->addWidget(FileOpenButton);
    queryLine->addWidget(QuerySequenceEdit, 1);
    queryLine->addWidget(QueryRecordBox);
    queryRow->addWidget(Label2);
    queryRow->addLayout(queryLine);

    // The inputs above a splitter, the hits below it: the user gives the hits the room.
    auto* inputLayout = new QVBoxLayout;
    inputLayout->setSpacing(0);
    auto* inputs = MarginBox(this, inputLayout, 0, 0, 0, 0);
    inputs->setObjectName(QStringLiteral("Inputs"));
    inputLayout->addWidget(Layout1);

    // The database row.
    auto* databaseRow = new QVBoxLayout;
    databaseRow->setSpacing(2);
    // The database row grows with the splitter but never below 64 high.
    Layout5 = MarginBox(this, databaseRow, 5, 5, 5, 0);
    Layout5->setObjectName(QStringLiteral("Layout5"));
    Layout5->setMinimumHeight(64);
    Label4 = new QLabel(QStringLiteral("Sequence file(s) / Raw read database(s)"), Layout5);
    Label4->setObjectName(QStringLiteral("Label4"));
    auto* databaseLine = new QHBoxLayout;
    databaseLine->setSpacing(4);
    SpeedButton1 = new QToolButton(Layout5);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setText(QStringLiteral("Add ..."));
    SpeedButton1->setIcon(DatabaseIcon());
    SpeedButton1->setIconSize(QSize(32, 32));
    SpeedButton1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    SpeedButton1->setFixedWidth(64);
    SpeedButton1->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    SpeedButton1->setToolTip(QStringLiteral("Add sequence files or read databases"));
    SequenceDatabasesListBox = new TDatabaseListBox(Layout5);
    SequenceDatabasesListBox->setObjectName(QStringLiteral("SequenceDatabasesListBox"));
    SequenceDatabasesListBox->setAlternatingRowColors(true);
    // Several entries can be selected, so Delete removes them all at once.
    SequenceDatabasesListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SequenceDatabasesListBox->setToolTip(
        QStringLiteral("Drop files here; Delete removes the selected entries"));
    databaseLine->addWidget(SpeedButton1);
    databaseLine->addWidget(SequenceDatabasesListBox, 1);
    databaseRow->addWidget(Label4);
    databaseRow->addLayout(databaseLine, 1);
    inputLayout->addWidget(Layout5, 1);

    // The hit list.
    auto* resultRow = new QVBoxLayout;
    auto* resultBox = MarginBox(this, resultRow, 5, 5, 5, 0);
    // The model belongs to the panel and is shown by QueryResultListBox; the filter bar and the
    // overview both act on it.
    QueryResultModel = new THitListModel(this);
    QueryResultListBox = new THitListView(resultBox);
    QueryResultListBox->setObjectName(QStringLiteral("QueryResultListBox"));
    QueryResultListBox->SetHitModel(QueryResultModel);

    auto* barLayout = new QHBoxLayout;
    HitBar = MarginBox(resultBox, barLayout, 0, 0, 0, 3);
    HitBar->setObjectName(QStringLiteral("HitBar"));
    barLayout->setSpacing(6);
    // The order of these items is the order of THitOrder, since ApplyHitView casts the index.
    SortBox = new QComboBox(HitBar);
    SortBox->setObjectName(QStringLiteral("SortBox"));
    SortBox->addItems({QStringLiteral("Matches"), QStringLiteral("Identity"),
                       QStringLiteral("Position on the query"), QStringLiteral("Read name"),
                       QStringLiteral("Database")});
    SortBox->setToolTip(QStringLiteral("Order of the hits"));
    // Filters the hits already found; an empty field means no identity limit.
    FilterMinIdentity = new QLineEdit(HitBar);
    FilterMinIdentity->setObjectName(QStringLiteral("FilterMinIdentity"));
    FilterMinIdentity->setPlaceholderText(QStringLiteral("min. %"));
    FilterMinIdentity->setFixedWidth(60);
    {
        // At most 3 decimals from 0 to 100 in the user's notation; group separators are refused,
        // so a thousands separator cannot be typed.
        auto* validator = new QDoubleValidator(0, 100, 3, FilterMinIdentity);
        validator->setNotation(QDoubleValidator::StandardNotation);
        QLocale locale;
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
        validator->setLocale(locale);
        FilterMinIdentity->setValidator(validator);
    }
    FilterMinIdentity->setToolTip(
        QStringLiteral("Show only hits with at least this identity (0 to 100 %)"));
    // The item index goes straight into THitFilter::Strand: 0 both, 1 forward, 2 reverse.
    StrandBox = new QComboBox(HitBar);
    StrandBox->setObjectName(QStringLiteral("StrandBox"));
    StrandBox->addItems({QStringLiteral("Both strands"), QStringLiteral("Forward F-\u25BA"),
                         QStringLiteral("Reverse R\u25C4-")});
    DatabaseBox = new QComboBox(HitBar);
    DatabaseBox->setObjectName(QStringLiteral("DatabaseBox"));
    // This first item has no data, so it filters on an empty database name; FillHitList refills
    // the list after each search.
    DatabaseBox->addItem(QStringLiteral("All databases"));
    DatabaseBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    DatabaseBox->setMaximumWidth(220);
    FilterName = new QLineEdit(HitBar);
    FilterName->setObjectName(QStringLiteral("FilterName"));
    FilterName->setPlaceholderText(QStringLiteral("Read name contains"));
    FilterName->setClearButtonEnabled(true);
    HitCountLabel = new QLabel(HitBar);
    HitCountLabel->setObjectName(QStringLiteral("HitCountLabel"));
    auto* sortLabel = new QLabel(QStringLiteral("Sort by"), HitBar);
    sortLabel->setBuddy(SortBox);
    barLayout->addWidget(sortLabel);
    barLayout->addWidget(SortBox);
    barLayout->addSpacing(8);
    barLayout->addWidget(new QLabel(QStringLiteral("Show"), HitBar));
    barLayout->addWidget(FilterMinIdentity);
    barLayout->addWidget(StrandBox);
    barLayout->addWidget(DatabaseBox);
    barLayout->addWidget(FilterName, 1);
    barLayout->addWidget(HitCountLabel);
    // Enabled by FillHitList once there are hits.
    HitBar->setEnabled(false);
    resultRow->addWidget(HitBar);
    // Where the hits fall on the query: a click selects a hit, a dragged stretch filters.
    QueryOverview = new THitOverview(resultBox);
    QueryOverview->setObjectName(QStringLiteral("QueryOverview"));
    QueryOverview->SetList(QueryResultListBox);
    connect(QueryOverview, &THitOverview::RangeChanged, this,
            [this] { RunHandler(this, [this] { ApplyHitView(); }); });
    resultRow->addWidget(QueryOverview);
    resultRow->addWidget(QueryResultListBox);

    Splitter = new QSplitter(Qt::Vertical, this);
    Splitter->setObjectName(QStringLiteral("Splitter"));
    // Neither part can be squeezed away entirely.
    Splitter->setChildrenCollapsible(false);
    Splitter->addWidget(inputs);
    Splitter->addWidget(resultBox);
    // A growing window gives all its extra height to the hits.
    Splitter->setStretchFactor(0, 0);
    Splitter->setStretchFactor(1, 1);
    // The database row starts 137 high; later tabs take the split last chosen.
    Splitter->setSizes({56 + 137, 492 - 56 - 137 - 77});
    // A state saved when a splitter was moved overrides the computed sizes.
    if (const QByteArray state = SavedSplitterState(); !state.isEmpty()) {
        Splitter->restoreState(state);
    }
    frameLayout->addWidget(Splitter, 1);

    // The bottom panel: thresholds, Query, progress, Export.
    auto* panelLayout = new QHBoxLayout;
    panelLayout->setSpacing(8);
    Panel1 = MarginBox(this, panelLayout, 5, 5, 5, 5);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    // Fixed at 77, the height kept free for it in the splitter sizes above.
    Panel1->setFixedHeight(77);

    auto* thresholdLayout = new QHBoxLayout;
    thresholdLayout->setContentsMargins(0, 0, 0, 0);
    Layout3 = new QWidget(Panel1);
    Layout3->setObjectName(QStringLiteral("Layout3"));
    Layout3->setLayout(thresholdLayout);
    // Fixed width, so the Query button does not shift when the field texts change.
    Layout3->setFixedWidth(350);
    Image1 = new TSymbolBox(Layout3);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(64, 64);
    auto* fields = new QGridLayout;
    fields->setVerticalSpacing(4);
    Label1 = new QLabel(QStringLiteral("Min. no. of matches"), Layout3);
    Label1->setObjectName(QStringLiteral("Label1"));
    // Starts with the search settings' default; a saved threshold below replaces it.
    EditMinMatchCount = new QLineEdit(QString::number(TSearchSettings().MinMatches), Layout3);
    EditMinMatchCount->setObjectName(QStringLiteral("EditMinMatchCount"));
    Label3 = new QLabel(QStringLiteral("Min. % identity"), Layout3);
    Label3->setObjectName(QStringLiteral("Label3"));
    EditMinIdentity = new QLineEdit(QString::number(TSearchSettings().MinIdentity), Layout3);
    EditMinIdentity->setObjectName(QStringLiteral("EditMinIdentity"));
    for (QLineEdit* edit : {EditMinMatchCount, EditMinIdentity}) {
        edit->setFixedWidth(70);
        edit->setAlignment(Qt::AlignRight);
        // Seeds the state MarkThreshold compares against: a new field counts as usable.
        edit->setProperty("usable", true);
    }
    // Typing cannot leave these ranges; a field left empty or out of range is marked and
    // stops the search before it starts.
    EditMinMatchCount->setValidator(
        new QIntValidator(1, std::numeric_limits<int>::max(), EditMinMatchCount));
    EditMinMatchCount->setToolTip(
        QStringLiteral("Hits need at least this many matching bases: a whole number from 1"));
    {
        // Same notation rules as the identity filter: 0 to 100 with at most 3 decimals, no group
        // separators.
        auto* validator = new QDoubleValidator(0, 100, 3, EditMinIdentity);
        validator->setNotation(QDoubleValidator::StandardNotation);
        QLocale locale;
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
        validator->setLocale(locale);
        EditMinIdentity->setValidator(validator);
        EditMinIdentity->setToolTip(
            QStringLiteral("Hits need at least this share of identical columns: a percentage "
                           "from 0 to 100 (decimal separator \"%1\")")
                .arg(locale.decimalPoint()));
    }
    // The thresholds of the last search, in the user's notation.
    if (const auto saved = SavedThresholds()) {
        EditMinMatchCount->setText(QString::number(saved->MinMatches));
        // setText leaves the field unmodified, so RefuseUnusableThreshold does not hold this text
        // to the validator. In a German locale 97.5 shows as "97,5", which LocaleNumberText reads
        // back.
        EditMinIdentity->setText(QLocale().toString(saved->MinIdentity, 'g', 6));
    }
    Label1->setBuddy(EditMinMatchCount);
    Label3->setBuddy(EditMinIdentity);
    fields->addWidget(Label1, 0, 0);
    fields->addWidget(EditMinMatchCount, 0, 1);
    fields->addWidget(Label3, 1, 0);
    fields->addWidget(EditMinIdentity, 1, 1);
    LocalCheckBox = new QCheckBox(QStringLiteral("local"), Layout3);
    LocalCheckBox->setObjectName(QStringLiteral("LocalCheckBox"));
    LocalCheckBox->setToolTip(
        QStringLiteral("Local alignment: only the best-matching part of a read counts"));
    fields->addWidget(LocalCheckBox, 1, 2);
    // SavedThresholds is read again here because the check box only now exists.
    if (const auto saved = SavedThresholds()) {
        LocalCheckBox->setChecked(saved->Local);
    }
    thresholdLayout->addWidget(Image1);
    thresholdLayout->addSpacing(6);
    thresholdLayout->addLayout(fields);
    thresholdLayout->addStretch();

    QueryButton = new QPushButton(QStringLiteral("Query"), Panel1);
    QueryButton->setObjectName(QStringLiteral("QueryButton"));
    QueryButton->setFixedWidth(160);
    QueryButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    auto* progressLayout = new QVBoxLayout;
    progressLayout->setSpacing(4);
    ProgressLabel = new QLabel(Panel1);
    ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
    ProgressLabel->setWordWrap(true);
    ProgressLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ProgressLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ProgressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Range 0 to 0 makes the bar a busy bar until a report carries a fraction.
    ProgressIndicator = new QProgressBar(Panel1);
    ProgressIndicator->setObjectName(QStringLiteral("ProgressIndicator"));
    ProgressIndicator->setTextVisible(false);
    ProgressIndicator->setFixedHeight(8);
    ProgressIndicator->setRange(0, 0);
    ProgressIndicator->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Hidden, not removed, when idle, so the progress line does not jump.
    QSizePolicy keepSpace = ProgressIndicator->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    ProgressIndicator->setSizePolicy(keepSpace);
    ProgressIndicator->hide();
    AlignedLabel = new QLabel(Panel1);
    AlignedLabel->setObjectName(QStringLiteral("AlignedLabel"));
    auto* barLine = new QHBoxLayout;
    barLine->setSpacing(6);
    barLine->addWidget(ProgressIndicator, 1);
    barLine->addWidget(AlignedLabel);
    progressLayout->addWidget(ProgressLabel, 1);
    progressLayout->addLayout(barLine);

    // Shown only while hits are selected.
    ExportCornerButton = new QPushButton(QStringLiteral("Export ..."), Panel1);
    ExportCornerButton->setObjectName(QStringLiteral("ExportCornerButton"));
    ExportCornerButton->setFixedWidth(160);
    ExportCornerButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // Keeps the button's room while hidden, like the progress bar.
    keepSpace = ExportCornerButton->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    ExportCornerButton->setSizePolicy(keepSpace);
    ExportCornerButton->hide();

    panelLayout->addWidget(Layout3);
    panelLayout->addWidget(QueryButton);
    panelLayout->addLayout(progressLayout, 1);
    panelLayout->addWidget(ExportCornerButton);
    frameLayout->addWidget(Panel1);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    // Qt's own dialog, whose name field and completer are child widgets that PrepareDialog and
    // ReturnFromDialog can reach.
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);

    connect(FileOpenButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { FileOpenButtonClick(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this,
            [this] { RunHandler(this, [this] { SpeedButton1Click(); }); });
    // While a search runs the Query button is its Stop button.
    connect(QueryButton, &QPushButton::clicked, this, [this] {
        RunHandler(this, [this] { Searching() ? StopButtonClick() : QueryButtonClick(); });
    });
    // Enter in the query field or a threshold field starts the search as well.
    for (QLineEdit* edit :
         {static_cast<QLineEdit*>(QuerySequenceEdit), EditMinMatchCount, EditMinIdentity}) {
        connect(edit, &QLineEdit::returnPressed, this, [this] {
            RunHandler(this, [this] {
                // The check makes Enter do nothing while an export or copy runs or a search is
                // stopping; during a running search QueryButtonClick returns at once, since work
                // is running.
                if (QueryButton->isEnabled()) {
                    QueryButtonClick();
                }
            });
        });
    }
    connect(ExportCornerButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { ExportCornerButtonClick(); }); });
    // Each move is saved, so the next new tab starts with this split.
    connect(Splitter, &QSplitter::splitterMoved, this,
            [this] { SaveSplitterState(Splitter->saveState()); });
    // The record chooser follows the query field once typing pauses.
    fRecordTimer = new QTimer(this);
    fRecordTimer->setSingleShot(true);
    // 250 ms after the last change: each keystroke restarts the single-shot timer, so the query
    // file is read once typing pauses.
    fRecordTimer->setInterval(250);
    connect(fRecordTimer, &QTimer::timeout, this,
            [this] { RunHandler(this, [this] { UpdateQueryRecords(); }); });
    connect(QuerySequenceEdit, &QLineEdit::textChanged, fRecordTimer, qOverload<>(&QTimer::start));
    // activated fires only on a user's choice, unlike currentIndexChanged, so the setCurrentIndex
    // in UpdateQueryRecords does not lead back here.
    connect(QueryRecordBox, &QComboBox::activated, this, [this](int aIndex) {
        RunHandler(this, [this, aIndex] { QueryRecordChosen(aIndex); });
    });
    // Ctrl+C in the hit list goes to CopySelectedHits, which keeps large copies off this thread.
    QueryResultListBox->installEventFilter(this);
    for (QLineEdit* edit : {EditMinMatchCount, EditMinIdentity}) {
        // Every change retints the field at once, before any search is started.
        connect(edit, &QLineEdit::textChanged, this, [edit] { MarkThreshold(edit); });
    }
    for (QComboBox* box : {SortBox, StrandBox, DatabaseBox}) {
        // Any change of order or filter rebuilds the view of the hits already found.
        connect(box, &QComboBox::currentIndexChanged, this,
                [this] { RunHandler(this, [this] { ApplyHitView(); }); });
    }
    for (QLineEdit* edit : {FilterMinIdentity, FilterName}) {
        connect(edit, &QLineEdit::textChanged, this,
                [this] { RunHandler(this, [this] { ApplyHitView(); }); });
    }

    // The keyboard path: Tab leads from the query through the databases and thresholds to Query
    // and the hits; shortcuts reach the buttons from anywhere in the tab.
    QWidget::setTabOrder(QuerySequenceEdit, QueryRecordBox);
    QWidget::setTabOrder(QueryRecordBox, SpeedButton1);
    QWidget::setTabOrder(SpeedButton1, SequenceDatabasesListBox);
    QWidget::setTabOrder(SequenceDatabasesListBox, EditMinMatchCount);
    QWidget::setTabOrder(EditMinMatchCount, EditMinIdentity);
    QWidget::setTabOrder(EditMinIdentity, QueryButton);
    QWidget::setTabOrder(QueryButton, QueryResultListBox);
    QWidget::setTabOrder(QueryResultListBox, ExportCornerButton);
    QWidget::setTabOrder(ExportCornerButton, FileOpenButton);
    // So the Add button takes part in the tab order set above.
    SpeedButton1->setFocusPolicy(Qt::StrongFocus);
    const auto shortcut = [this](const QKeySequence& aKeys, std::function<void()> aAction) {
        auto* key = new QShortcut(aKeys, this);
        // Active only while focus is inside this panel, so each tab's shortcuts act on its own
        // panel.
        key->setContext(Qt::WidgetWithChildrenShortcut);
        connect(key, &QShortcut::activated, this,
                [this, aAction] { RunHandler(this, [&aAction] { aAction(); }); });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
        if (FileOpenButton->isEnabled()) {
            FileOpenButtonClick();
        }
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_D), [this] {
        if (SpeedButton1->isEnabled()) {
            SpeedButton1Click();
        }
    });
    // Both the main Return key and the keypad Enter key.
    for (const QKeyCombination keys : {Qt::CTRL | Qt::Key_Return, Qt::CTRL | Qt::Key_Enter}) {
        shortcut(QKeySequence(keys), [this] {
            if (QueryButton->isEnabled()) {
                // click() goes through the button's connection, so during a search this stops it
                // rather than starting another.
                QueryButton->click();
            }
        });
    }
    // StopButtonClick itself does nothing unless a search runs.
    shortcut(QKeySequence(Qt::Key_Escape), [this] { StopButtonClick(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_E), [this] {
        // Ctrl+E needs a selection, like the visible Export button.
        if (ExportCornerButton->isEnabled() && !QueryResultListBox->SelectedRows().empty()) {
            ExportCornerButtonClick();
        }
    });
    // These tooltips replace the earlier ones, now naming the shortcuts.
    FileOpenButton->setToolTip(QStringLiteral("Choose the query sequence file (Ctrl+O)"));
    SpeedButton1->setToolTip(QStringLiteral("Add sequence files or read databases (Ctrl+D)"));
    QueryButton->setToolTip(QStringLiteral("Start the search (Ctrl+Enter); stop it (Esc)"));
    ExportCornerButton->setToolTip(QStringLiteral("Save the selected hits as FASTA (Ctrl+E)"));
    connect(SequenceDatabasesListBox, &TDatabaseListBox::KeyDown, this, [this](int aKey) {
        RunHandler(this, [this, aKey] { SequenceDatabasesListBoxKeyDown(aKey); });
    });
    connect(SequenceDatabasesListBox, &TDatabaseListBox::FilesDropped, this,
            [this](const QStringList& aNames) {
                RunHandler(this, [this, &aNames] { SequenceDatabasesListBoxDragDrop(aNames); });
            });
    connect(QuerySequenceEdit, &TQueryEdit::FilesDropped, this, [this](const QStringList& aNames) {
        RunHandler(this, [this, &aNames] { QuerySequenceEditDragDrop(aNames); });
    });
    // The Export button is there whenever hits are selected, by mouse or by keyboard.
    connect(
        QueryResultListBox->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { ExportCornerButton->setVisible(!QueryResultListBox->SelectedRows().empty()); });
    connect(QueryResultListBox, &THitListView::MouseUp, this,
            [this] { RunHandler(this, [this] { QueryResultListBoxMouseUp(); }); });
    connect(QueryResultListBox, &THitListView::KeyDown, this,
            [this](int aKey, Qt::KeyboardModifiers aShift) {
                // Key and modifiers are copied into the handler by value.
                RunHandler(this, [=, this] { QueryResultListBoxKeyDown(aKey, aShift); });
            });
    connect(QueryResultListBox, &THitListView::SearchButtonClicked, this, [this](int aRow) {
        RunHandler(this, [this, aRow] {
            // A copy: the receiver may start a search here that replaces this list.
            const TQueryEntry hit = QueryResultModel->myrecord(aRow);
            emit SearchRequested(hit);
        });
    });
}

TQueryFrame1::~TQueryFrame1()
{
    // Joinable means StartWork has started a thread that WorkEnded has not yet joined.
    if (fWorker.joinable()) {
        // The owner did not wait for the work to end: stop it and wait here. The thread posts
        // nothing more once detached, and a message it asks for meanwhile does not wait for
        // this (blocked) UI thread.
        fChannel->Detach();
        fChannel->Cancel();
        // Kept alive until the join below has returned.
        TAbandonWorkerMessages abandon;
        fWorker.join();
    }
}

void TQueryFrame1::ShowProgress(const QObject* /*Sender*/,
                                const QString& aShowParameter,
                                double aFraction)
{
    // aFraction 0.4375 sets 437 of 1000 on the bar; fractions above 1 are held at 1000. A negative
    // fraction makes the bar busy, and the range is changed only when it is not busy already.
    ProgressLabel->setText(aShowParameter);
    // The index builder reports how far it has read; other work shows as busy.
    if (aFraction >= 0) {
        ProgressIndicator->setRange(0, 1000);
        ProgressIndicator->setValue(static_cast<int>(std::min(aFraction, 1.0) * 1000));
    } else if (ProgressIndicator->maximum() != 0) {
        ProgressIndicator->setRange(0, 0);
    }
}

void TQueryFrame1::TakeProgress()
{
    // Called from the queued call of TWorkChannel::Progress. fChannel is null once WorkEnded has
    // reset it; a report arriving after that is ignored.
    if (fChannel) {
        const TProgress progress = fChannel->TakeProgress();
        RunHandler(this, [&] { ShowProgressReport(progress); });
    }
}

void TQueryFrame1::ShowProgressReport(const TProgress& aProgress)
{
    const QString text = QString::fromStdString(aProgress.Text);
    // While aligning with a known candidate count the bar shows aligned / candidates: 250 of 1000
    // gives 0.25, 250 on the bar, and "aligned 250 of 1,000 candidates" in an English locale.
    if (aProgress.Stage == TProgressStage::Aligning && aProgress.Candidates > 0) {
        // Aligned is capped at Candidates, so neither the bar nor the label goes past all.
        const uint64_t aligned = std::min(aProgress.Aligned, aProgress.Candidates);
        ShowProgress(this, text,
                     static_cast<double>(aligned) / static_cast<double>(aProgress.Candidates));
        const QLocale locale;
        AlignedLabel->setText(
            QStringLiteral("aligned %1 of %2 candidates")
                .arg(locale.toString(static_cast<qulonglong>(aligned)),
                     locale.toString(static_cast<qulonglong>(aProgress.Candidates))));
        return;
    }
    ShowProgress(this, text, aProgress.Fraction);
    // While aligning without a candidate count yet, the last aligned text stays.
    if (aProgress.Stage != TProgressStage::Aligning) {
        AlignedLabel->clear();
    }
}

void TQueryFrame1::FileOpenButtonClick()
{
    OpenDialog1->setWindowTitle(QStringLiteral("Choose query sequence"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setNameFilters({AllFilesFilter, FastaFilesFilter});
    // FASTA is preselected, but "All files" stays offered.
    OpenDialog1->selectNameFilter(FastaFilesFilter);
    OpenDialogIn(OpenDialog1, TDialogFolder::Query);
    PrepareDialog(OpenDialog1);
    const bool accepted = OpenDialog1->exec() == QDialog::Accepted;
    // Runs before the result is read, so the dialog's completer and focus are cleared whatever the
    // user chose.
    ReturnFromDialog(QuerySequenceEdit);
    if (accepted && !OpenDialog1->selectedFiles().isEmpty()) {
        QuerySequenceEdit->setText(OpenDialog1->selectedFiles().constFirst());
        // The folder of the chosen file is remembered for the next query dialog.
        SaveDialogFolder(TDialogFolder::Query, OpenDialog1->selectedFiles().constFirst());
    }
}

void TQueryFrame1::OpenDialogIn(QFileDialog* aDialog, TDialogFolder aFolder)
{
    // A remembered folder that no longer exists counts as none.
    QString folder = SavedDialogFolder(aFolder);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        // Nothing remembered yet: the folder of the query file, where there is one.
        try {
            // ParseQueryField may throw for a malformed position prefix; then no folder is chosen
            // and the dialog keeps its own.
            const QFileInfo query(QString::fromStdString(
                ParseQueryField(QuerySequenceEdit->text().toStdString()).FileName));
            folder = query.exists() ? query.absolutePath() : QString();
        } catch (const std::exception&) {
            folder.clear();
        }
    }
    // The same folder again would only make the dialog read it anew.
    if (!folder.isEmpty() && QDir(folder) != aDialog->directory()) {
        aDialog->setDirectory(folder);
    }
}

void TQueryFrame1::PrepareDialog(QFileDialog* aDialog)
{
    // The name field completes inline rather than in a pop-up list: a list left open by Enter
    // would keep the keyboard after the dialog has gone.
    for (QLineEdit* edit : aDialog->findChildren<QLineEdit*>()) {
        if (edit->completer() != nullptr) {
            edit->completer()->setCompletionMode(QCompleter::InlineCompletion);
        }
    }
}

void TQueryFrame1::ReturnFromDialog(QWidget* aTarget)
{
    // A name typed into the dialog and confirmed with Enter can leave the completion list of
    // its name field open: it would keep the keyboard and swallow the next click.
    for (QDialog* dialog :
         {static_cast<QDialog*>(OpenDialog1), static_cast<QDialog*>(SaveDialog1)}) {
        for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
            if (completer->popup() != nullptr) {
                completer->popup()->hide();
            }
        }
        // The hidden dialog must not keep the application's focus either.
        if (dialog->focusWidget() != nullptr) {
            dialog->focusWidget()->clearFocus();
        }
    }
    // The main window is activated again, so the keyboard returns to it rather than staying with
    // the hidden dialog.
    if (QWidget* top = window(); top != nullptr && top->isVisible()) {
        QApplication::setActiveWindow(top);
        top->activateWindow();
    }
    aTarget->setFocus(Qt::OtherFocusReason);
}

void TQueryFrame1::SpeedButton1Click()
{
    OpenDialog1->setWindowTitle(QStringLiteral("Add a sequence file(s) or database(s)"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFiles);
    OpenDialog1->setNameFilters(
        {AllFilesFilter, FastaFilesFilter, FastqFilesFilter, CompressedFilesFilter});
    OpenDialog1->selectNameFilter(FastaFilesFilter);
    // The query chosen before is no database: nothing is preselected.
    OpenDialogIn(OpenDialog1, TDialogFolder::Databases);
    OpenDialog1->selectFile(QString());
    // The name field is found by its object name in Qt's own dialog; without it selectFile alone
    // has to do.
    if (auto* name = OpenDialog1->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        name->clear();
    }
    PrepareDialog(OpenDialog1);
    const bool accepted = OpenDialog1->exec() == QDialog::Accepted;
    ReturnFromDialog(SequenceDatabasesListBox);
    if (accepted) {
        // AddDatabase skips names already listed, so choosing a listed file again changes nothing.
        for (const QString& name : OpenDialog1->selectedFiles()) {
            AddDatabase(name);
        }
        if (!OpenDialog1->selectedFiles().isEmpty()) {
            // Only the folder of the first chosen file is remembered.
            SaveDialogFolder(TDialogFolder::Databases, OpenDialog1->selectedFiles().constFirst());
        }
    }
}

// Skips a name already listed (ASCII case ignored). Otherwise the new entry gets a tooltip of name
// and format note, or, when DatabaseProblem finds a reason, a warning icon, tinted text and that
// reason under DatabaseProblemRole. Such an entry stays in the list; the search checks every file
// again and leaves out the ones that fail.
void TQueryFrame1::AddDatabase(const QString& aFileName)
{
    for (int i = 0; i < SequenceDatabasesListBox->count(); ++i) {
        if (SameFileName(SequenceDatabasesListBox->item(i)->text(), aFileName)) {
            return;
        }
    }
    auto* item = new QListWidgetItem(aFileName);
    const std::string problem = DatabaseProblem(aFileName.toStdString());
    if (problem.empty()) {
        const QString note = DatabaseNote(aFileName.toStdString());
        item->setToolTip(note.isEmpty() ? aFileName : aFileName + QStringLiteral("\n") + note);
    } else {
        item->setData(DatabaseProblemRole, QString::fromStdString(problem));
        item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
        item->setToolTip(QString::fromStdString(problem) +
                         QStringLiteral("\nThis file is left out of the search."));
        // The text colour is moved 80 % toward the warning tint, stronger than the 35 % of a
        // threshold field's background.
        item->setForeground(MixColour(palette().color(QPalette::Text), WarningTint, 0.8));
    }
    SequenceDatabasesListBox->addItem(item);
}

QString TQueryFrame1::DatabaseProblemAt(int aRow) const
{
    const QListWidgetItem* item = SequenceDatabasesListBox->item(aRow);
    // Empty for a row out of range and for a file without a problem.
    return item != nullptr ? item->data(DatabaseProblemRole).toString() : QString();
}

QStringList TQueryFrame1::Databases() const
{
    // All entries in list order, including those with a problem; the search sorts those out.
    QStringList names;
    for (int i = 0; i < SequenceDatabasesListBox->count(); ++i) {
        names.append(SequenceDatabasesListBox->item(i)->text());
    }
    return names;
}

void TQueryFrame1::SequenceDatabasesListBoxKeyDown(int aKey)
{
    if (aKey != Qt::Key_Backspace && aKey != Qt::Key_Delete) {
        return;
    }
    // From the last row to the first, so taking a row does not shift the rows still to be visited:
    // with rows 1 and 2 selected, 2 goes first, then 1.
    for (int i = SequenceDatabasesListBox->count() - 1; i >= 0; --i) {
        if (SequenceDatabasesListBox->item(i)->isSelected()) {
            // takeItem hands the item back to the caller, so it is deleted here.
            delete SequenceDatabasesListBox->takeItem(i);
        }
    }
}

void TQueryFrame1::SequenceDatabasesListBoxDragDrop(const QStringList& aFileNames)
{
    for (const QString& name : aFileNames) {
        AddDatabase(name);
    }
}

void TQueryFrame1::QuerySequenceEditDragDrop(const QStringList& aFileNames)
{
    // Only the first of several dropped files becomes the query.
    if (!aFileNames.isEmpty()) {
        QuerySequenceEdit->setText(aFileNames.constFirst());
    }
}

void TQueryFrame1::StopButtonClick()
{
    // Ignored when no search runs or the tab is closing, since RequestClose has already cancelled
    // and disabled the button.
    if (!Searching() || fClosing) {
        return;
    }
    fChannel->Cancel();
    // Stays disabled until SetWorking(false) in WorkEnded restores the button.
    QueryButton->setEnabled(false);
    QueryButton->setText(QStringLiteral("Stopping ..."));
}

bool TQueryFrame1::RefuseUnusableThreshold()
{
    for (QLineEdit* edit : {EditMinMatchCount, EditMinIdentity}) {
        // A text set by the program goes through the specified conversion; what the user typed
        // is held to the validator.
        if (edit->isModified() && !edit->hasAcceptableInput()) {
            MarkThreshold(edit);
            edit->setFocus(Qt::OtherFocusReason);
            edit->selectAll();
            // The field's tooltip, which names the accepted range, is shown just below the field.
            QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), edit->toolTip(), edit);
            return true;
        }
    }
    return false;
}

void TQueryFrame1::QueryButtonClick()
{
    // Only one work at a time per panel: a running search, export or copy makes this do nothing.
    if (Working()) {
        return;
    }
    if (RefuseUnusableThreshold()) {
        return;
    }
    // The selection is about to go with the old hits.
    ExportCornerButton->hide();

    // A text that does not convert raises the conversion error and ends the handler here.
    TSearchSettings settings;
    settings.MinMatches = static_cast<uint32_t>(StrToInt(EditMinMatchCount->text().toStdString()));
    // The identity goes through LocaleNumberText, so the text is read with the separator the user
    // typed.
    settings.MinIdentity = static_cast<float>(
        StrToFloat(LocaleNumberText(EditMinIdentity->text()), LocaleDecimalSeparator()));
    settings.Local = LocalCheckBox->isChecked();

    const std::string QuerySequenceFileName = QuerySequenceEdit->text().toStdString();
    // The old hits are cleared before the input checks, so a refused start also leaves an empty
    // list.
    QueryResultModel->Clear();
    HitBar->setEnabled(false);
    HitCountLabel->clear();

    // The field holds a file name, optionally preceded by "[position]" that picks the record
    // starting at or after that byte.
    const TQueryField field = ParseQueryField(QuerySequenceFileName);
    if (field.FileName.empty()) {
        ShowMessage("No query sequence specified!");
        return;
    }
    if (!FileExists(field.FileName)) {
        ShowMessage("Could not find file:\r\n" + field.FileName);
        return;
    }
    if (SequenceDatabasesListBox->count() == 0) {
        ShowMessage("No sequence database(s) specified!");
        return;
    }

    std::vector<std::string> databases;
    for (const QString& name : Databases()) {
        databases.push_back(name.toStdString());
    }
    // What the search starts with is remembered for the next tabs and the Recent menu.
    SaveThresholds({static_cast<int>(settings.MinMatches), settings.MinIdentity, settings.Local});
    AddRecentQuery(QuerySequenceEdit->text());
    for (auto name = databases.rbegin(); name != databases.rend(); ++name) {
        AddRecentDatabase(QString::fromStdString(*name));
    }
    const int64_t aFilePos = field.FilePosition;
    // Set before StartWork, so SetWorking keeps the Query button enabled as the Stop button.
    fSearching = true;
    AlignedLabel->clear();
    // Runs on the worker thread with copies of the field, the database names, the settings and the
    // position; it must not touch widgets and reaches the panel only through aChannel or the
    // completion it returns.
    StartWork(QStringLiteral("Stop"), [=](TWorkChannel& aChannel) -> TCompletion {
        TSimpleSequenceSample QuerySample;
        {
            // The reader lives only in this block, so the query file is closed before the search
            // starts.
            TRandomSequenceReader reader(field.FileName);
            reader.ReadSample(aFilePos, QuerySample);
        }
        // No sequence at that position: the completion shows the placeholder that names the
        // position.
        if (QuerySample.SSSeq.empty()) {
            return [aFilePos](TQueryFrame1& aPanel) {
                aPanel.FillHitList({}, false, aFilePos);
                aPanel.QueryResultListBox->setFocus();
            };
        }
        // A database that cannot be searched is left out and named; the others are searched.
        std::vector<std::string> leftOut;
        // Queued to the UI thread, where the signal can retitle the tab with the record name.
        aChannel.Post([name = QString::fromStdString(QuerySample.Name)](TQueryFrame1& aPanel) {
            emit aPanel.QueryNamed(name);
        });
        TKVQuery query;
        // The callback runs on the worker thread and only stores the report in the channel.
        query.OnProgress(
            [&aChannel](const void*, const TProgress& aProgress) { aChannel.Progress(aProgress); });
        for (const std::string& database : databases) {
            // Each file is checked again here, on the worker, as it is when the search starts, not
            // as it was when listed.
            std::string problem = DatabaseProblem(database);
            if (problem.empty()) {
                query.AddDatabase(database);
            } else {
                leftOut.push_back(std::move(problem));
            }
        }
        // When every database fails, the search ends with all reasons, one per line, as one error,
        // which the worker turns into a completion that rethrows it on the UI thread.
        if (leftOut.size() == databases.size()) {
            std::string message;
            for (const std::string& problem : leftOut) {
                message += (message.empty() ? "" : "\n") + problem;
            }
            throw std::runtime_error(message);
        }
        // Clears the engine from the channel on every way out, an exception from Start included,
        // so Cancel never reaches a destroyed query.
        struct TWatch
        {
            TWorkChannel& Channel;
            ~TWatch() { Channel.Watch(nullptr); }
        } watch{aChannel};
        aChannel.Watch(&query);
        // The result is held by a shared pointer, so the copyable completion can carry it without
        // copying the hits.
        auto result = std::make_shared<TQueryResult>(query.Start(QuerySample.SSSeq, settings));
        // A stopped search shows no partial hits, only the stopped note.
        if (query.Cancelled()) {
            return [](TQueryFrame1& aPanel) {
                aPanel.ProgressLabel->setText(QStringLiteral("Search stopped"));
            };
        }
        // leftOut is copied into the completion, and the names of the files left out are added
        // below the progress text.
        return [result, aFilePos, leftOut](TQueryFrame1& aPanel) {
            aPanel.FillHitList(std::move(*result), true, aFilePos);
            if (!leftOut.empty()) {
                QString note = aPanel.ProgressLabel->text() + QStringLiteral("\nNot searched: ");
                for (std::size_t i = 0; i < leftOut.size(); ++i) {
                    note += (i > 0 ? QStringLiteral("; ") : QString()) +
                            QString::fromStdString(leftOut[i]);
                }
                aPanel.ProgressLabel->setText(note);
            }
            aPanel.QueryResultListBox->setFocus();
        };
    });
}

void TQueryFrame1::FillHitList(TQueryResult&& aResult, bool aQueryRead, int64_t aFilePos)
{
    // Updates are off while the model is rebuilt and turned on again at the end.
    QueryResultListBox->setUpdatesEnabled(false);
    if (aResult.empty()) {
        // aQueryRead false means the query record itself could not be read; true with no hits
        // means nothing matched.
        QueryResultModel->SetPlaceholder(
            aQueryRead ? QStringLiteral("No matching results found")
                       : QStringLiteral("No results: Could not read any sequence data at file "
                                        "postion ") +
                             QString::number(aFilePos));
    } else {
        QueryResultModel->SetHits(std::move(aResult), LocaleDecimalSeparator());
    }
    // The database filter lists the databases of these hits.
    {
        // Blocks the box's signals, so clearing and refilling it does not rebuild the view for
        // each change; ApplyHitView runs once below.
        const QSignalBlocker block(DatabaseBox);
        DatabaseBox->clear();
        DatabaseBox->addItem(QStringLiteral("All databases"));
        for (const std::string& name : QueryResultModel->DatabaseNames()) {
            // Shows the last path component and keeps the full name as data: "/data/run1/reads.fq"
            // shows as "reads.fq" and filters on the full path.
            DatabaseBox->addItem(QString::fromStdString(name).section(QLatin1Char('/'), -1),
                                 QString::fromStdString(name));
        }
        // Shown only with at least two databases among the hits: "All databases" plus two entries
        // makes three items.
        DatabaseBox->setVisible(DatabaseBox->count() > 2);
    }
    HitBar->setEnabled(QueryResultModel->HitCount() > 0);
    ApplyHitView();
    // A new list starts scrolled to its left edge.
    QueryResultListBox->horizontalScrollBar()->setValue(0);
    QueryResultListBox->setUpdatesEnabled(true);
}

void TQueryFrame1::TakeSearchInputs(const TQueryFrame1& aOrigin)
{
    for (const QString& name : aOrigin.Databases()) {
        AddDatabase(name);
    }
    // setText leaves these fields unmodified, so RefuseUnusableThreshold does not check the copied
    // texts.
    EditMinMatchCount->setText(aOrigin.EditMinMatchCount->text());
    EditMinIdentity->setText(aOrigin.EditMinIdentity->text());
    LocalCheckBox->setChecked(aOrigin.LocalCheckBox->isChecked());
}

void TQueryFrame1::ApplyHitView()
{
    THitFilter filter;
    bool ok = false;
    // Read in the current locale: "95,5" in a German locale gives 95.5; empty or unreadable text
    // gives 0, no identity limit.
    const double identity = QLocale().toDouble(FilterMinIdentity->text(), &ok);
    filter.MinIdentity = ok ? identity : 0;
    filter.Strand = StrandBox->currentIndex();
    // Empty for "All databases", which has no data.
    filter.Database = DatabaseBox->currentData().toString().toStdString();
    filter.NameText = FilterName->text().toStdString();
    QueryResultListBox->setUpdatesEnabled(false);
    // The sort order is the index of SortBox, whose items follow the order of THitOrder.
    QueryResultModel->SetView(static_cast<THitOrder>(SortBox->currentIndex()), filter);
    QueryResultListBox->setUpdatesEnabled(true);
    // Hidden because the rows shown may have changed; a new selection shows it again.
    ExportCornerButton->hide();
    const int all = QueryResultModel->HitCount();
    // Rows shown against all hits, such as "12 of 40 hits"; empty when there are none.
    HitCountLabel->setText(
        all == 0 ? QString()
                 : QStringLiteral("%1 of %2 hits").arg(QueryResultModel->rowCount()).arg(all));
}

void TQueryFrame1::QueryResultListBoxMouseUp()
{
    ExportCornerButton->hide();
    // Shown again only when a selection remains after the click.
    if (!QueryResultListBox->SelectedRows().empty()) {
        ExportCornerButton->show();
    }
}

void TQueryFrame1::QueryResultListBoxKeyDown(int aKey, Qt::KeyboardModifiers aShift)
{
    // Ctrl+A selects every row shown, only when there is at least one.
    if (QueryResultModel->rowCount() > 0 && (aShift & Qt::ControlModifier) && aKey == Qt::Key_A) {
        QueryResultListBox->selectAll();
    }
}

void TQueryFrame1::ExportCornerButtonClick()
{
    // No export while other work runs, since only one worker thread exists per panel.
    if (Working()) {
        return;
    }
    SaveDialog1->setWindowTitle(QStringLiteral("Save sequences"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    SaveDialog1->setNameFilters({FastaFilesFilter});
    SaveDialog1->selectNameFilter(FastaFilesFilter);
    // An existing file is replaced without a question.
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);
    OpenDialogIn(SaveDialog1, TDialogFolder::Export);
    PrepareDialog(SaveDialog1);
    const bool accepted = SaveDialog1->exec() == QDialog::Accepted;
    ReturnFromDialog(QueryResultListBox);
    if (!accepted || SaveDialog1->selectedFiles().isEmpty()) {
        return;
    }
    // The folder is remembered before the export runs, whatever its outcome.
    SaveDialogFolder(TDialogFolder::Export, SaveDialog1->selectedFiles().constFirst());
    const std::string fileName = SaveDialog1->selectedFiles().constFirst().toStdString();
    // The selected hits are copied on the UI thread, so the worker owns its data while the list
    // may be refiltered or refilled.
    auto hits = std::make_shared<TQueryResult>();
    for (const int row : QueryResultListBox->SelectedRows()) {
        hits->push_back(QueryResultModel->myrecord(row));
    }
    const QString count = QString::number(hits->size());
    ProgressLabel->setText(QStringLiteral("Exporting %1 hit(s) ...").arg(count));
    StartWork(QStringLiteral("Exporting ..."), [hits, fileName, count](TWorkChannel&) {
        // The file is replaced only when it is complete, so a failed export leaves an earlier
        // file of that name as it was.
        try {
            ExportHits(*hits, fileName);
        } catch (const std::exception& e) {
            // The completion first sets the label and then rethrows the message on the UI thread,
            // inside the RunHandler of WorkEnded.
            return TCompletion([message = std::string(e.what())](TQueryFrame1& aPanel) {
                aPanel.ProgressLabel->setText(QStringLiteral("Export failed"));
                throw std::runtime_error(message);
            });
        }
        return TCompletion([count, fileName](TQueryFrame1& aPanel) {
            aPanel.ProgressLabel->setText(QStringLiteral("Exported %1 hit(s) to %2")
                                              .arg(count, QString::fromStdString(fileName)));
        });
    });
}

// Creates a fresh channel for this work, marks the panel busy and starts the worker thread. The
// thread runs aWork, turns any exception into a completion that rethrows its message on the UI
// thread, and queues WorkEnded with it as its last step. If the thread cannot be created, the
// channel and busy state are undone and the error goes on to the caller.
void TQueryFrame1::StartWork(const QString& aBusyText, TWork aWork)
{
    fChannel = std::make_shared<TWorkChannel>(this);
    SetWorking(true, aBusyText);
    try {
        // The thread holds its own reference to the channel, so the channel outlives the panel's
        // reset of fChannel and a detach.
        fWorker = std::thread([channel = fChannel, work = std::move(aWork)] {
            TCompletion completion;
            try {
                completion = work(*channel);
            } catch (const std::exception& e) {
                // The message goes to the window; the exception stays on this thread.
                completion = [message = std::string(e.what())](TQueryFrame1&) {
                    throw std::runtime_error(message);
                };
            } catch (...) {
                completion = [](TQueryFrame1&) { throw std::runtime_error("Unknown exception"); };
            }
            // Queued to the UI thread; it is dropped when the panel has detached, as the
            // destructor then joins the thread itself.
            channel->Post([completion](TQueryFrame1& aPanel) { aPanel.WorkEnded(completion); });
        });
    } catch (...) {
        fChannel.reset();
        SetWorking(false);
        throw;
    }
}

void TQueryFrame1::WorkEnded(const TCompletion& aCompletion)
{
    // The join returns quickly, since queuing this call was the thread's last step.
    if (fWorker.joinable()) {
        fWorker.join();
    }
    // With the channel gone, a progress call still in the queue finds no channel and is ignored.
    fChannel.reset();
    fSearching = false;
    SetWorking(false);
    // A closing panel skips the completion, so no message or result appears for a tab being
    // closed.
    if (!fClosing && aCompletion) {
        RunHandler(this, [&] { aCompletion(*this); });
    }
    // Emitted in every case, so the owner learns the work has ended.
    emit WorkFinished();
}

void TQueryFrame1::RequestClose()
{
    // Without work there is nothing to wait for, and the caller can remove the tab at once.
    if (!Working()) {
        return;
    }
    fClosing = true;
    fChannel->Cancel();
    QueryButton->setEnabled(false);
    // The panel stays visible, greyed, with its progress line, until the work has ended.
    for (QWidget* part : {Layout1, Layout5, static_cast<QWidget*>(QueryResultListBox), Layout3,
                          static_cast<QWidget*>(ExportCornerButton)}) {
        part->setEnabled(false);
    }
}

void TQueryFrame1::SetWorking(bool aWorking, const QString& aBusyText)
{
    // While a search runs its Query button stops it; other work leaves it disabled.
    QueryButton->setEnabled(!aWorking || fSearching);
    QueryButton->setText(aWorking ? aBusyText : QStringLiteral("Query"));
    ExportCornerButton->setEnabled(!aWorking);
    // Back to a busy bar; a later report with a fraction sets a real range again.
    ProgressIndicator->setRange(0, 0);
    ProgressIndicator->setVisible(aWorking);
}

namespace {

// Appends aText with its CR LF line ends made LF, as the hit list shows it.
void AppendLines(std::string& aTarget, const std::string& aText)
{
    // "a\r\nb" becomes "a\nb"; a lone "\r" or "\n" is kept as it is.
    std::size_t from = 0;
    for (std::size_t at = aText.find("\r\n"); at != std::string::npos;
         at = aText.find("\r\n", from)) {
        aTarget.append(aText, from, at - from);
        aTarget += '\n';
        from = at + 2;
    }
    aTarget.append(aText, from, std::string::npos);
}

// At most this many records are listed in the chooser.
constexpr std::size_t MaxListedRecords = 1000;

// The caption of a chooser entry, such as "read7 · 1,500 bases · byte 0" in an English locale.
// Names longer than 40 characters are cut to 39 and an ellipsis, keeping the name part at 40.
QString RecordCaption(const TQueryRecordInfo& aRecord)
{
    const QLocale locale;
    QString name = QString::fromStdString(aRecord.Name);
    if (name.size() > 40) {
        name = name.left(39) + QChar(0x2026);
    }
    return QStringLiteral("%1 \u00B7 %2 bases \u00B7 byte %3")
        .arg(name, locale.toString(static_cast<qlonglong>(aRecord.Length)),
             locale.toString(static_cast<qlonglong>(aRecord.Position)));
}

} // namespace

void TQueryFrame1::UpdateQueryRecords()
{
    // Called directly by QueryRecordChosen too; stopping the timer avoids a second run once typing
    // pauses.
    fRecordTimer->stop();
    TQueryField field;
    try {
        field = ParseQueryField(QuerySequenceEdit->text().toStdString());
    } catch (const std::exception&) {
        // A prefix that is no number: the search says so when it starts.
        QueryRecordBox->hide();
        return;
    }
    const QString file = QString::fromStdString(field.FileName);
    // The file is read again only when its name changes; a new position within the same file
    // reuses the list.
    if (file != fRecordFile) {
        fRecordFile = file;
        fRecords = ListQueryRecords(field.FileName, MaxListedRecords, fRecordsComplete);
    }
    QueryRecordBox->clear();
    if (fRecords.empty()) {
        QueryRecordBox->hide();
        return;
    }
    // The record in use is the first at or after the position.
    std::size_t chosen = 0;
    // With records at bytes 0, 120 and 260 and a position of 130, the loop stops at index 2, the
    // record at 260.
    while (chosen < fRecords.size() && fRecords[chosen].Position < field.FilePosition) {
        ++chosen;
    }
    TQueryRecordInfo inUse;
    if (chosen < fRecords.size()) {
        inUse = fRecords[chosen];
    } else {
        // Beyond the records listed: read the one record the search would read.
        TSimpleSequenceSample sample;
        try {
            TRandomSequenceReader reader(field.FileName);
            reader.ReadSample(field.FilePosition, sample);
        } catch (const std::exception&) {
            sample = {};
        }
        inUse = {sample.Name, static_cast<int64_t>(sample.SSSeq.size()), field.FilePosition};
    }
    const QLocale locale;
    // The chooser is offered only for a complete list of at least two records; otherwise it shows
    // one disabled entry, the record in use.
    if (fRecordsComplete && fRecords.size() > 1) {
        for (const TQueryRecordInfo& record : fRecords) {
            QueryRecordBox->addItem(RecordCaption(record));
        }
        if (chosen < fRecords.size()) {
            QueryRecordBox->setCurrentIndex(static_cast<int>(chosen));
        } else {
            // The note is put first, so the entries no longer line up with fRecords;
            // QueryRecordChosen sees the count differ and ignores a choice.
            QueryRecordBox->insertItem(
                0, QStringLiteral("no record at or after byte %1")
                       .arg(locale.toString(static_cast<qlonglong>(field.FilePosition))));
            QueryRecordBox->setCurrentIndex(0);
        }
        QueryRecordBox->setEnabled(true);
        QueryRecordBox->setToolTip(
            QStringLiteral("The query record in use: %1\nThe file holds %2 records; choose the "
                           "one to search here.")
                .arg(QString::fromStdString(inUse.Name))
                .arg(fRecords.size()));
    } else {
        QueryRecordBox->addItem(
            inUse.Name.empty() && inUse.Length == 0
                ? QStringLiteral("no record at or after byte %1")
                      .arg(locale.toString(static_cast<qlonglong>(field.FilePosition)))
                : RecordCaption(inUse));
        QueryRecordBox->setEnabled(false);
        QueryRecordBox->setToolTip(
            fRecordsComplete
                ? QStringLiteral("The query record in use: %1")
                      .arg(QString::fromStdString(inUse.Name))
                : QStringLiteral("The query record in use: %1\nThe file holds more than %2 "
                                 "records: a \"[position]\" in front of the file name chooses "
                                 "another.")
                      .arg(QString::fromStdString(inUse.Name))
                      .arg(MaxListedRecords));
    }
    QueryRecordBox->show();
}

void TQueryFrame1::QueryRecordChosen(int aIndex)
{
    // Acts only when the entries line up one to one with fRecords, as they do for a complete list
    // without the leading note.
    if (!fRecordsComplete || aIndex < 0 || aIndex >= static_cast<int>(fRecords.size()) ||
        QueryRecordBox->count() != static_cast<int>(fRecords.size())) {
        return;
    }
    const TQueryRecordInfo& record = fRecords[static_cast<std::size_t>(aIndex)];
    const std::string file = fRecordFile.toStdString();
    // The first record is named by the plain file name, any later one with its position in front.
    QuerySequenceEdit->setText(QString::fromStdString(
        record.Position == 0 ? file : MakeQueryField(record.Position, file)));
    QuerySequenceEdit->setModified(true);
    // Refreshes at once instead of waiting for the timer that setText has started.
    UpdateQueryRecords();
}

bool TQueryFrame1::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    if (aWatched == QueryResultListBox && aEvent->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(aEvent)->matches(QKeySequence::Copy)) {
        RunHandler(this, [this] { CopySelectedHits(); });
        // Returning true consumes the key, so the list's own copy does not run as well.
        return true;
    }
    return QWidget::eventFilter(aWatched, aEvent);
}

void TQueryFrame1::CopySelectedHits()
{
    const std::vector<int> rows = QueryResultListBox->SelectedRows();
    if (rows.empty()) {
        return;
    }
    // The work grows with the three alignment lines of each hit, which show at most the read.
    std::size_t characters = 0;
    // A placeholder row carries no hit to measure.
    if (!QueryResultModel->IsPlaceholder()) {
        for (const int row : rows) {
            const TQueryEntry& hit = QueryResultModel->myrecord(row);
            // Each hit counts three times the length of its aligned read text: 2000 hits of 600
            // characters give 3,600,000.
            characters += 3 * hit.AlignedRecordText().Size();
        }
    }
    // Small copies, and any copy while other work runs, are made at once on the UI thread.
    if (characters <= LargeCopyCharacters || Working()) {
        QApplication::clipboard()->setText(QueryResultListBox->SelectedText());
        return;
    }
    // The model keeps its hits while the panel works (no search can start), so the work thread
    // reads them in place; the order and filter of the list may change meanwhile.
    auto hits = std::make_shared<std::vector<const TQueryEntry*>>();
    hits->reserve(rows.size());
    for (const int row : rows) {
        hits->push_back(&QueryResultModel->myrecord(row));
    }
    const QString count = QLocale().toString(static_cast<qulonglong>(rows.size()));
    ProgressLabel->setText(QStringLiteral("Copying %1 hits ...").arg(count));
    // The separator is read here on the UI thread and handed to the worker as a value.
    const char separator = LocaleDecimalSeparator();
    StartWork(QStringLiteral("Copying ..."), [hits, separator, count](TWorkChannel& aChannel) {
        // The text of THitListView::SelectedText: each hit as the list shows it, with "\n"
        // line breaks, one empty line between hits.
        std::string text;
        for (std::size_t i = 0; i < hits->size(); ++i) {
            // Checks for a stop every 1024 hits, at 0, 1024, 2048 and so on; an empty completion
            // ends the work with nothing copied.
            if (i % 1024 == 0 && aChannel.Cancelled()) {
                return TCompletion();
            }
            const TQueryEntry& hit = *(*hits)[i];
            if (i > 0) {
                text += "\n\n";
            }
            AppendLines(text, HitTitle(hit));
            text += '\n';
            AppendLines(text, HitDescription(hit, separator));
            text += '\n';
            AppendLines(text, GetFitString(hit));
        }
        // The text is converted on the worker, so the UI thread only has to put it on the
        // clipboard.
        auto shown = std::make_shared<QString>(QString::fromStdString(text));
        return TCompletion([shown, count](TQueryFrame1& aPanel) {
            QApplication::clipboard()->setText(*shown);
            aPanel.ProgressLabel->setText(QStringLiteral("Copied %1 hits").arg(count));
        });
    });
}
