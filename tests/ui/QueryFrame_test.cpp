/*
 * Drives the search panel TQueryFrame1 through clicks, keys, drops and direct slot calls, then
 * checks its widgets, its hit list model, the clipboard, written files and the messages sent to
 * the global error handler. Before each test, init gives a fresh temporary folder, a settings
 * sandbox, a message recorder and Qt's C locale as the default; cleanup takes them down again.
 * Panel builds a shown panel with a query and databases filled in, and RunSearch clicks Query and
 * blocks until WorkFinished. Searches, exports and large copies run off the UI thread, so tests
 * wait on that signal. Some tests also need TIndexBuildGate or a message hook that slows an index
 * build.
 */
#include "KV_UiTestSupport.h"
#include "query/KV_DBQuery.h"
#include "query/KV_HitText.h"
#include "query/KV_QueryInput.h"
#include "sequence/KV_RandomFileReader.h"
#include "ui/HitList.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_UiSettings.h"
#include "ui/QueryFrame.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <thread>
#include <zlib.h>

using namespace uitest;

namespace {

// Upper bound for each wait on a real search, export or index build. It is generous so that a slow
// or loaded machine still finishes well before it.
constexpr int SearchTimeoutMs = 120'000;

// The hit of the alignment example: query ACGT-ACGT against GTTACG shifted by two columns.
TQueryEntry ExampleHit()
{
    TQueryEntry hit;
    hit.DB_Name = "/data/reads.fa";
    hit.DB_SeqId = 17;
    hit.DB_FilePosition = 1234;
    hit.DB_SampleName = "read_17 origin=5";
    // The aligned strings, offsets and counts are set independently; nothing here derives
    // Identity, Matches or the gap counts from the strings, and the description row prints them as
    // given.
    hit.SetAlignedQuery("ACGT-ACGT");
    hit.Offset1 = 0;
    hit.SetAlignedRecord("GTTACG");
    // Offset2 of 2 places the record two columns into the aligned query, so the shown alignment
    // starts at query column 2 ("GT-ACG").
    hit.Offset2 = 2;
    // The value 83.333 is 5 matches out of 6 columns. The description rounds it to two decimals:
    // "83,33%" under a German default locale and "83.33%" under C.
    hit.Identity = 83.333f;
    hit.Matches = 5;
    hit.Mismatches = 1;
    hit.GapCount1 = 1;
    hit.GapCount2 = 0;
    // Reverse direction gives the "R◄-" title. Tests that need the "F-►" form copy the hit and
    // clear this flag.
    hit.IsRevCompDirection = true;
    return hit;
}

// Switches the C library's numbers to German (a decimal comma), as the desktop app's start does
// under a German desktop. Where the C library lacks the locale it is compiled into aFolder.
// True when the C library now reads "92.5" as 92.
bool UseGermanNumbers(const QString& aFolder)
{
    // strtod stops at the first character its locale does not take as a separator. Under a decimal
    // comma "92.5" reads as 92.0, so equality with 92 shows the comma is active.
    const auto active = [] { return std::strtod("92.5", nullptr) == 92.0; };
    // Systems spell the German locale's codeset differently. The first name that setlocale accepts
    // and that really changes strtod is kept.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr && active()) {
            return true;
        }
    }
    // Without localedef no locale can be compiled, so the caller goes on with only Qt's locale
    // German.
    const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
    if (localedef.isEmpty()) {
        return false;
    }
    // execute blocks until localedef ends. Its exit code is not looked at: the setlocale and
    // strtod check below alone decides whether the compiled locale works.
    QProcess::execute(localedef,
                      {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                       QStringLiteral("UTF-8"), aFolder + QStringLiteral("/de_DE.UTF-8")});
    // LOCPATH makes the C library look for locales in aFolder, where the one just compiled lies.
    // It must be set before the setlocale call that loads it.
    qputenv("LOCPATH", aFolder.toLocal8Bit());
    const bool made = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr && active();
    // The locale already loaded stays in effect after LOCPATH is removed. Removing it keeps later
    // locale lookups in the process to the system folders.
    qunsetenv("LOCPATH");
    return made;
}

// A database of 200,000 records in aFolder, and a message hook that makes every pass of an index
// build's message processing off the UI thread take 200 ms: reading the records, the build lets
// the host process its messages twenty times, so it runs for seconds, long enough to be stopped.
QString MakeSlowBuildDatabase(const QString& aFolder, unsigned aSeed)
{
    // Seeding with aSeed makes the file's content the same on every run for a given seed.
    std::mt19937 random(aSeed);
    std::string text;
    // Each record is ">r<i>", a newline and 40 bases, so the file has 400,000 lines for the build
    // to read.
    for (int i = 0; i < 200'000; ++i) {
        text += ">r" + std::to_string(i) + "\n" + RandomBases(random, 40) + "\n";
    }
    const QString slow = aFolder + "/slow.fa";
    WriteText(slow, text);
    // The hook must be put back with SetProcessMessagesHook(&ProcessMessagesOnUiThread) after the
    // test, or later index builds stay slow. Both tests that use this helper do so once their stop
    // has been measured.
    SetProcessMessagesHook([] {
        // qApp->thread() is the UI thread. Only the search thread sleeps, so the window keeps
        // handling its events while the build crawls.
        if (QThread::currentThread() != qApp->thread()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    return slow;
}

} // namespace

// Each private slot is one test. A slot ending in _data adds the rows for the slot of the same
// name, and QtTest calls init before and cleanup after every test function and every data row.
class TQueryFrameTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void validationReportsTheFirstFailure_data();
    void validationReportsTheFirstFailure();
    void conversionErrorsGoToTheErrorHandler_data();
    void conversionErrorsGoToTheErrorHandler();
    void identityIsReadWithTheLocaleSeparator();
    void identityValueReachesTheSearchUnderACommaLocale();
    void databaseNamesAreUniqueIgnoringTheCaseOfAToZ();
    void addButtonAppendsTheChosenFiles();
    void queryButtonOfTheDialogSetsTheQueryField();
    void deleteRemovesTheSelectedDatabases();
    void droppedFilesSetTheQueryField();
    void searchRunsOffTheUiThreadAndFillsTheList();
    void positionPrefixSearchesTheRecordAtThatPosition();
    void placeholderTells_data();
    void placeholderTells();
    void negativeMatchCountAdmitsNoHit();
    void hitItemShowsTitleIdentityAndAlignment();
    void ctrlAAndMouseDriveTheExportButton();
    void ctrlCCopiesTheSelectedHitsAsShown();
    void exportWritesTheSelectedHitsInListOrder();
    void exportOfThePlaceholderWritesEmptyRecords();
    void searchButtonOfAHitAsksForANewSearch();
    void windowStaysResponsiveDuringAnIndexBuild();
    void destroyingAWorkingPanelStopsItsSearch();
    void closingDuringAnIndexBuildStopsItAndLeavesNothing();
    void typingKeepsThresholdsInTheirRange_data();
    void typingKeepsThresholdsInTheirRange();
    void typedUnusableThresholdStopsAtTheField();
    void databasesThatCannotBeSearchedAreMarked_data();
    void databasesThatCannotBeSearchedAreMarked();
    void searchLeavesOutUnusableDatabasesAndSaysSo();
    void stopButtonStopsAnIndexBuild();
    void progressCountsAlignedCandidates();
    void keyboardAloneRunsASearch();
    void barSortsAndFiltersTheHits_data();
    void barSortsAndFiltersTheHits();
    void hitItemsNameTheirDatabaseAndFullReadName();
    void alignmentTextTakesTheThemesColour();

    void searchInputsAreRememberedForNewTabs();
    void dialogsOpenInTheFolderLastUsed();
    void recordChooserSetsTheRecordInUse();
    void recordLineWithoutChoice_data();
    void recordLineWithoutChoice();
    void largeCopyRunsOffTheUiThread();

private:
    // A shown panel with aQuery and aDatabases filled in.
    std::unique_ptr<TQueryFrame1> Panel(const QString& aQuery = {},
                                        const QStringList& aDatabases = {});
    // Clicks Query and waits until the panel's work has ended.
    void RunSearch(TQueryFrame1& aPanel);

    // Fresh for every test and deleted in cleanup, together with every file a test wrote there,
    // including any index file.
    std::unique_ptr<QTemporaryDir> fTemp;
    // Records what reaches the global error handler. Raw() holds the texts as passed, with "\r\n"
    // line breaks; Shown holds them as displayed, with "\n"; ShownOnUiThread tells where they were
    // displayed.
    std::unique_ptr<TMessageRecorder> fMessages;
    // Keeps stored settings apart per test. searchInputsAreRememberedForNewTabs expects the
    // default 70 and 90 in its first panel even though earlier tests ran searches with other
    // thresholds.
    std::unique_ptr<TSettingsSandbox> fSettings;
};

void TQueryFrameTest::init()
{
    fTemp = std::make_unique<QTemporaryDir>();
    // A folder that could not be made stops the test here, before any file is written.
    QVERIFY(fTemp->isValid());
    fSettings = std::make_unique<TSettingsSandbox>();
    fMessages = std::make_unique<TMessageRecorder>();
    // Qt's default locale is process-wide and the panels read it for number parsing and
    // formatting. Tests that switch to German rely on this reset, and on the one in cleanup, to
    // leave no German locale behind for the next test.
    QLocale::setDefault(QLocale::c());
}

void TQueryFrameTest::cleanup()
{
    fMessages.reset();
    fTemp.reset();
    fSettings.reset();
    QLocale::setDefault(QLocale::c());
}

std::unique_ptr<TQueryFrame1> TQueryFrameTest::Panel(const QString& aQuery,
                                                     const QStringList& aDatabases)
{
    auto panel = std::make_unique<TQueryFrame1>();
    // A shown, sized window is needed by the checks on isVisible, visualRect, mouse positions and
    // grab.
    panel->resize(900, 600);
    panel->show();
    panel->QuerySequenceEdit->setText(aQuery);
    for (const QString& name : aDatabases) {
        // AddDatabase applies the same duplicate rule as drops and the add dialog (see
        // databaseNamesAreUniqueIgnoringTheCaseOfAToZ), so duplicate names here do not make
        // duplicate rows.
        panel->AddDatabase(name);
    }
    return panel;
}

void TQueryFrameTest::RunSearch(TQueryFrame1& aPanel)
{
    // The spy must exist before the click, because WorkFinished can be emitted during the click
    // itself, for example when validation fails.
    QSignalSpy finished(&aPanel, &TQueryFrame1::WorkFinished);
    QTest::mouseClick(aPanel.QueryButton, Qt::LeftButton);
    // A count of 1 covers a signal already emitted during the click, which wait would not see. A
    // QVERIFY failing here returns only from RunSearch, so the calling test continues.
    QVERIFY(finished.count() == 1 || finished.wait(SearchTimeoutMs));
}

void TQueryFrameTest::validationReportsTheFirstFailure_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("withDatabase");
    QTest::addColumn<QString>("message");

    // The marker is replaced by the query file's real path in the test, because that path is known
    // only once MakeSearchData has run.
    const QString existing = QStringLiteral("<existing>");
    // The rows show the order of the checks: an empty query comes first, a missing query file
    // comes before a missing database, and only the first failure is reported.
    QTest::newRow("empty query") << "" << false << "No query sequence specified!";
    QTest::newRow("missing query file before missing database")
        << "nowhere.fa" << false << "Could not find file:\r\nnowhere.fa";
    QTest::newRow("no database") << existing << false << "No sequence database(s) specified!";
    // A position prefix followed by no file name counts as an empty query.
    QTest::newRow("prefix without a name") << "[12]" << true << "No query sequence specified!";
    // Without a closing bracket no prefix is parsed, and the whole text is taken as the file name.
    QTest::newRow("bracket without its end is part of the name")
        << "[1234nowhere.fa" << true << "Could not find file:\r\n[1234nowhere.fa";
    // The leading blank keeps the bracket from being read as a prefix, so the blank stays part of
    // the name that was not found.
    QTest::newRow("blank before the bracket")
        << " [12]nowhere.fa" << true << "Could not find file:\r\n [12]nowhere.fa";
}

