#include "ui/QueryFrame.h"

#include "platform/KV_Platform.h"
#include "query/KV_DBQuery.h"
#include "query/KV_HitExport.h"
#include "query/KV_QueryInput.h"
#include "sequence/KV_FileHelper.h"
#include "sequence/KV_RandomFileReader.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_Icons.h"
#include "ui/KV_QtPlatform.h"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

namespace {

const QString AllFilesFilter = QStringLiteral("All files (*)");
const QString FastaFilesFilter = QStringLiteral("FASTA files (*.fas *.fasta *.fa *.txt)");
const QString FastqFilesFilter = QStringLiteral("FASTQ files (*.fastq)");

// The decimal separator of the user's locale, as the number conversions take it. A separator
// that is not one ASCII character is read as a point.
char LocaleDecimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    if (point.size() == 1 && point[0].unicode() > ' ' && point[0].unicode() < 0x7F) {
        return static_cast<char>(point[0].unicode());
    }
    return '.';
}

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
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const int side = std::min(width(), height());
        PaintProgramSymbol(painter,
                           QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
    }
};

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
    explicit TWorkChannel(TQueryFrame1* aPanel)
        : fPanel(aPanel)
    {
    }

    // Worker side: runs aCall on the UI thread, unless the panel has detached.
    void Post(std::function<void(TQueryFrame1&)> aCall)
    {
        std::lock_guard lock(fMutex);
        if (fPanel == nullptr) {
            return;
        }
        TQueryFrame1* panel = fPanel;
        QMetaObject::invokeMethod(
            panel, [panel, call = std::move(aCall)] { call(*panel); }, Qt::QueuedConnection);
    }

    // Worker side: a progress report. Reports that come faster than the UI shows them replace
    // each other, so the UI's queue never fills with stale ones.
    void Progress(const TProgress& aProgress)
    {
        std::lock_guard lock(fMutex);
        fProgress = aProgress;
        if (fPanel == nullptr || fProgressPosted) {
            return;
        }
        fProgressPosted = true;
        TQueryFrame1* panel = fPanel;
        QMetaObject::invokeMethod(
            panel, [panel, self = shared_from_this()] { panel->TakeProgress(); },
            Qt::QueuedConnection);
    }

    // Worker side: the engine that Cancel stops; nullptr when none runs.
    void Watch(TKVQuery* aQuery)
    {
        std::lock_guard lock(fMutex);
        fQuery = aQuery;
        if (fQuery != nullptr && fCancelled) {
            fQuery->Cancel();
        }
    }

    bool Cancelled()
    {
        std::lock_guard lock(fMutex);
        return fCancelled;
    }

    // UI side.
    TProgress TakeProgress()
    {
        std::lock_guard lock(fMutex);
        fProgressPosted = false;
        return fProgress;
    }

    void Cancel()
    {
        std::lock_guard lock(fMutex);
        fCancelled = true;
        if (fQuery != nullptr) {
            fQuery->Cancel();
        }
    }

    void Detach()
    {
        std::lock_guard lock(fMutex);
        fPanel = nullptr;
    }

private:
    std::mutex fMutex;
    TQueryFrame1* fPanel;
    TProgress fProgress;
    bool fProgressPosted = false;
    bool fCancelled = false;
    TKVQuery* fQuery = nullptr;
};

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
    if (DroppedFileNames(aEvent->mimeData()).isEmpty()) {
        return false;
    }
    aEvent->setDropAction((aEvent->possibleActions() & Qt::LinkAction) ? Qt::LinkAction
                                                                       : Qt::CopyAction);
    aEvent->accept();
    return true;
}

} // namespace

TQueryEdit::TQueryEdit(QWidget* aParent)
    : QLineEdit(aParent)
{
    setAcceptDrops(true);
}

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
    AcceptFileDrag(aEvent);
    emit FilesDropped(names);
}

TDatabaseListBox::TDatabaseListBox(QWidget* aParent)
    : QListWidget(aParent)
{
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
        QListWidget::dropEvent(aEvent);
        return;
    }
    AcceptFileDrag(aEvent);
    emit FilesDropped(names);
}