void TQueryFrameTest::validationReportsTheFirstFailure()
{
    QFETCH(QString, query);
    QFETCH(bool, withDatabase);
    QFETCH(QString, message);
    const TSearchData data = MakeSearchData(fTemp->path());
    query.replace(QStringLiteral("<existing>"), data.Query);
    auto panel = Panel(query, withDatabase ? QStringList{data.Reads} : QStringList{});
    // Stale state before the click: one placeholder row and a visible Export button. The checks
    // below show that a failed validation clears both.
    panel->QueryResultModel->SetPlaceholder(QStringLiteral("old result"));
    panel->ExportCornerButton->show();

    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);

    QCOMPARE(fMessages->Raw(), std::vector<std::string>{message.toStdString()});
    // The shown message is the raw one with "\r\n" turned into "\n".
    QCOMPARE(fMessages->Shown, QStringList{QString(message).replace("\r\n", "\n")});
    QCOMPARE(panel->QueryResultModel->rowCount(), 0);
    QVERIFY(panel->ExportCornerButton->isHidden());
    QVERIFY(!panel->Working());
}

void TQueryFrameTest::conversionErrorsGoToTheErrorHandler_data()
{
    QTest::addColumn<QString>("matches");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("message");
    // listEmptied tells whether the old list was cleared before the error. Threshold conversions
    // fail with the old row still there; position prefix conversions fail after the list has been
    // emptied.
    QTest::addColumn<bool>("listEmptied");

    QTest::newRow("letter among the digits") << "7a"
                                             << "90"
                                             << "q.fa"
                                             << "'7a' ist kein gültiger Integerwert" << false;
    QTest::newRow("empty match count") << ""
                                       << "90"
                                       << "q.fa"
                                       << "'' ist kein gültiger Integerwert" << false;
    QTest::newRow("identity") << "70"
                              << "9o"
                              << "q.fa"
                              << "'9o' ist kein gültiger Gleitkommawert" << false;
    // "[]" gives an empty number text, which is reported as ''.
    QTest::newRow("empty brackets") << "70"
                                    << "90"
                                    << "[]q.fa"
                                    << "'' ist kein gültiger Integerwert" << true;
    QTest::newRow("position with letters") << "70"
                                           << "90"
                                           << "[12x]q.fa"
                                           << "'12x' ist kein gültiger Integerwert" << true;
}

void TQueryFrameTest::conversionErrorsGoToTheErrorHandler()
{
    QFETCH(QString, matches);
    QFETCH(QString, identity);
    QFETCH(QString, query);
    QFETCH(QString, message);
    QFETCH(bool, listEmptied);
    auto panel = Panel(query);
    panel->EditMinMatchCount->setText(matches);
    panel->EditMinIdentity->setText(identity);
    panel->QueryResultModel->SetPlaceholder(QStringLiteral("old result"));
    panel->ExportCornerButton->show();

    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);

    // Conversion errors reach the handler with a title line before "\r\n", while the validation
    // messages of the test above arrive bare.
    QCOMPARE(fMessages->Raw(),
             std::vector<std::string>{"Kelvora - Quillence - ERROR:\r\n" + message.toStdString()});
    // Threshold errors keep the single old placeholder row; prefix errors leave no row.
    QCOMPARE(panel->QueryResultModel->rowCount(), listEmptied ? 0 : 1);
    QVERIFY(panel->ExportCornerButton->isHidden());
}

void TQueryFrameTest::identityIsReadWithTheLocaleSeparator()
{
    // The German locale uses the comma as its decimal separator, so the point in "90.5" fails to
    // convert. "90,5" converts, and validation goes on to the empty query field.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto panel = Panel();
    panel->EditMinIdentity->setText(QStringLiteral("90.5"));
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    panel->EditMinIdentity->setText(QStringLiteral("90,5"));
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);

    // The point is refused; with the comma the handler goes on to the query field.
    QCOMPARE(fMessages->Raw(),
             (std::vector<std::string>{
                 "Kelvora - Quillence - ERROR:\r\n'90.5' ist kein gültiger Gleitkommawert",
                 "No query sequence specified!"}));
}

void TQueryFrameTest::identityValueReachesTheSearchUnderACommaLocale()
{
    // Two records share the query's start: 24 of 26 columns match (92.31 %) and 37 of 40 (92.5 %).
    std::mt19937 random(925);
    const std::string query = RandomBases(random, 40);
    WriteText(fTemp->path() + "/query.fa", ">query\n" + query + "\n");
    // "below" is the query's first 24 bases plus NN (26 columns). "at" is its first 37 bases plus
    // NNN (40 columns). A threshold of 92.5 keeps only "at"; a comma lost in conversion would give
    // 92 and let both through.
    WriteText(fTemp->path() + "/db.fa",
              ">below\n" + query.substr(0, 24) + "NN\n>at\n" + query.substr(0, 37) + "NNN\n");

    // The current C numeric locale name is copied into a std::string because the text setlocale
    // returns may be overwritten by the next setlocale call.
    const std::string numbers = std::setlocale(LC_NUMERIC, nullptr);
    const bool cLibraryGerman = UseGermanNumbers(fTemp->path());
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto panel = Panel(fTemp->path() + "/query.fa", {fTemp->path() + "/db.fa"});
    // A count of 8 is below both records' 24 and 37 matches, so only the identity threshold
    // decides between them.
    panel->EditMinMatchCount->setText(QStringLiteral("8"));
    panel->EditMinIdentity->setText(QStringLiteral("92,5"));
    RunSearch(*panel);
    // The C locale is restored before any assertion, so a failing check below cannot leave the
    // process reading numbers with a comma.
    std::setlocale(LC_NUMERIC, numbers.c_str());
    // Without a German C library locale the test still runs, with only Qt's locale German. The
    // note records that the C library side went untested.
    if (!cLibraryGerman) {
        qInfo("no German locale in the C library here: only Qt's locale was German");
    }

    // 92,5 is 92.5, not 92: the record at 92.31 % is left out.
    const THitListModel& model = *panel->QueryResultModel;
    QVERIFY(fMessages->Raw().empty());
    QCOMPARE(model.rowCount(), 1);
    QVERIFY(model.data(model.index(0)).toString().endsWith(QStringLiteral(" at")));
    // The 37 shared bases are the record's matches; the three Ns are not counted.
    QCOMPARE(model.myrecord(0).Matches, 37u);
}

void TQueryFrameTest::databaseNamesAreUniqueIgnoringTheCaseOfAToZ()
{
    auto panel = Panel();
    QWidget* target = panel->SequenceDatabasesListBox->viewport();
    Qt::DropAction action = Qt::IgnoreAction;
    // The first drop keeps "/d/reads.fa" and "/d/b.fa" and drops "/d/READS.FA" as a duplicate of a
    // name in the same drop. The drop is accepted with a link action.
    QVERIFY(DropOn(target, FileDrag({"/d/reads.fa", "/d/READS.FA", "/d/b.fa"}), &action));
    QCOMPARE(action, Qt::LinkAction);
    // Only A to Z are compared without case: "/d/b.fa" and "/d/Reads.fa" are dropped, while "äx"
    // and "Äx" both stay.
    QVERIFY(DropOn(target, FileDrag({"/d/b.fa", "/d/äx.fa", "/d/Äx.fa", "/d/Reads.fa"})));
    // "/D/B.FA" differs from "/d/b.fa" only in the case of ASCII letters, so nothing is added. The
    // list keeps the first spelling and its order.
    panel->AddDatabase(QStringLiteral("/D/B.FA"));

    QCOMPARE(panel->Databases(), (QStringList{"/d/reads.fa", "/d/b.fa", "/d/äx.fa", "/d/Äx.fa"}));
    QVERIFY(SameFileName("/d/Reads.FA", "/d/reads.fa"));
    QVERIFY(!SameFileName("/d/äx.fa", "/d/Äx.fa"));
}

void TQueryFrameTest::addButtonAppendsTheChosenFiles()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    WriteText(fTemp->path() + "/second.fa", ">s\nACGT\n");
    auto panel = Panel();
    // The query is chosen first so that the database dialog below has an earlier choice it could
    // carry over.
    panel->AddDatabase(data.Reads);
    // The query chosen before is not preselected for the databases.
    WhenDialogShows(panel->OpenDialog1,
                    [&](QFileDialog& aDialog) { ChooseFiles(aDialog, {data.Query}); });
    QTest::mouseClick(panel->FileOpenButton, Qt::LeftButton);
    QCOMPARE(panel->QuerySequenceEdit->text(), data.Query);
    QString title;
    QStringList filters;
    QString selectedFilter;
    // Starting from "unseen" proves that the dialog callback ran and read the name field; an empty
    // string is expected.
    QString preselected = QStringLiteral("unseen");
    WhenDialogShows(panel->OpenDialog1, [&](QFileDialog& aDialog) {
        title = aDialog.windowTitle();
        preselected = aDialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        filters = aDialog.nameFilters();
        selectedFilter = aDialog.selectedNameFilter();
        // The dialog is pointed at the temporary folder so that the relative names below resolve
        // there.
        aDialog.setDirectory(fTemp->path());
        // "reads.fa" is data.Reads, which is already listed, so only second.fa is appended, after
        // the existing entry.
        ChooseFiles(aDialog, {"second.fa", "reads.fa"});
    });

    QTest::mouseClick(panel->SpeedButton1, Qt::LeftButton);

    QCOMPARE(title, QStringLiteral("Add a sequence file(s) or database(s)"));
    QCOMPARE(filters, (QStringList{"All files (*)", "FASTA files (*.fas *.fasta *.fa *.txt)",
                                   "FASTQ files (*.fastq *.fq)", "Compressed files (*.gz *.bgz)"}));
    QCOMPARE(preselected, QString());
    // The FASTA filter, the second in the list, is the one selected when the dialog opens.
    QCOMPARE(selectedFilter, filters.value(1));
    QCOMPARE(panel->Databases(), (QStringList{data.Reads, fTemp->path() + "/second.fa"}));
}

void TQueryFrameTest::queryButtonOfTheDialogSetsTheQueryField()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    // The field starts with a prefix and another name. Choosing a file replaces the whole text,
    // prefix included.
    auto panel = Panel(QStringLiteral("[99]old.fa"));
    QString title;
    bool multiple = true;
    WhenDialogShows(panel->OpenDialog1, [&](QFileDialog& aDialog) {
        title = aDialog.windowTitle();
        // ExistingFiles would allow several files; the query dialog must take exactly one.
        multiple = aDialog.fileMode() == QFileDialog::ExistingFiles;
        ChooseFiles(aDialog, {data.Query});
    });

    QTest::mouseClick(panel->FileOpenButton, Qt::LeftButton);

    QCOMPARE(title, QStringLiteral("Choose query sequence"));
    QVERIFY(!multiple);
    QCOMPARE(panel->QuerySequenceEdit->text(), data.Query);
}

void TQueryFrameTest::deleteRemovesTheSelectedDatabases()
{
    auto panel = Panel({}, {"/d/0.fa", "/d/1.fa", "/d/2.fa", "/d/3.fa", "/d/4.fa"});
    QListWidget* list = panel->SequenceDatabasesListBox;
    for (const int row : {0, 2, 4}) {
        list->item(row)->setSelected(true);
    }
    // X is not a delete key, so nothing is removed.
    QTest::keyClick(list, Qt::Key_X);
    QCOMPARE(list->count(), 5);

    // Shift+Delete removes rows 0, 2 and 4, leaving 1 and 3 in their order.
    QTest::keyClick(list, Qt::Key_Delete, Qt::ShiftModifier);
    QCOMPARE(panel->Databases(), (QStringList{"/d/1.fa", "/d/3.fa"}));

    // After the removal row 1 holds "/d/3.fa", which Backspace then removes.
    list->item(1)->setSelected(true);
    QTest::keyClick(list, Qt::Key_Backspace);
    QCOMPARE(panel->Databases(), QStringList{"/d/1.fa"});

    list->clear();
    // Delete on an empty list does nothing and raises no error.
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(list->count(), 0);
}

void TQueryFrameTest::droppedFilesSetTheQueryField()
{
    auto panel = Panel(QStringLiteral("before.fa"));
    Qt::DropAction action = Qt::IgnoreAction;
    // Of several dropped files only the first goes into the query field, and the drop is accepted
    // as a link.
    QVERIFY(DropOn(panel->QuerySequenceEdit, FileDrag({"/d/first.fa", "/d/second.fa"}), &action));
    QCOMPARE(action, Qt::LinkAction);
    QCOMPARE(panel->QuerySequenceEdit->text(), QStringLiteral("/d/first.fa"));

    auto* text = new QMimeData;
    text->setText(QStringLiteral("ACGT"));
    // A drop carrying plain text and no file URLs leaves the field unchanged.
    DropOn(panel->QuerySequenceEdit, text);
    QCOMPARE(panel->QuerySequenceEdit->text(), QStringLiteral("/d/first.fa"));
}

void TQueryFrameTest::searchRunsOffTheUiThreadAndFillsTheList()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    auto panel = Panel(data.Query, {data.Reads});
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);

    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    // The click returns at once: the search runs on its own thread, and the button stops it.
    QVERIFY(panel->Working());
    QVERIFY(panel->QueryButton->isEnabled());
    QCOMPARE(panel->QueryButton->text(), QStringLiteral("Stop"));
    QVERIFY(panel->ProgressIndicator->isVisible());
    // A direct QueryButtonClick during the work starts no second search; the spy then counts
    // exactly one WorkFinished.
    panel->QueryButtonClick();
    QVERIFY(finished.wait(SearchTimeoutMs));
    QCOMPARE(finished.count(), 1);

    QVERIFY(!panel->Working());
    QVERIFY(panel->QueryButton->isEnabled());
    QCOMPARE(panel->QueryButton->text(), QStringLiteral("Query"));
    QVERIFY(panel->ProgressIndicator->isHidden());
    THitListModel& model = *panel->QueryResultModel;
    QVERIFY(model.rowCount() > 3);
    QVERIFY(model.data(model.index(0), THitListModel::IsHitRole).toBool());
    QVERIFY(panel->ProgressLabel->text().endsWith(QStringLiteral("] Number of hits: ") +
                                                  QString::number(model.rowCount())));
    // The progress line starts with the elapsed time, which stays under a minute for this small
    // database.
    QVERIFY(panel->ProgressLabel->text().startsWith(QStringLiteral("[00h:00m:")));
    for (int row = 1; row < model.rowCount(); ++row) {
        // Rows come in the search's order: matches never increase from one row to the next.
        QVERIFY(model.myrecord(row - 1).Matches >= model.myrecord(row).Matches);
    }
    for (int row = 0; row < model.rowCount(); ++row) {
        // 70 and 90 are the panel's default thresholds, as the first tab in
        // searchInputsAreRememberedForNewTabs shows.
        QVERIFY(model.myrecord(row).Matches >= 70);
        QVERIFY(model.myrecord(row).Identity >= 90);
        QCOMPARE(model.myrecord(row).DB_Name, data.Reads.toStdString());
    }
    // When the work ends, the keyboard goes to the result list.
    QCOMPARE(panel->focusWidget(), static_cast<QWidget*>(panel->QueryResultListBox));
    QVERIFY(fMessages->Raw().empty());
}

void TQueryFrameTest::positionPrefixSearchesTheRecordAtThatPosition()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const int chosen = 42;
    // A position inside the record before the chosen one selects the chosen record.
    const int64_t position = data.ReadPositions[chosen] - 5;
    auto panel = Panel(QStringLiteral("[%1]%2").arg(position).arg(data.Reads), {data.Reads});
    RunSearch(*panel);

    // The record itself aligns over its whole length and is among the best hits (another read
    // from the same place may tie with it).
    const THitListModel& model = *panel->QueryResultModel;
    QVERIFY(model.rowCount() >= 1);
    int row = 0;
    // The chosen record can be at any row because other reads may tie with it, so the row is found
    // by its ID.
    while (row < model.rowCount() && model.myrecord(row).DB_SeqId != chosen) {
        ++row;
    }
    QVERIFY(row < model.rowCount());
    const TQueryEntry& self = model.myrecord(row);
    QCOMPARE(self.DB_SampleName, data.ReadNames[chosen]);
    QCOMPARE(self.DB_FilePosition, data.ReadPositions[chosen]);
    QCOMPARE(self.Matches, 100u);
    // The chosen record has the largest match count in the list, the count at row 0.
    QCOMPARE(self.Matches, model.myrecord(0).Matches);
    QVERIFY(!self.IsRevCompDirection);
}

void TQueryFrameTest::placeholderTells_data()
{
    QTest::addColumn<QString>("queryText");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("placeholder");

    // Text without a '>' header gives no record, so reading fails at byte 0.
    QTest::newRow("file without a FASTA header") << "ACGTACGTACGT\n"
                                                 << ""
                                                 << "No results: Could not read any sequence "
                                                    "data at file postion 0";
    // An empty first record is not skipped to reach the second: the read at byte 0 fails.
    QTest::newRow("first record without sequence lines")
        << ">empty\n>second\nACGTACGTAAAACCCC\n"
        << ""
        << "No results: Could not read any sequence data at file postion 0";
    // Position 5000 lies past the end of this short file, and the message names that position.
    QTest::newRow("position behind the last record")
        << ">q\nACGTACGTAAAACCCC\n"
        << "[5000]"
        << "No results: Could not read any sequence data at file postion 5000";
    // A run of 200 A bases matches no read, so the engine runs and finds nothing.
    QTest::newRow("no hit") << ">q\n" + QString(200, QLatin1Char('A')) + "\n"
                            << ""
                            << "No matching results found";
}

void TQueryFrameTest::placeholderTells()
{
    QFETCH(QString, queryText);
    QFETCH(QString, prefix);
    QFETCH(QString, placeholder);
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString query = fTemp->path() + "/odd.fa";
    WriteText(query, queryText.toStdString());
    auto panel = Panel(prefix + query, {data.Reads});
    // Tells whether the engine ran: only an engine run replaces this text with a hit count.
    panel->ProgressLabel->setText(QStringLiteral("before"));
    RunSearch(*panel);

    const THitListModel& model = *panel->QueryResultModel;
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0)).toString(), placeholder);
    QVERIFY(!model.data(model.index(0), THitListModel::IsHitRole).toBool());
    // Without a query sequence the engine does not run and the progress line keeps its text.
    if (placeholder.startsWith(QStringLiteral("No results"))) {
        QCOMPARE(panel->ProgressLabel->text(), QStringLiteral("before"));
    } else {
        QVERIFY(panel->ProgressLabel->text().endsWith(QStringLiteral("Number of hits: 0")));
    }
}

void TQueryFrameTest::negativeMatchCountAdmitsNoHit()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    auto panel = Panel(data.Query, {data.Reads});
    // -1 converts and is taken as 4,294,967,295 matches.
    panel->EditMinMatchCount->setText(QStringLiteral("-1"));
    RunSearch(*panel);

    const THitListModel& model = *panel->QueryResultModel;
    // No read reaches 4,294,967,295 matches, so the list holds only the placeholder row. No
    // conversion error is raised.
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0)).toString(), QStringLiteral("No matching results found"));
    QVERIFY(fMessages->Raw().empty());
}