void TDatabaseListBox::keyPressEvent(QKeyEvent* aEvent)
{
    emit KeyDown(aEvent->key());
    QListWidget::keyPressEvent(aEvent);
}

TQueryFrame1::TQueryFrame1(QWidget* aParent)
    : QWidget(aParent)
{
    resize(795, 492);
    auto* frameLayout = new QVBoxLayout(this);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    // The query row.
    auto* queryRow = new QVBoxLayout;
    queryRow->setSpacing(2);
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
    queryLine->addWidget(FileOpenButton);
    queryLine->addWidget(QuerySequenceEdit, 1);
    queryRow->addWidget(Label2);
    queryRow->addLayout(queryLine);
    frameLayout->addWidget(Layout1);

    // The database row.
    auto* databaseRow = new QVBoxLayout;
    databaseRow->setSpacing(2);
    Layout5 = MarginBox(this, databaseRow, 5, 5, 5, 0);
    Layout5->setObjectName(QStringLiteral("Layout5"));
    Layout5->setFixedHeight(137);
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
    SequenceDatabasesListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SequenceDatabasesListBox->setToolTip(
        QStringLiteral("Drop files here; Delete removes the selected entries"));
    databaseLine->addWidget(SpeedButton1);
    databaseLine->addWidget(SequenceDatabasesListBox, 1);
    databaseRow->addWidget(Label4);
    databaseRow->addLayout(databaseLine, 1);
    frameLayout->addWidget(Layout5);

    // The hit list.
    auto* resultRow = new QVBoxLayout;
    auto* resultBox = MarginBox(this, resultRow, 5, 5, 5, 0);
    QueryResultModel = new THitListModel(this);
    QueryResultListBox = new THitListView(resultBox);
    QueryResultListBox->setObjectName(QStringLiteral("QueryResultListBox"));
    QueryResultListBox->SetHitModel(QueryResultModel);
    resultRow->addWidget(QueryResultListBox);
    frameLayout->addWidget(resultBox, 1);

    // The bottom panel: thresholds, Query, progress, Export.
    auto* panelLayout = new QHBoxLayout;
    panelLayout->setSpacing(8);
    Panel1 = MarginBox(this, panelLayout, 5, 5, 5, 5);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(77);

    auto* thresholdLayout = new QHBoxLayout;
    thresholdLayout->setContentsMargins(0, 0, 0, 0);
    Layout3 = new QWidget(Panel1);
    Layout3->setObjectName(QStringLiteral("Layout3"));
    Layout3->setLayout(thresholdLayout);
    Layout3->setFixedWidth(281);
    Image1 = new TSymbolBox(Layout3);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(64, 64);
    auto* fields = new QGridLayout;
    fields->setVerticalSpacing(4);
    Label1 = new QLabel(QStringLiteral("Min. no. of matches"), Layout3);
    Label1->setObjectName(QStringLiteral("Label1"));
    EditMinMatchCount = new QLineEdit(QString::number(TSearchSettings().MinMatches), Layout3);
    EditMinMatchCount->setObjectName(QStringLiteral("EditMinMatchCount"));
    Label3 = new QLabel(QStringLiteral("Min. % identity"), Layout3);
    Label3->setObjectName(QStringLiteral("Label3"));
    EditMinIdentity = new QLineEdit(QString::number(TSearchSettings().MinIdentity), Layout3);
    EditMinIdentity->setObjectName(QStringLiteral("EditMinIdentity"));
    for (QLineEdit* edit : {EditMinMatchCount, EditMinIdentity}) {
        edit->setFixedWidth(70);
        edit->setAlignment(Qt::AlignRight);
    }
    Label1->setBuddy(EditMinMatchCount);
    Label3->setBuddy(EditMinIdentity);
    fields->addWidget(Label1, 0, 0);
    fields->addWidget(EditMinMatchCount, 0, 1);
    fields->addWidget(Label3, 1, 0);
    fields->addWidget(EditMinIdentity, 1, 1);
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
    progressLayout->addWidget(ProgressLabel, 1);
    progressLayout->addWidget(ProgressIndicator);

    ExportCornerButton = new QPushButton(QStringLiteral("Export ..."), Panel1);
    ExportCornerButton->setObjectName(QStringLiteral("ExportCornerButton"));
    ExportCornerButton->setFixedWidth(160);
    ExportCornerButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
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
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);

    connect(FileOpenButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { FileOpenButtonClick(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this,
            [this] { RunHandler(this, [this] { SpeedButton1Click(); }); });
    connect(QueryButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { QueryButtonClick(); }); });
    // Enter in the query field or a threshold field starts the search as well.
    for (QLineEdit* edit :
         {static_cast<QLineEdit*>(QuerySequenceEdit), EditMinMatchCount, EditMinIdentity}) {
        connect(edit, &QLineEdit::returnPressed, this, [this] {
            RunHandler(this, [this] {
                if (QueryButton->isEnabled()) {
                    QueryButtonClick();
                }
            });
        });
    }
    connect(ExportCornerButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { ExportCornerButtonClick(); }); });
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
    connect(QueryResultListBox, &THitListView::MouseUp, this,
            [this] { RunHandler(this, [this] { QueryResultListBoxMouseUp(); }); });
    connect(QueryResultListBox, &THitListView::KeyDown, this,
            [this](int aKey, Qt::KeyboardModifiers aShift) {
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
    if (fWorker.joinable()) {
        // The owner did not wait for the work to end: stop it and wait here. The thread posts
        // nothing more once detached, and a message it asks for meanwhile does not wait for
        // this (blocked) UI thread.
        fChannel->Detach();
        fChannel->Cancel();
        TAbandonWorkerMessages abandon;
        fWorker.join();
    }
}

void TQueryFrame1::ShowProgress(const QObject* /*Sender*/,
                                const QString& aShowParameter,
                                double aFraction)
{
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
    if (fChannel) {
        const TProgress progress = fChannel->TakeProgress();
        RunHandler(this, [&] {
            ShowProgress(this, QString::fromStdString(progress.Text), progress.Fraction);
        });
    }
}

void TQueryFrame1::FileOpenButtonClick()
{
    OpenDialog1->setWindowTitle(QStringLiteral("Choose query sequence"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setNameFilters({AllFilesFilter, FastaFilesFilter});
    OpenDialog1->selectNameFilter(FastaFilesFilter);
    if (OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty()) {
        QuerySequenceEdit->setText(OpenDialog1->selectedFiles().constFirst());
    }
}

void TQueryFrame1::SpeedButton1Click()
{
    OpenDialog1->setWindowTitle(QStringLiteral("Add a sequence file(s) or database(s)"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFiles);
    OpenDialog1->setNameFilters({AllFilesFilter, FastaFilesFilter, FastqFilesFilter});
    OpenDialog1->selectNameFilter(FastaFilesFilter);
    if (OpenDialog1->exec() == QDialog::Accepted) {
        for (const QString& name : OpenDialog1->selectedFiles()) {
            AddDatabase(name);
        }
    }
}

void TQueryFrame1::AddDatabase(const QString& aFileName)
{
    for (int i = 0; i < SequenceDatabasesListBox->count(); ++i) {
        if (SameFileName(SequenceDatabasesListBox->item(i)->text(), aFileName)) {
            return;
        }
    }
    SequenceDatabasesListBox->addItem(aFileName);
}

QStringList TQueryFrame1::Databases() const
{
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
    for (int i = SequenceDatabasesListBox->count() - 1; i >= 0; --i) {
        if (SequenceDatabasesListBox->item(i)->isSelected()) {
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
    if (!aFileNames.isEmpty()) {
        QuerySequenceEdit->setText(aFileNames.constFirst());
    }
}

void TQueryFrame1::QueryButtonClick()
{
    if (Working()) {
        return;
    }
    ExportCornerButton->hide();

    // A text that does not convert raises the conversion error and ends the handler here.
    TSearchSettings settings;
    settings.MinMatches = static_cast<uint32_t>(StrToInt(EditMinMatchCount->text().toStdString()));
    settings.MinIdentity = static_cast<float>(
        StrToFloat(LocaleNumberText(EditMinIdentity->text()), LocaleDecimalSeparator()));

    const std::string QuerySequenceFileName = QuerySequenceEdit->text().toStdString();
    QueryResultModel->Clear();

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
    const int64_t aFilePos = field.FilePosition;
    StartWork(QStringLiteral("Searching ..."), [=](TWorkChannel& aChannel) -> TCompletion {
        TSimpleSequenceSample QuerySample;
        {
            TRandomSequenceReader reader(field.FileName);
            reader.ReadSample(aFilePos, QuerySample);
        }
        if (QuerySample.SSSeq.empty()) {
            return [aFilePos](TQueryFrame1& aPanel) {
                aPanel.FillHitList({}, false, aFilePos);
                aPanel.QueryResultListBox->setFocus();
            };
        }
        TKVQuery query;
        query.OnProgress(
            [&aChannel](const void*, const TProgress& aProgress) { aChannel.Progress(aProgress); });
        for (const std::string& database : databases) {
            query.AddDatabase(database);
        }
        struct TWatch
        {
            TWorkChannel& Channel;
            ~TWatch() { Channel.Watch(nullptr); }
        } watch{aChannel};
        aChannel.Watch(&query);
        auto result = std::make_shared<TQueryResult>(query.Start(QuerySample.SSSeq, settings));
        if (query.Cancelled()) {
            return {};
        }
        return [result, aFilePos](TQueryFrame1& aPanel) {
            aPanel.FillHitList(std::move(*result), true, aFilePos);
            aPanel.QueryResultListBox->setFocus();
        };
    });
}

void TQueryFrame1::FillHitList(TQueryResult&& aResult, bool aQueryRead, int64_t aFilePos)
{
    QueryResultListBox->setUpdatesEnabled(false);
    if (aResult.empty()) {
        QueryResultModel->SetPlaceholder(
            aQueryRead ? QStringLiteral("No matching results found")
                       : QStringLiteral("No results: Could not read any sequence data at file "
                                        "postion ") +
                             QString::number(aFilePos));
    } else {
        QueryResultModel->SetHits(std::move(aResult), LocaleDecimalSeparator());
    }
    QueryResultListBox->horizontalScrollBar()->setValue(0);
    QueryResultListBox->setUpdatesEnabled(true);
}

void TQueryFrame1::QueryResultListBoxMouseUp()
{
    ExportCornerButton->hide();
    if (!QueryResultListBox->SelectedRows().empty()) {
        ExportCornerButton->show();
    }
}

void TQueryFrame1::QueryResultListBoxKeyDown(int aKey, Qt::KeyboardModifiers aShift)
{
    ExportCornerButton->hide();
    if (QueryResultModel->rowCount() > 0 && (aShift & Qt::ControlModifier) && aKey == Qt::Key_A) {
        QueryResultListBox->selectAll();
        ExportCornerButton->show();
    }
}

void TQueryFrame1::ExportCornerButtonClick()
{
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
    if (SaveDialog1->exec() != QDialog::Accepted || SaveDialog1->selectedFiles().isEmpty()) {
        return;
    }
    const std::string fileName = SaveDialog1->selectedFiles().constFirst().toStdString();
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

void TQueryFrame1::StartWork(const QString& aBusyText, TWork aWork)
{
    fChannel = std::make_shared<TWorkChannel>(this);
    SetWorking(true, aBusyText);
    try {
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
    if (fWorker.joinable()) {
        fWorker.join();
    }
    fChannel.reset();
    SetWorking(false);
    if (!fClosing && aCompletion) {
        RunHandler(this, [&] { aCompletion(*this); });
    }
    emit WorkFinished();
}

void TQueryFrame1::RequestClose()
{
    if (!Working()) {
        return;
    }
    fClosing = true;
    fChannel->Cancel();
    // The panel stays visible, greyed, with its progress line, until the work has ended.
    for (QWidget* part : {Layout1, Layout5, static_cast<QWidget*>(QueryResultListBox), Layout3,
                          static_cast<QWidget*>(ExportCornerButton)}) {
        part->setEnabled(false);
    }
}

void TQueryFrame1::SetWorking(bool aWorking, const QString& aBusyText)
{
    QueryButton->setEnabled(!aWorking);
    QueryButton->setText(aWorking ? aBusyText : QStringLiteral("Query"));
    ExportCornerButton->setEnabled(!aWorking);
    ProgressIndicator->setRange(0, 0);
    ProgressIndicator->setVisible(aWorking);
}