void TQueryFrameTest::hitItemShowsTitleIdentityAndAlignment()
{
    // With the German locale the identity is shown as "83,33%" with a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto panel = Panel();
    TQueryEntry forward = ExampleHit();
    forward.IsRevCompDirection = false;
    panel->FillHitList({ExampleHit(), forward}, true, 0);
    const THitListModel& model = *panel->QueryResultModel;

    QCOMPARE(model.data(model.index(0)).toString(),
             QStringLiteral("[ID=17] R\u25C4- read_17 origin=5"));
    QCOMPARE(model.data(model.index(1)).toString(),
             QStringLiteral("[ID=17] F-\u25BA read_17 origin=5"));
    QCOMPARE(model.data(model.index(0), THitListModel::DescriptionRole).toString(),
             QStringLiteral("Identity = 83,33%\nMatches/Mismatches: 5/1, Gaps: 1/0"));
    // The record starts at column 2 of the aligned query, so the window is columns 2 to 7,
    // "GT-ACG". Those are query bases 3 to 7, since the gap column has no position, against record
    // bases 1 to 6. The gap column is marked ● on the Fit line.
    QCOMPARE(model.data(model.index(0), THitListModel::AlignmentRole).toString(),
             QStringLiteral("Query        3 GT-ACG      7\n"
                            "Fit            ||\u25CF|||\n"
                            "Hit          1 GTTACG      6"));
    // The reverse and forward copies keep the file position of the hit they were made from.
    QCOMPARE(model.myrecord(1).DB_FilePosition, int64_t{1234});

    // Rows are painted by the delegate in a fixed-pitch font.
    QVERIFY(QFontInfo(panel->QueryResultListBox->CurrentAlignmentFont()).fixedPitch());
    // Each row is at least THitListDelegate::ItemHeight tall, so the three-line alignment fits.
    const QSize size = panel->QueryResultListBox->visualRect(model.index(0)).size();
    QVERIFY(size.height() >= THitListDelegate::ItemHeight);
    // grab paints the list through the delegate; a null image would mean the painting failed.
    QVERIFY(!panel->QueryResultListBox->grab().isNull());
}

void TQueryFrameTest::ctrlAAndMouseDriveTheExportButton()
{
    auto panel = Panel();
    THitListView* list = panel->QueryResultListBox;
    // With no rows at all, Ctrl+A selects nothing and the Export button stays hidden.
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(panel->ExportCornerButton->isHidden());

    panel->FillHitList({ExampleHit(), ExampleHit(), ExampleHit()}, true, 0);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    // With three rows, Ctrl+A selects all of them and the Export button appears.
    QCOMPARE(list->SelectedRows(), (std::vector<int>{0, 1, 2}));
    QVERIFY(!panel->ExportCornerButton->isHidden());

    // It follows the selection, also one made by keys.
    list->clearSelection();
    QVERIFY(panel->ExportCornerButton->isHidden());
    // Shift+End extends the selection from the current row to the end.
    QTest::keyClick(list, Qt::Key_End, Qt::ShiftModifier);
    QVERIFY(!list->SelectedRows().empty());
    QVERIFY(!panel->ExportCornerButton->isHidden());
    // Up without Shift collapses the selection to one row, which still shows the button.
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->SelectedRows().size(), std::size_t{1});
    QVERIFY(!panel->ExportCornerButton->isHidden());

    // A mouse-up that finds a selected row shows it.
    const QRect second = list->visualRect(panel->QueryResultModel->index(1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      second.topLeft() + QPoint(30, 30));
    QCOMPARE(list->SelectedRows(), std::vector<int>{1});
    QVERIFY(!panel->ExportCornerButton->isHidden());

    // The placeholder can be selected like any row.
    panel->FillHitList({}, true, 0);
    QVERIFY(list->SelectedRows().empty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 5));
    QCOMPARE(list->SelectedRows(), std::vector<int>{0});
    QVERIFY(!panel->ExportCornerButton->isHidden());
    list->clearSelection();
    // A click below the last row hits no item; it clears the selection and hides the button.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(20, list->viewport()->height() - 5));
    QVERIFY(panel->ExportCornerButton->isHidden());
}

void TQueryFrameTest::ctrlCCopiesTheSelectedHitsAsShown()
{
    auto panel = Panel();
    TQueryEntry second = ExampleHit();
    second.DB_SeqId = 3;
    second.IsRevCompDirection = false;
    panel->FillHitList({ExampleHit(), second, ExampleHit()}, true, 0);
    THitListView* list = panel->QueryResultListBox;
    // Row 2 is selected before row 1. The copied text below still comes in list order, row 1
    // first.
    list->selectionModel()->select(panel->QueryResultModel->index(2), QItemSelectionModel::Select);
    list->selectionModel()->select(panel->QueryResultModel->index(1), QItemSelectionModel::Select);
    QApplication::clipboard()->clear();
    // The selection was made through the selection model, not the mouse, so the mouse-up handler
    // is called directly to let the panel react to it.
    panel->QueryResultListBoxMouseUp();
    QVERIFY(!panel->ExportCornerButton->isHidden());

    // Copying (the Ctrl key, then C) leaves the Export button as it is.
    QTest::keyPress(list, Qt::Key_Control, Qt::ControlModifier);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    QTest::keyRelease(list, Qt::Key_Control);
    QVERIFY(!panel->ExportCornerButton->isHidden());

    // Row 1 is the forward copy with ID 3. Under the C locale its identity has a decimal point.
    const QString hit3 = QStringLiteral("[ID=3] F-\u25BA read_17 origin=5\n"
                                        "Identity = 83.33%\n"
                                        "Matches/Mismatches: 5/1, Gaps: 1/0\n"
                                        "Query        3 GT-ACG      7\n"
                                        "Fit            ||\u25CF|||\n"
                                        "Hit          1 GTTACG      6");
    // The selected rows are joined by one blank line, the text of each being exactly what the row
    // shows.
    QCOMPARE(QApplication::clipboard()->text(),
             hit3 + "\n\n" + panel->QueryResultModel->RowText(2));
    QVERIFY(panel->QueryResultModel->RowText(2).startsWith(QStringLiteral("[ID=17] R\u25C4-")));
}

void TQueryFrameTest::exportWritesTheSelectedHitsInListOrder()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    auto panel = Panel();
    std::vector<TQueryEntry> hits(3, ExampleHit());
    for (int i = 0; i < 3; ++i) {
        hits[i].DB_Name = data.Reads.toStdString();
        // Each hit points at the start of a real read in reads.fa, so the export can read that
        // record's name.
        hits[i].DB_FilePosition = data.ReadPositions[10 + i];
        hits[i].DB_SampleName = "sample " + std::to_string(i);
        // Offset1 0, 1 and 2 pad the exported query line with that many dashes. Rows 0 and 2 give
        // no dashes and two.
        hits[i].Offset1 = static_cast<uint32_t>(i);
    }
    panel->FillHitList(TQueryResult(hits), true, 0);
    THitListView* list = panel->QueryResultListBox;
    list->selectionModel()->select(panel->QueryResultModel->index(2), QItemSelectionModel::Select);
    list->selectionModel()->select(panel->QueryResultModel->index(0), QItemSelectionModel::Select);
    const QString target = fTemp->path() + "/export.fa";
    // The old content shows that the export replaces the file instead of appending to it.
    WriteText(target, "old content\n");
    QString title;
    WhenDialogShows(panel->SaveDialog1, [&](QFileDialog& aDialog) {
        title = aDialog.windowTitle();
        ChooseFiles(aDialog, {target});
    });
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);

    panel->ExportCornerButton->show();
    // Export runs off the UI thread and ends with WorkFinished, like a search.
    QTest::mouseClick(panel->ExportCornerButton, Qt::LeftButton);
    QVERIFY(finished.wait(SearchTimeoutMs));

    QCOMPARE(title, QStringLiteral("Save sequences"));
    // Each selected hit writes two records in list order. The first is named after the database
    // record at DB_FilePosition and holds the aligned query after Offset1 dashes. The second is
    // named by DB_SampleName and holds the aligned record after Offset2 dashes (2, hence
    // "--GTTACG"). The final "" comes from the closing newline.
    QCOMPARE(ReadLines(target),
             (QStringList{">" + QString::fromStdString(data.ReadNames[10]), "ACGT-ACGT",
                          ">sample 0", "--GTTACG", ">" + QString::fromStdString(data.ReadNames[12]),
                          "--ACGT-ACGT", ">sample 2", "--GTTACG", ""}));
    QVERIFY(fMessages->Raw().empty());
}

void TQueryFrameTest::exportOfThePlaceholderWritesEmptyRecords()
{
    auto panel = Panel();
    panel->FillHitList({}, true, 0);
    // Ctrl+A selects the placeholder row, so the Export button can be clicked.
    QTest::keyClick(panel->QueryResultListBox, Qt::Key_A, Qt::ControlModifier);
    const QString target = fTemp->path() + "/empty.fa";
    WhenDialogShows(panel->SaveDialog1,
                    [&](QFileDialog& aDialog) { ChooseFiles(aDialog, {target}); });
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);

    QTest::mouseClick(panel->ExportCornerButton, Qt::LeftButton);
    QVERIFY(finished.wait(SearchTimeoutMs));

    // The placeholder has no database or name, so it writes two empty records, ">" and an empty
    // line each, plus the closing newline.
    QCOMPARE(ReadLines(target), (QStringList{">", "", ">", "", ""}));
    // The reader's message came from the export thread and was shown on the UI thread.
    QCOMPARE(fMessages->Raw(), std::vector<std::string>{"Could not read or find file: \r\n"});
    QCOMPARE(fMessages->Shown, QStringList{"Could not read or find file: \n"});
    QVERIFY(fMessages->ShownOnUiThread);
}

void TQueryFrameTest::searchButtonOfAHitAsksForANewSearch()
{
    auto panel = Panel();
    TQueryEntry second = ExampleHit();
    second.DB_SeqId = 99;
    panel->FillHitList({ExampleHit(), second}, true, 0);
    THitListView* list = panel->QueryResultListBox;
    QSignalSpy requested(panel.get(), &TQueryFrame1::SearchRequested);
    const QRect row = list->visualRect(panel->QueryResultModel->index(1));

    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      THitListDelegate::SearchButtonRect(row).center());

    QCOMPARE(requested.count(), 1);
    // The signal carries the hit of the row whose button was clicked, here the one with ID 99.
    QCOMPARE(requested.front().front().value<TQueryEntry>().DB_SeqId, int64_t{99});
    // The button is not a row: the selection and the Export button stay as they were.
    QVERIFY(list->SelectedRows().empty());
    QVERIFY(panel->ExportCornerButton->isHidden());
}

void TQueryFrameTest::windowStaysResponsiveDuringAnIndexBuild()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString large = MakeLargeDatabase(fTemp->path());
    auto panel = Panel(data.Query, {large});
    // TIndexBuildGate holds the search thread inside the index build until Release is called.
    TIndexBuildGate gate;
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);

    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    // The gate is reached only once the search thread is inside the build, which can take a while
    // on a large database.
    QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), SearchTimeoutMs);
    // The search thread is held inside the index build; the UI thread still runs its timers,
    // shows the engine's texts and takes input, but no second search.
    bool timerFired = false;
    QTimer::singleShot(1, [&] { timerFired = true; });
    QTRY_VERIFY(timerFired);
    QTRY_VERIFY(panel->ProgressLabel->text().contains(QStringLiteral("Indexing")));
    QVERIFY(panel->ProgressIndicator->isVisible());
    // The field still takes typing: "0" is appended to the default "70", giving "700".
    QTest::keyClicks(panel->EditMinMatchCount, QStringLiteral("0"));
    QCOMPARE(panel->EditMinMatchCount->text(), QStringLiteral("700"));
    // Meanwhile the Query button is the Stop button; a Query request starts nothing.
    QCOMPARE(panel->QueryButton->text(), QStringLiteral("Stop"));
    panel->QueryButtonClick();
    // Nothing has finished: the request neither started a second search nor ended the held one.
    QCOMPARE(finished.count(), 0);

    gate.Release();
    QVERIFY(finished.wait(SearchTimeoutMs));
    QCOMPARE(finished.count(), 1);
    // A short pause shows that no second WorkFinished follows the first.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    // The finished build leaves its index file next to the database, with the .kvidx suffix.
    QVERIFY(QFile::exists(fTemp->path() + "/large.kvidx"));
}

void TQueryFrameTest::destroyingAWorkingPanelStopsItsSearch()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString large = MakeLargeDatabase(fTemp->path());
    auto panel = Panel(data.Query, {large});
    TIndexBuildGate gate;
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), SearchTimeoutMs);

    // The owner should wait for WorkFinished; a panel destroyed anyway stops its search and
    // waits for its thread (the UI thread is blocked meanwhile, so another thread opens the
    // gate), and nothing reaches the destroyed panel afterwards.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.Release();
    });
    panel.reset();
    opener.join();
    // The pause lets queued events run, so any signal aimed at the destroyed panel would arrive
    // now.
    QTest::qWait(100);
}

void TQueryFrameTest::closingDuringAnIndexBuildStopsItAndLeavesNothing()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    // With the slowed build, the index takes seconds, long enough to be stopped partway.
    const QString slow = MakeSlowBuildDatabase(fTemp->path(), 5);
    auto panel = Panel(data.Query, {slow});
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(panel->ProgressLabel->text().contains(QStringLiteral("Indexing")),
                             SearchTimeoutMs);
    // The bar shows the fraction that the builder reports.
    QCOMPARE(panel->ProgressIndicator->maximum(), 1000);
    QVERIFY(panel->ProgressIndicator->value() > 0);

    QElapsedTimer timer;
    timer.start();
    // RequestClose must stop the build within 5 s despite the 200 ms pauses of the message hook.
    panel->RequestClose();
    QVERIFY(finished.count() == 1 || finished.wait(5000));
    const qint64 took = timer.elapsed();
    // The hook is put back before the timing check, so later tests run at normal speed even when
    // that check fails.
    SetProcessMessagesHook(&ProcessMessagesOnUiThread);
    QVERIFY2(took < 5000, qPrintable(QString::number(took) + " ms"));
    // Only the three input files remain, so the stopped build left no partial index behind.
    QCOMPARE(QDir(fTemp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("query.fa"), QStringLiteral("reads.fa"),
                          QStringLiteral("slow.fa")}));
}

void TQueryFrameTest::typingKeepsThresholdsInTheirRange_data()
{
    QTest::addColumn<bool>("identityField");
    QTest::addColumn<bool>("german");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("usable");

    // The validators refuse keystrokes they cannot take, so "shown" is what is left after typing
    // "typed".
    QTest::newRow("letters are refused") << false << false << "abc"
                                         << "" << false;
    QTest::newRow("no minus sign") << false << false << "-5"
                                   << "5" << true;
    // The point is refused in a count, so "70.5" leaves "705".
    QTest::newRow("no decimals in a count") << false << false << "70.5"
                                            << "705" << true;
    // "0" can be typed, but a count must be at least 1, so the field is not acceptable.
    QTest::newRow("zero matches") << false << false << "0"
                                  << "0" << false;
    QTest::newRow("identity with a point") << true << false << "92.5"
                                           << "92.5" << true;
    // "150" can be typed, but it lies outside 0 to 100 and so is not acceptable.
    QTest::newRow("identity above 100") << true << false << "150"
                                        << "150" << false;
    // Under the C locale the comma is refused, leaving "925", which is above 100 and so unusable.
    QTest::newRow("identity with a comma where the point is the separator")
        << true << false << "92,5"
        << "925" << false;
    QTest::newRow("German identity with a comma") << true << true << "92,5"
                                                  << "92,5" << true;
    // The minus sign is refused, so "-1" leaves "1".
    QTest::newRow("negative identity") << true << false << "-1"
                                       << "1" << true;
}

void TQueryFrameTest::typingKeepsThresholdsInTheirRange()
{
    QFETCH(bool, identityField);
    QFETCH(bool, german);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, usable);
    if (german) {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    auto panel = Panel();
    QLineEdit* edit = identityField ? panel->EditMinIdentity : panel->EditMinMatchCount;
    // Selecting all and pressing Delete empties the field first, so typing does not append to the
    // default 70 or 90.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, typed);

    QCOMPARE(edit->text(), shown);
    QCOMPARE(edit->hasAcceptableInput(), usable);
    // An unusable field is tinted; its tooltip names what it takes.
    QCOMPARE(edit->palette().color(QPalette::Base) == panel->palette().color(QPalette::Base),
             usable);
    QVERIFY(edit->toolTip().contains(identityField ? QStringLiteral("0 to 100")
                                                   : QStringLiteral("from 1")));
}

void TQueryFrameTest::typedUnusableThresholdStopsAtTheField()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    auto panel = Panel(data.Query, {data.Reads});
    panel->EditMinIdentity->setFocus();
    panel->EditMinIdentity->selectAll();
    QTest::keyClicks(panel->EditMinIdentity, QStringLiteral("101"));
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);

    // Neither a conversion error nor a search: the field takes the keyboard.
    QVERIFY(fMessages->Raw().empty());
    QVERIFY(!panel->Working());
    QCOMPARE(panel->focusWidget(), static_cast<QWidget*>(panel->EditMinIdentity));

    // The typed "95" becomes the whole text, as hasAcceptableInput shows, so the refused "101"
    // does not stay in front of it.
    QTest::keyClicks(panel->EditMinIdentity, QStringLiteral("95"));
    QVERIFY(panel->EditMinIdentity->hasAcceptableInput());
    RunSearch(*panel);
    QVERIFY(fMessages->Raw().empty());
    QVERIFY(panel->QueryResultModel->rowCount() > 0);
    for (int row = 0; row < panel->QueryResultModel->rowCount(); ++row) {
        QVERIFY(panel->QueryResultModel->myrecord(row).Identity >= 95);
    }
}

namespace {

std::string Gzipped(const std::string& aText)
{
    z_stream stream{};
    // Window bits 15 + 16 make deflate write a gzip header and trailer instead of the zlib ones.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // compressBound counts only the zlib wrapper; the extra 64 bytes leave room for the larger
    // gzip header and trailer.
    std::string out(compressBound(static_cast<uLong>(aText.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
    stream.avail_in = static_cast<uInt>(aText.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The buffer holds the whole output, so a single deflate call with Z_FINISH writes everything.
    deflate(&stream, Z_FINISH);
    // total_out is the compressed size; the unused rest of the buffer is cut off.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

void TQueryFrameTest::databasesThatCannotBeSearchedAreMarked_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("note");

    const std::string fasta = ">r1\nACGTACGTACGTAAAC\n";
    // An empty problem means the database can be searched. The note is the format line shown in
    // its tooltip.
    QTest::newRow("FASTA") << QByteArray::fromStdString(fasta) << ""
                           << "FASTA";
    QTest::newRow("FASTQ") << QByteArray("@r1\nACGTACGT\n+\nIIIIIIII\n") << ""
                           << "FASTQ";
    QTest::newRow("gzip FASTA") << QByteArray::fromStdString(Gzipped(fasta)) << ""
                                << "FASTA, gzip-compressed";
    QTest::newRow("text") << QByteArray("Dear reader,\nthis is a letter.\n")
                          << "no FASTA or FASTQ records in"
                          << "";
    // The length of 16 must be given because the text contains zero bytes, which would end a plain
    // C string early.
    QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
                         << "no FASTA or FASTQ records in"
                         << "";
    QTest::newRow("empty") << QByteArray() << "no FASTA or FASTQ records in"
                           << "";
    QTest::newRow("gzip text") << QByteArray::fromStdString(Gzipped("just words\n"))
                               << "no FASTA or FASTQ records in"
                               << "";
    // The "<folder>" marker makes the test create a directory under that name instead of a file.
    QTest::newRow("folder") << QByteArray("<folder>") << "a folder, not a sequence file"
                            << "";
}

void TQueryFrameTest::databasesThatCannotBeSearchedAreMarked()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    QFETCH(QString, note);
    const QString name = fTemp->path() + "/db";
    // A folder is made instead of a file, to check that a folder is reported as such.
    if (content == "<folder>") {
        QVERIFY(QDir().mkdir(name));
    } else {
        WriteText(name, content.toStdString());
    }
    auto panel = Panel({}, {name});

    QCOMPARE(panel->Databases(), QStringList{name});
    const QListWidgetItem* item = panel->SequenceDatabasesListBox->item(0);
    if (problem.isEmpty()) {
        QVERIFY(panel->DatabaseProblemAt(0).isEmpty());
        QVERIFY(item->icon().isNull());
        // A usable database has no icon; its tooltip is the path, a newline and the format.
        QCOMPARE(item->toolTip(), name + "\n" + note);
    } else {
        QVERIFY2(panel->DatabaseProblemAt(0).contains(problem),
                 qPrintable(panel->DatabaseProblemAt(0)));
        QVERIFY(!item->icon().isNull());
        // An unusable database gets an icon, and its tooltip starts with the problem.
        QVERIFY(item->toolTip().startsWith(panel->DatabaseProblemAt(0)));
    }
}

void TQueryFrameTest::searchLeavesOutUnusableDatabasesAndSaysSo()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString empty = fTemp->path() + "/empty.fa";
    WriteText(empty, "");
    const QString folder = fTemp->path() + "/folder";
    QVERIFY(QDir().mkdir(folder));
    // Of the three databases only reads.fa holds records: the empty file and the folder are left
    // out.
    auto panel = Panel(data.Query, {empty, data.Reads, folder});
    RunSearch(*panel);

    // The readable database is searched; the others are named, and no index is made for them.
    QVERIFY(fMessages->Raw().empty());
    QVERIFY(panel->QueryResultModel->rowCount() > 3);
    QVERIFY(
        panel->QueryResultModel->data(panel->QueryResultModel->index(0), THitListModel::IsHitRole)
            .toBool());
    const QString label = panel->ProgressLabel->text();
    // The progress line names each database left out, together with its reason.
    QVERIFY2(label.contains(QStringLiteral("Not searched: no FASTA or FASTQ records in ") + empty),
             qPrintable(label));
    QVERIFY(label.contains(folder + QStringLiteral(": a folder")));
    // No index file is made for a database that is left out.
    QVERIFY(!QFile::exists(fTemp->path() + "/empty.kvidx"));

    // With nothing left to search, the reasons are the error.
    auto alone = Panel(data.Query, {empty});
    // With only an unusable database, the search does not run and the reasons become one error
    // message.
    RunSearch(*alone);
    QCOMPARE(fMessages->Raw().size(), std::size_t{1});
    QVERIFY(QString::fromStdString(fMessages->Raw().front())
                .contains(QStringLiteral("no FASTA or FASTQ records in ") + empty));
    QVERIFY(!QFile::exists(fTemp->path() + "/empty.kvidx"));
}

void TQueryFrameTest::stopButtonStopsAnIndexBuild()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    // A different seed from the closing test gives this slow database different bases.
    const QString slow = MakeSlowBuildDatabase(fTemp->path(), 6);
    auto panel = Panel(data.Query, {slow});
    // An earlier placeholder in the list, present while the stop is requested.
    panel->QueryResultModel->SetPlaceholder(QStringLiteral("earlier"));
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(panel->ProgressLabel->text().contains(QStringLiteral("Indexing")),
                             SearchTimeoutMs);

    QElapsedTimer timer;
    timer.start();
    // Escape on the result list asks the work to stop. The button then reads "Stopping ..." and
    // stays disabled until the thread has ended.
    QTest::keyClick(panel->QueryResultListBox, Qt::Key_Escape);
    QCOMPARE(panel->QueryButton->text(), QStringLiteral("Stopping ..."));
    QVERIFY(!panel->QueryButton->isEnabled());
    QVERIFY(finished.count() == 1 || finished.wait(5000));
    const qint64 took = timer.elapsed();
    // The hook is put back before the timing check, so the second search below and later tests run
    // at normal speed.
    SetProcessMessagesHook(&ProcessMessagesOnUiThread);
    QVERIFY2(took < 5000, qPrintable(QString::number(took) + " ms"));
    QCOMPARE(panel->ProgressLabel->text(), QStringLiteral("Search stopped"));
    QCOMPARE(panel->QueryButton->text(), QStringLiteral("Query"));
    QVERIFY(panel->QueryButton->isEnabled());
    QVERIFY(fMessages->Raw().empty());
    // The stopped build leaves no partial index.
    QVERIFY(!QFile::exists(fTemp->path() + "/slow.kvidx"));

    // The button itself stops a search as well, and the panel searches again afterwards.
    finished.clear();
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    // The first click starts a search on the normal-speed database, and the second click on the
    // same button stops it.
    QVERIFY(panel->Searching());
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    QVERIFY(finished.count() == 1 || finished.wait(SearchTimeoutMs));
    QVERIFY(!panel->Working());
}

void TQueryFrameTest::progressCountsAlignedCandidates()
{
    auto panel = Panel();
    const auto report = [](TProgressStage aStage, uint64_t aAligned, uint64_t aCandidates) {
        TProgress progress;
        progress.Stage = aStage;
        progress.Text = "[00h:00m:01s] Checking alignments, ID: 7";
        progress.Aligned = aAligned;
        progress.Candidates = aCandidates;
        return progress;
    };
    // An aligning report sets the progress line to the report's text and the count label to its
    // counts.
    panel->ShowProgressReport(report(TProgressStage::Aligning, 250, 1000));
    QCOMPARE(panel->ProgressLabel->text(),
             QStringLiteral("[00h:00m:01s] Checking alignments, ID: 7"));
    QCOMPARE(panel->AlignedLabel->text(), QStringLiteral("aligned 250 of 1000 candidates"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    panel->ShowProgressReport(report(TProgressStage::Aligning, 1500, 2000));
    // The counts are formatted with the default locale's group separator, a point under German.
    QCOMPARE(panel->AlignedLabel->text(), QStringLiteral("aligned 1.500 of 2.000 candidates"));
    QLocale::setDefault(QLocale::c());
    panel->ShowProgressReport(report(TProgressStage::Aligning, 250, 1000));
    // Here the bar's maximum is the candidate count and its value the aligned count.
    QCOMPARE(panel->ProgressIndicator->maximum(), 1000);
    QCOMPARE(panel->ProgressIndicator->value(), 250);

    panel->ShowProgressReport(report(TProgressStage::Aligning, 1000, 1000));
    QCOMPARE(panel->ProgressIndicator->value(), 1000);
    // A stage without a measure leaves the bar busy and the count away.
    panel->ShowProgressReport(report(TProgressStage::Note, 0, 0));
    // A maximum of 0 puts a QProgressBar into its busy mode, and the count label is emptied.
    QCOMPARE(panel->ProgressIndicator->maximum(), 0);
    QVERIFY(panel->AlignedLabel->text().isEmpty());

    // The engine's reports carry counts that grow up to the candidates found.
    const TSearchData data = MakeSearchData(fTemp->path());
    TSimpleSequenceSample query;
    // Reads record 0 of the query file, the first record, as the engine's query.
    TRandomSequenceReader(data.Query.toStdString()).ReadSample(0, query);
    TKVQuery engine;
    std::vector<TProgress> reports;
    // The callback keeps only aligning reports, which are the ones that carry counts.
    engine.OnProgress([&](const void*, const TProgress& aProgress) {
        if (aProgress.Stage == TProgressStage::Aligning) {
            reports.push_back(aProgress);
        }
    });
    engine.AddDatabase(data.Reads.toStdString());
    // Start runs the search on this thread and returns its hits; all reports have arrived by the
    // time it returns.
    const TQueryResult hits = engine.Start(query.SSSeq, TSearchSettings());
    QVERIFY(!hits.empty());
    QVERIFY(!reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Each report counts at least as many candidates as there are hits, and never more aligned
        // than candidates.
        QVERIFY(reports[i].Candidates >= hits.size());
        QVERIFY(reports[i].Aligned <= reports[i].Candidates);
        if (i > 0) {
            // The aligned count never goes down from one report to the next.
            QVERIFY(reports[i].Aligned >= reports[i - 1].Aligned);
        }
    }
}

void TQueryFrameTest::keyboardAloneRunsASearch()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    auto panel = Panel();
    panel->activateWindow();
    // Key events reach the right widgets only once the window is active.
    QVERIFY(QTest::qWaitForWindowActive(panel.get()));
    panel->QuerySequenceEdit->setFocus();
    QTest::keyClicks(panel->QuerySequenceEdit, data.Query);
    QTest::keyClick(panel->QuerySequenceEdit, Qt::Key_Tab);
    // Tab leads from the query field to the Add button, SpeedButton1.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(panel->SpeedButton1));

    // The Add dialog, with a typed name confirmed by Enter.
    bool popupOpen = true;
    bool closedByEnter = false;
    WhenDialogShows(panel->OpenDialog1, [&](QFileDialog& aDialog) {
        auto* edit = aDialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // Without a name field there is nothing to type into. The dialog is rejected at once so
        // the wait ends, and the check on closedByEnter reports it.
        if (edit == nullptr) {
            aDialog.reject();
            return;
        }
        edit->setFocus();
        // Typing goes through the name completion (the dialog may also change to the folders
        // typed); the name is then confirmed whole.
        QTest::keyClicks(edit, data.Reads);
        // No completion popup may remain open once the typing is done.
        popupOpen = QApplication::activePopupWidget() != nullptr;
        edit->setText(data.Reads);
        // An Enter may only confirm what the dialog completed, or come while it still reads
        // the folder; the user presses it again. A loaded machine can take seconds to read it,
        // and a completion list that shows up late takes the Enter for its own entry (the
        // dialog then goes to that folder and empties the name): the user closes the list and
        // types the name again.
        const QDeadlineTimer enterDeadline(10000);
        while (aDialog.isVisible() && !enterDeadline.hasExpired()) {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                popup->close();
            }
            if (edit->text() != data.Reads) {
                edit->setText(data.Reads);
            }
            QTest::keyClick(edit, Qt::Key_Return);
            if (aDialog.isVisible()) {
                QTest::qWait(50);
            }
        }
        closedByEnter = !aDialog.isVisible();
        if (!closedByEnter) {
            aDialog.reject();
        }
    });
    // Ctrl+D on the Add button opens the add dialog.
    QTest::keyClick(panel->SpeedButton1, Qt::Key_D, Qt::ControlModifier);
    QVERIFY(!popupOpen);
    QVERIFY(closedByEnter);
    QCOMPARE(panel->Databases(), QStringList{data.Reads});
    // Nothing of the dialog keeps the keyboard: the list has it, and Tab goes on from there.
    QVERIFY(QApplication::activePopupWidget() == nullptr);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(panel->SequenceDatabasesListBox));
    // Tab order after the database list: minimum matches, minimum identity, then the Query button.
    for (QWidget* next : {static_cast<QWidget*>(panel->EditMinMatchCount),
                          static_cast<QWidget*>(panel->EditMinIdentity),
                          static_cast<QWidget*>(panel->QueryButton)}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);
    // Space presses the focused Query button, and the search starts at once.
    QTest::keyClick(panel->QueryButton, Qt::Key_Space);
    QVERIFY(panel->Working());
    QVERIFY(finished.wait(SearchTimeoutMs));
    QVERIFY(panel->QueryResultModel->rowCount() > 3);
    // After the search the keyboard goes to the result list.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(panel->QueryResultListBox));

    // Ctrl+Enter from any field searches again.
    finished.clear();
    // Ctrl+Return in a threshold field starts a new search.
    QTest::keyClick(panel->EditMinMatchCount, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(panel->Working());
    QVERIFY(finished.wait(SearchTimeoutMs));
}

namespace {

// Four hits in the order of a search result (most matches first).
TQueryResult BarHits()
{
    const auto hit = [](uint32_t aId, const char* aName, const char* aDatabase, float aIdentity,
                        uint32_t aMatches, bool aReverse, int32_t aOffset1, int32_t aOffset2) {
        TQueryEntry entry = ExampleHit();
        entry.DB_SeqId = aId;
        entry.DB_SampleName = aName;
        entry.DB_Name = aDatabase;
        entry.Identity = aIdentity;
        entry.Matches = aMatches;
        entry.IsRevCompDirection = aReverse;
        entry.Offset1 = aOffset1;
        entry.Offset2 = aOffset2;
        return entry;
    };
    // Matches of 100, 90, 80 and 75 give the search's order 1, 2, 3, 4. The identities 95, 99, 91
    // and 97 and the names "read_b/1", "read_a/2", "READ_C/1" and "other" give the other orders.
    // Hits 1 and 3 are forward and in one.fa; hits 2 and 4 are reverse and in two.fq.
    return {hit(1, "read_b/1", "/d/one.fa", 95, 100, false, 0, 50),
            hit(2, "read_a/2", "/d/two.fq", 99, 90, true, 0, 10),
            hit(3, "READ_C/1", "/d/one.fa", 91, 80, false, 5, 0),
            hit(4, "other", "/d/two.fq", 97, 75, true, 0, 200)};
}

} // namespace

void TQueryFrameTest::barSortsAndFiltersTheHits_data()
{
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("minIdentity");
    QTest::addColumn<int>("strand");
    QTest::addColumn<int>("database");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("ids");

    QTest::newRow("matches, the search's order")
        << 0 << "" << 0 << 0 << "" << QList<int>{1, 2, 3, 4};
    // Identity descending: 99 (2), 97 (4), 95 (1), 91 (3).
    QTest::newRow("identity") << 1 << "" << 0 << 0 << "" << QList<int>{2, 4, 1, 3};
    QTest::newRow("position on the query") << 2 << "" << 0 << 0 << "" << QList<int>{3, 2, 1, 4};
    // Upper-case bytes come before lower-case ones, so "READ_C/1" comes before "other", which
    // comes before "read_a/2" and then "read_b/1".
    QTest::newRow("read name, byte by byte") << 3 << "" << 0 << 0 << "" << QList<int>{3, 4, 2, 1};
    // one.fa's hits 1 and 3 come first and keep their search order, then two.fq's 2 and 4.
    QTest::newRow("database, stable within one")
        << 4 << "" << 0 << 0 << "" << QList<int>{1, 3, 2, 4};
    QTest::newRow("minimum identity") << 0 << "96" << 0 << 0 << "" << QList<int>{2, 4};
    // The bound is inclusive: 97 passes a minimum of 97.
    QTest::newRow("identity at the bound") << 0 << "97" << 0 << 0 << "" << QList<int>{2, 4};
    QTest::newRow("forward strand") << 0 << "" << 1 << 0 << "" << QList<int>{1, 3};
    QTest::newRow("reverse strand") << 0 << "" << 2 << 0 << "" << QList<int>{2, 4};
    // Index 2 is the second database, two.fq; index 0 shows all.
    QTest::newRow("second database") << 0 << "" << 0 << 2 << "" << QList<int>{2, 4};
    // The name filter ignores case and matches anywhere: "Read_" finds the three read names.
    QTest::newRow("name in any case") << 0 << "" << 0 << 0 << "Read_" << QList<int>{1, 2, 3};
    QTest::newRow("end of the name") << 0 << "" << 0 << 0 << "/1" << QList<int>{1, 3};
    QTest::newRow("nothing passes") << 0 << "" << 0 << 0 << "xyz" << QList<int>{};
    // Sort by identity, minimum 90, reverse strand, name containing "READ": only hit 2 is left;
    // hit 4 fails the name.
    QTest::newRow("all together") << 1 << "90" << 2 << 0 << "READ" << QList<int>{2};
}

void TQueryFrameTest::barSortsAndFiltersTheHits()
{
    QFETCH(int, order);
    QFETCH(QString, minIdentity);
    QFETCH(int, strand);
    QFETCH(int, database);
    QFETCH(QString, name);
    QFETCH(QList<int>, ids);
    auto panel = Panel();
    // The bar is disabled until there is a result to sort or filter.
    QVERIFY(!panel->HitBar->isEnabled());
    panel->FillHitList(BarHits(), true, 0);
    QVERIFY(panel->HitBar->isEnabled());
    // The database box has an "all" entry plus one entry per database: 1 + 2.
    QCOMPARE(panel->DatabaseBox->count(), 3);

    panel->SortBox->setCurrentIndex(order);
    QTest::keyClicks(panel->FilterMinIdentity, minIdentity);
    panel->StrandBox->setCurrentIndex(strand);
    panel->DatabaseBox->setCurrentIndex(database);
    QTest::keyClicks(panel->FilterName, name);

    const THitListModel& model = *panel->QueryResultModel;
    QList<int> shown;
    for (int row = 0; row < model.rowCount(); ++row) {
        shown.append(static_cast<int>(model.myrecord(row).DB_SeqId));
    }
    QCOMPARE(shown, ids);
    // The label counts the hits shown against the hits of the whole result.
    QCOMPARE(panel->HitCountLabel->text(), QStringLiteral("%1 of 4 hits").arg(ids.size()));
    // What a row shows, copies and exports is the record shown there.
    if (!ids.isEmpty()) {
        QVERIFY(model.RowText(0).startsWith(
            QString::fromStdString(HitTitle(model.myrecord(0))).replace("\r\n", "\n")));
        panel->QueryResultListBox->selectAll();
        // Copying takes the records in their shown order and filtering, so the last shown row's
        // name is in the text.
        QVERIFY(panel->QueryResultListBox->SelectedText().contains(
            QString::fromStdString(model.myrecord(model.rowCount() - 1).DB_SampleName)));
    }

    // A new result keeps the order and filters but lists its own databases.
    panel->FillHitList({ExampleHit()}, true, 0);
    // One database gives two entries, "all" and that database, and the box is hidden.
    QCOMPARE(panel->DatabaseBox->count(), 2);
    QVERIFY(panel->DatabaseBox->isHidden());
}

void TQueryFrameTest::hitItemsNameTheirDatabaseAndFullReadName()
{
    auto panel = Panel();
    const THitListModel& model = *panel->QueryResultModel;
    TQueryResult one = BarHits();
    for (TQueryEntry& hit : one) {
        hit.DB_Name = "/d/one.fa";
    }
    const std::string longName =
        "A00123:45:HXYZDRXX:1:1101:12345:1000 1:N:0:ACGTACGT+TTGCAACC end_6789";
    one[0].DB_SampleName = longName;
    panel->FillHitList(std::move(one), true, 0);
    // One database: no database on the items.
    QCOMPARE(model.data(model.index(0), THitListModel::DatabaseRole).toString(), QString());
    // The tooltip gives the full read name, which the row may cut, then the database path.
    QCOMPARE(model.data(model.index(0), Qt::ToolTipRole).toString(),
             QString::fromStdString(longName) + "\n/d/one.fa");

    panel->FillHitList(BarHits(), true, 0);
    // With several databases, each item names its database by file name only, without the folder.
    QCOMPARE(model.data(model.index(0), THitListModel::DatabaseRole).toString(),
             QStringLiteral("one.fa"));
    QCOMPARE(model.data(model.index(1), THitListModel::DatabaseRole).toString(),
             QStringLiteral("two.fq"));
    // The placeholder names nothing.
    panel->FillHitList({}, true, 0);
    // The placeholder row has no tooltip, and the bar is disabled again.
    QVERIFY(model.data(model.index(0), Qt::ToolTipRole).isNull());
    QVERIFY(!panel->HitBar->isEnabled());
}

void TQueryFrameTest::alignmentTextTakesTheThemesColour()
{
    auto panel = Panel();
    QPalette dark = panel->palette();
    dark.setColor(QPalette::Base, QColor(30, 30, 34));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::Mid, QColor(90, 90, 90));
    panel->setPalette(dark);
    panel->FillHitList({ExampleHit()}, true, 0);
    THitListView* list = panel->QueryResultListBox;
    // The short wait lets the list paint the new row before it is grabbed.
    QTest::qWait(50);
    const QImage image = list->viewport()->grab().toImage();
    // The grabbed image is in device pixels, while visualRect and AlignmentRect are in logical
    // ones. Points are scaled by this ratio before they are read.
    const qreal ratio = image.devicePixelRatio();
    const QRect box =
        THitListDelegate::AlignmentRect(list->visualRect(panel->QueryResultModel->index(0)))
            .adjusted(2, 2, -2, -2);
    int light = 0;
    int black = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor pixel = image.pixelColor(QPoint(x, y) * ratio);
            // Lightness above 100 counts as a letter drawn in the light text colour; below 15
            // counts as black.
            light += pixel.lightness() > 100 ? 1 : 0;
            black += pixel.lightness() < 15 ? 1 : 0;
        }
    }
    // Light letters on the dark ground, and no black ones.
    QVERIFY2(light > 20, qPrintable(QStringLiteral("%1 light, %2 black in %3x%4, centre %5")
                                        .arg(light)
                                        .arg(black)
                                        .arg(box.width())
                                        .arg(box.height())
                                        .arg(image.pixelColor(box.center() * ratio).name())));
    QCOMPARE(black, 0);
}

void TQueryFrameTest::searchInputsAreRememberedForNewTabs()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto first = Panel();
    // The first tab of all has the specified thresholds.
    QCOMPARE(first->EditMinMatchCount->text(), QStringLiteral("70"));
    QCOMPARE(first->EditMinIdentity->text(), QStringLiteral("90"));
    first->QuerySequenceEdit->setText(data.Query);
    first->AddDatabase(data.Reads);
    first->EditMinMatchCount->setText(QStringLiteral("60"));
    // The comma is typed because the German locale is the default.
    first->EditMinIdentity->setText(QStringLiteral("85,5"));
    first->LocalCheckBox->setChecked(true);
    RunSearch(*first);
    QVERIFY(fMessages->Raw().empty());

    // Later tabs start with the thresholds of the last search, in the user's notation, also after
    // a change of language.
    auto next = Panel();
    QCOMPARE(next->EditMinMatchCount->text(), QStringLiteral("60"));
    // The next tab shows the stored identity in the current locale's notation. The switch to C
    // below shows it as "85.5".
    QCOMPARE(next->EditMinIdentity->text(), QStringLiteral("85,5"));
    QVERIFY(next->LocalCheckBox->isChecked());
    QLocale::setDefault(QLocale::c());
    QCOMPARE(Panel()->EditMinIdentity->text(), QStringLiteral("85.5"));
    QCOMPARE(RecentQueries(), QStringList{data.Query});
    QCOMPARE(RecentDatabases(), QStringList{data.Reads});

    // Recent files: the latest first, no repeats, at most MaxRecentFiles.
    for (int i = 0; i < MaxRecentFiles + 2; ++i) {
        // Adds names 0 to MaxRecentFiles + 1, two more than the list keeps, so the oldest are
        // dropped.
        AddRecentDatabase(QStringLiteral("/d/%1.fa").arg(i));
    }
    // Adding "/d/5.fa" again moves it to the front and removes its older entry.
    AddRecentDatabase(QStringLiteral("/d/5.fa"));
    const QStringList recent = RecentDatabases();
    QCOMPARE(recent.size(), MaxRecentFiles);
    // After 5 come the newest of the loop: 11, which is MaxRecentFiles + 1, and then 10.
    QCOMPARE(recent.mid(0, 3), (QStringList{"/d/5.fa", "/d/11.fa", "/d/10.fa"}));
    QCOMPARE(recent.count(QStringLiteral("/d/5.fa")), 1);

    // A stored threshold out of range (a text the program set) is not taken up.
    auto last = Panel(data.Query, {data.Reads});
    // setText bypasses the validator, so "-5" is in the field and the search runs with it
    // converted.
    last->EditMinMatchCount->setText(QStringLiteral("-5"));
    RunSearch(*last);
    // The stored out-of-range count is not taken up: a new tab shows the default 70, not the
    // earlier 60.
    QCOMPARE(Panel()->EditMinMatchCount->text(), QStringLiteral("70"));
}

void TQueryFrameTest::dialogsOpenInTheFolderLastUsed()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString databases = fTemp->path() + "/databases";
    QVERIFY(QDir().mkdir(databases));
    QVERIFY(QFile::copy(data.Reads, databases + "/reads.fa"));
    auto panel = Panel();
    WhenDialogShows(panel->OpenDialog1, [&](QFileDialog& aDialog) {
        aDialog.setDirectory(fTemp->path());
        ChooseFiles(aDialog, {"query.fa"});
    });
    // Choosing from the temporary folder records that folder for query dialogs.
    panel->FileOpenButtonClick();
    QCOMPARE(panel->QuerySequenceEdit->text(), data.Query);
    WhenDialogShows(panel->OpenDialog1, [&](QFileDialog& aDialog) {
        aDialog.setDirectory(databases);
        ChooseFiles(aDialog, {"reads.fa"});
    });
    // Choosing from the databases subfolder records that folder for database dialogs.
    panel->SpeedButton1Click();
    QCOMPARE(panel->Databases(), QStringList{databases + "/reads.fa"});

    // A new tab's dialogs open where the user chose last, each kind of file apart.
    auto next = Panel();
    QString queryFolder;
    QString databaseFolder;
    WhenDialogShows(next->OpenDialog1, [&](QFileDialog& aDialog) {
        queryFolder = aDialog.directory().absolutePath();
        aDialog.reject();
    });
    next->FileOpenButtonClick();
    WhenDialogShows(next->OpenDialog1, [&](QFileDialog& aDialog) {
        databaseFolder = aDialog.directory().absolutePath();
        aDialog.reject();
    });
    next->SpeedButton1Click();
    // Each dialog of the new tab opens in the folder last used for its own kind of file.
    QCOMPARE(queryFolder, QDir(fTemp->path()).absolutePath());
    QCOMPARE(databaseFolder, QDir(databases).absolutePath());
}

void TQueryFrameTest::recordChooserSetsTheRecordInUse()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const std::string first = ">first one\nACGTACGTAC\n";
    const std::string second = ">second\nAAAACCCC\nGGGGTTTT\n";
    const std::string third = ">third record\nACGT\n";
    const QString file = fTemp->path() + "/three.fa";
    WriteText(file, first + second + third);
    // The first record is ">first one\n" (11 bytes) plus "ACGTACGTAC\n" (11 bytes), so the second
    // starts at byte 22.
    const auto at2 = static_cast<qlonglong>(first.size());
    // The second record is 8 + 9 + 9 = 26 bytes, so the third starts at byte 48.
    const auto at3 = static_cast<qlonglong>(first.size() + second.size());
    auto panel = Panel(file, {data.Reads});
    QComboBox* box = panel->QueryRecordBox;
    // The chooser follows the field by itself.
    QTRY_VERIFY(box->isVisible());

    QVERIFY(box->isEnabled());
    QCOMPARE(box->count(), 3);
    QCOMPARE(box->currentIndex(), 0);
    QCOMPARE(box->itemText(0), QStringLiteral("first one \u00B7 10 bases \u00B7 byte 0"));
    // The second record's 16 bases are counted over its two sequence lines.
    QCOMPARE(box->itemText(1), QStringLiteral("second \u00B7 16 bases \u00B7 byte %1").arg(at2));
    QVERIFY(box->toolTip().contains(QStringLiteral("first one")));

    // A position prefix selects the record at or after it.
    panel->QuerySequenceEdit->setText(QStringLiteral("[%1]%2").arg(at2 + 1).arg(file));
    panel->UpdateQueryRecords();
    QCOMPARE(box->currentIndex(), 2);

    // Choosing a record writes its prefix; the first record needs none.
    panel->QueryRecordChosen(1);
    QCOMPARE(panel->QuerySequenceEdit->text(), QStringLiteral("[%1]%2").arg(at2).arg(file));
    QCOMPARE(box->currentIndex(), 1);
    QSignalSpy named(panel.get(), &TQueryFrame1::QueryNamed);
    RunSearch(*panel);
    QCOMPARE(named.count(), 1);
    // The search reports the name of the record actually used.
    QCOMPARE(named.front().front().toString(), QStringLiteral("second"));
    panel->QueryRecordChosen(2);
    QCOMPARE(panel->QuerySequenceEdit->text(), QStringLiteral("[%1]%2").arg(at3).arg(file));
    panel->QueryRecordChosen(0);
    // Choosing record 0 removes the prefix, because byte 0 is the default.
    QCOMPARE(panel->QuerySequenceEdit->text(), file);
    QVERIFY(fMessages->Raw().empty());
}

void TQueryFrameTest::recordLineWithoutChoice_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("shown"); // empty: no record line

    QTest::newRow("one record") << "one.fa" << QByteArray(">only\nACGT\n")
                                << "only \u00B7 4 bases \u00B7 byte 0";
    QTest::newRow("gzip FASTQ") << "one.fq.gz"
                                << QByteArray::fromStdString(Gzipped("@r1\nACGTA\n+\nIIIII\n"))
                                << "r1 \u00B7 5 bases \u00B7 byte 0";
    std::string many;
    for (int i = 0; i < 1005; ++i) {
        // Each record ">rN\n" plus "ACGTACGT\n" is 13 bytes for N from 0 to 9 and 14 bytes for 10
        // to 99.
        many += ">r" + std::to_string(i) + "\nACGTACGT\n";
    }
    // Too many to choose from: the record in use is shown, the prefix chooses another.
    QTest::newRow("many records") << "[300]many.fa" << QByteArray::fromStdString(many)
                                  << "r23 \u00B7 8 bases \u00B7 byte 312";
    QTest::newRow("past the end") << "[999]one.fa" << QByteArray(">only\nACGT\n")
                                  << "no record at or after byte 999";
    QTest::newRow("text") << "letter.txt" << QByteArray("Dear reader,\n") << "";
    QTest::newRow("missing") << "missing.fa" << QByteArray("<none>") << "";
    QTest::newRow("bad prefix") << "[x]one.fa" << QByteArray(">only\nACGT\n") << "";
}

void TQueryFrameTest::recordLineWithoutChoice()
{
    QFETCH(QString, field);
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    // ParseQueryField throws for the "[x]" prefix. The fallback then drops the first three
    // characters, the bracket and x, to get the file name.
    const TQueryField parsed = [&] {
        try {
            return ParseQueryField(field.toStdString());
        } catch (const std::exception&) {
            return TQueryField{field.mid(3).toStdString(), 0};
        }
    }();
    const QString file = fTemp->path() + "/" + QString::fromStdString(parsed.FileName);
    if (content != "<none>") {
        WriteText(file, content.toStdString());
    }
    // The prefix, up to and including ']', is kept in front of the file's full path in the
    // temporary folder.
    const QString text = field.startsWith(QLatin1Char('['))
                             ? field.left(field.indexOf(QLatin1Char(']')) + 1) + file
                             : file;
    auto panel = Panel(text);
    panel->UpdateQueryRecords();

    // A record line appears only for a readable file and a usable prefix. It is a disabled box
    // with one entry.
    QCOMPARE(panel->QueryRecordBox->isVisible(), !shown.isEmpty());
    if (!shown.isEmpty()) {
        QVERIFY(!panel->QueryRecordBox->isEnabled());
        QCOMPARE(panel->QueryRecordBox->count(), 1);
        QCOMPARE(panel->QueryRecordBox->currentText(), shown);
    }
    // Typing a name never shows a message.
    QVERIFY(fMessages->Raw().empty());
}

void TQueryFrameTest::largeCopyRunsOffTheUiThread()
{
    auto panel = Panel();
    std::mt19937 random(5);
    const std::string read = RandomBases(random, 600);
    TQueryEntry hit = ExampleHit();
    // Two leading bases and a gap in the middle make the aligned query differ from the record, so
    // each row has a real alignment to print.
    hit.SetAlignedQuery("AC" + read.substr(0, 300) + "-" + read.substr(300));
    hit.SetAlignedRecord(read);
    hit.Offset1 = 0;
    hit.Offset2 = 2;
    TQueryResult hits;
    // Each row's text is roughly three lines of about 600 characters. Dividing LargeCopyCharacters
    // by 3 × 600 and adding 10 rows makes the whole selection pass that size.
    const std::size_t count = TQueryFrame1::LargeCopyCharacters / (3 * read.size()) + 10;
    for (std::size_t i = 0; i < count; ++i) {
        hit.DB_SeqId = static_cast<int64_t>(i);
        // Every third hit is reverse, so both title forms are copied.
        hit.IsRevCompDirection = i % 3 == 0;
        hits.push_back(hit);
    }
    panel->FillHitList(std::move(hits), true, 0);
    THitListView* list = panel->QueryResultListBox;
    list->setFocus();
    list->selectAll();
    // The expected text is built on the UI thread before the copy, to compare with what the worker
    // puts on the clipboard.
    const QString expected = list->SelectedText();
    QApplication::clipboard()->clear();
    QSignalSpy finished(panel.get(), &TQueryFrame1::WorkFinished);

    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    // The UI thread is back before the text is made.
    QVERIFY(panel->Working());
    // While the copy runs, the Query button is disabled.
    QVERIFY(!panel->QueryButton->isEnabled());
    QVERIFY(finished.wait(SearchTimeoutMs));
    QCOMPARE(QApplication::clipboard()->text(), expected);
    QVERIFY(panel->ProgressLabel->text().startsWith(QStringLiteral("Copied")));

    // A small selection is copied at once, as before.
    list->clearSelection();
    list->selectionModel()->select(panel->QueryResultModel->index(1), QItemSelectionModel::Select);
    // A single row is below LargeCopyCharacters, so it is copied during the key press without any
    // work starting.
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(!panel->Working());
    QCOMPARE(QApplication::clipboard()->text(), panel->QueryResultModel->RowText(1));
}

// QTEST_MAIN creates the application object and runs every private slot. The class is defined in
// this file, so its moc output is included after it.
QTEST_MAIN(TQueryFrameTest)
#include "QueryFrame_test.moc"
