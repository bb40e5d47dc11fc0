/*
 * Tests the main window TForm1 and the helpers around it. These cover how query tabs are opened,
 * numbered and closed through the custom tab bar, seeding a new search from a hit, and holding a
 * close while a search runs. They also cover the splash screen, the application-wide error
 * handler, message boxes requested from worker threads and reading file versions. Other tests
 * check what is remembered between starts, such as window size, split, recent files and index
 * folder. Before each test, init builds a temporary folder, a settings sandbox, a message recorder
 * and a shown TForm1. cleanup removes the form first and also resets the global splash pointer and
 * the index folder. The custom main creates a TVarnelleApplication so exceptions thrown in event
 * handlers reach its handler.
 */
#include "KV_UiTestSupport.h"
#include "index/KV_IndexLocation.h"
#include "ui/KV_FileInfo.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_UiSettings.h"
#include "ui/MainUnit.h"
#include "ui/QueryFrame.h"
#include "ui/SplashUnit.h"
#include "update/KV_UpdateCheck.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace uitest;

namespace {

// Bounds waits for searches, index builds and window changes that follow them.
constexpr int SearchTimeoutMs = 120'000;

// An object whose every event handler fails.
class TFailingObject : public QObject
{
public:
    explicit TFailingObject(std::string aMessage)
        : fMessage(std::move(aMessage))
    {
    }
    // Throws for every event it receives, whether sent or posted, so the test can see both routes
    // end at the application's handler.
    bool event(QEvent*) override { throw std::runtime_error(fMessage); }

private:
    // The text each thrown exception carries; the handler is expected to show it behind a fixed
    // prefix.
    std::string fMessage;
};

// Panel names carry the tab counter, so the list shows which panels survive and in what order.
QStringList PanelNames(const TForm1& aForm)
{
    QStringList names;
    for (int i = 0; i < aForm.TabControl1->count(); ++i) {
        names.append(aForm.Frame(i)->objectName());
    }
    return names;
}

} // namespace

class TMainUnitTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void newSearchTabsAreNumberedAndNeverReused();
    void closeMarkClosesATabAndTheRestOfTheHeaderSelectsIt();
    void searchOfAHitOpensASeededTab();
    void closingATabDuringASearchWaitsForTheSearch();
    void closingTheWindowDuringASearchWaitsForTheSearch();
    void splashShowsVersionAndYearThenTheCaptionFollows();
    void splashTimerClosesIt();
    void errorHandlerShowsTheMessageAndTheProgramGoesOn_data();
    void errorHandlerShowsTheMessageAndTheProgramGoesOn();
    void messagesAskedForByAWorkerShowOnTheUiThread();
    void fileInfoReadsTheVersionOfTheFile_data();
    void fileInfoReadsTheVersionOfTheFile();

    void windowAndSplitAreRemembered();
    void defaultWindowShowsSeveralHits();
    void recentMenuReopensFiles();
    void indexFolderSettingKeepsTheIndexesThere();
    void exampleFindsItsKnownHits();

private:
    // Clicks header aIndex aFromRight units left of its right end.
    void ClickHeader(int aIndex, int aFromRight);

    // Destroyed after the form in cleanup, together with the data written inside it.
    std::unique_ptr<QTemporaryDir> fTemp;
    std::unique_ptr<TMessageRecorder> fMessages;
    std::unique_ptr<TSettingsSandbox> fSettings;
    // Built last in init and destroyed first in cleanup, before the recorder and the settings
    // sandbox.
    std::unique_ptr<TForm1> fForm;
};

void TMainUnitTest::init()
{
    fTemp = std::make_unique<QTemporaryDir>();
    QVERIFY(fTemp->isValid());
    fSettings = std::make_unique<TSettingsSandbox>();
    fMessages = std::make_unique<TMessageRecorder>();
    fForm = std::make_unique<TForm1>();
    fForm->show();
    // Tab header rectangles and click positions are only reliable once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(fForm.get()));
}

void TMainUnitTest::cleanup()
{
    fForm.reset();
    fMessages.reset();
    fTemp.reset();
    // The splash test points this global at a stack object, which is gone after the test.
    SplashScreen = nullptr;
    SetIndexFolder({});
    fSettings.reset();
}

void TMainUnitTest::ClickHeader(int aIndex, int aFromRight)
{
    const QRect header = fForm->TabBar->tabRect(aIndex);
    // x = left + width - aFromRight; for a header at left 100 that is 80 wide, aFromRight 5 clicks
    // at x 175, inside the close mark.
    QTest::mouseClick(fForm->TabBar, Qt::LeftButton, Qt::NoModifier,
                      QPoint(header.left() + header.width() - aFromRight, header.center().y()));
}

void TMainUnitTest::newSearchTabsAreNumberedAndNeverReused()
{
    QCOMPARE(fForm->TabControl1->count(), 0);
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(fForm->CreateNewQueryTabButton, Qt::LeftButton);
    }
    // Three clicks give three panels numbered from the tab counter, starting at 0.
    QCOMPARE(PanelNames(*fForm), (QStringList{"NewFrame0", "NewFrame1", "NewFrame2"}));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(fForm->TabControl1->tabText(i), QStringLiteral("Query"));
    }
    QCOMPARE(fForm->TabControl1->currentIndex(), 2);
    TQueryFrame1* panel = fForm->Frame(2);
    // A new panel starts with a minimum match count of 70 and a minimum identity of 90.
    QCOMPARE(panel->EditMinMatchCount->text(), QStringLiteral("70"));
    QCOMPARE(panel->EditMinIdentity->text(), QStringLiteral("90"));
    QCOMPARE(panel->SequenceDatabasesListBox->dragDropMode(), QAbstractItemView::InternalMove);

    // A click 5 units from the right end closes tab 1 (NewFrame1). The next tab is NewFrame3 and
    // the counter reaches 4, so numbers of closed tabs are not reused.
    ClickHeader(1, 5);
    QTest::mouseClick(fForm->CreateNewQueryTabButton, Qt::LeftButton);
    QCOMPARE(PanelNames(*fForm), (QStringList{"NewFrame0", "NewFrame2", "NewFrame3"}));
    QCOMPARE(fForm->tabcounter, 4);
}

void TMainUnitTest::closeMarkClosesATabAndTheRestOfTheHeaderSelectsIt()
{
    for (int i = 0; i < 4; ++i) {
        fForm->CreateNewQueryTabButtonClick();
    }
    QTabWidget* tabs = fForm->TabControl1;

    // A click 10 units from the left end only selects the tab.
    ClickHeader(1, fForm->TabBar->tabRect(1).width() - 10);
    QCOMPARE(tabs->count(), 4);
    QCOMPARE(tabs->currentIndex(), 1);
    // At exactly CloseAreaWidth from the right end the point lies just outside the close mark; one
    // unit further right, as in the next click, lies inside it.
    ClickHeader(1, TQueryTabBar::CloseAreaWidth);
    QCOMPARE(tabs->count(), 4);

    // The close mark: the tab to the left of the closed one becomes the active one.
    ClickHeader(2, TQueryTabBar::CloseAreaWidth - 1);
    QCOMPARE(PanelNames(*fForm), (QStringList{"NewFrame0", "NewFrame1", "NewFrame3"}));
    QCOMPARE(tabs->currentIndex(), 1);

    // At index 0 the index stays; the next tab takes its place.
    ClickHeader(0, 3);
    QCOMPARE(PanelNames(*fForm), (QStringList{"NewFrame1", "NewFrame3"}));
    QCOMPARE(tabs->currentIndex(), 0);

    // QPointer becomes null once the panel is deleted; the deletion comes later than the tab's
    // removal, hence QTRY_VERIFY.
    QPointer<TQueryFrame1> last = fForm->Frame(1);
    ClickHeader(1, 3);
    ClickHeader(0, 3);
    QCOMPARE(tabs->count(), 0);
    QTRY_VERIFY(last.isNull());
}

void TMainUnitTest::searchOfAHitOpensASeededTab()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    fForm->CreateNewQueryTabButtonClick();
    TQueryFrame1* origin = fForm->Frame(0);
    origin->AddDatabase(data.Reads);
    origin->EditMinMatchCount->setText(QStringLiteral("60"));
    origin->EditMinIdentity->setText(QStringLiteral("85"));
    TQueryEntry hit;
    hit.DB_Name = data.Reads.toStdString();
    hit.DB_SeqId = 7;
    hit.DB_FilePosition = data.ReadPositions[7];
    hit.DB_SampleName = data.ReadNames[7];
    hit.SetAlignedQuery("ACGTACGTAC");
    hit.SetAlignedRecord("ACGTACGTAC");
    // Row 0 is an empty entry, so the clicked hit sits at row 1 and the test checks that the row,
    // not the first entry, is used.
    origin->FillHitList({TQueryEntry{}, hit}, true, 0);
    THitListView* list = origin->QueryResultListBox;
    const QRect row = list->visualRect(origin->QueryResultModel->index(1));

    // The click lands on the centre of the search button that the delegate draws within row 1.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      THitListDelegate::SearchButtonRect(row).center());

    QCOMPARE(fForm->TabControl1->count(), 2);
    QCOMPARE(fForm->TabControl1->currentIndex(), 1);
    QCOMPARE(fForm->TabControl1->tabText(1), QString::fromStdString(data.ReadNames[7]));
    TQueryFrame1* seeded = fForm->Frame(1);
    QCOMPARE(seeded->objectName(), QStringLiteral("NewFrame1"));
    // The seeded query names the hit's record as its file position in brackets, followed by the
    // database path.
    QCOMPARE(seeded->QuerySequenceEdit->text(),
             QStringLiteral("[%1]%2").arg(data.ReadPositions[7]).arg(data.Reads));
    // The databases and thresholds of the hit's tab come along.
    QCOMPARE(seeded->Databases(), QStringList{data.Reads});
    QCOMPARE(seeded->EditMinMatchCount->text(), QStringLiteral("60"));
    QCOMPARE(seeded->EditMinIdentity->text(), QStringLiteral("85"));

    // The seeded tab finds the hit's own record on top.
    QSignalSpy finished(seeded, &TQueryFrame1::WorkFinished);
    QTest::mouseClick(seeded->QueryButton, Qt::LeftButton);
    QVERIFY(finished.wait(SearchTimeoutMs));
    QVERIFY(seeded->QueryResultModel->rowCount() >= 1);
    // The hit is record 7, so the search seeded from it must rank that record first.
    QCOMPARE(seeded->QueryResultModel->myrecord(0).DB_SeqId, int64_t{7});
    QVERIFY(fMessages->Shown.isEmpty());

    // A tab's caption names its query record once a search has read it.
    TQueryFrame1* first = fForm->Frame(0);
    first->QuerySequenceEdit->setText(data.Query);
    QSignalSpy firstFinished(first, &TQueryFrame1::WorkFinished);
    QTest::mouseClick(first->QueryButton, Qt::LeftButton);
    QVERIFY(firstFinished.wait(SearchTimeoutMs));
    QCOMPARE(fForm->TabControl1->tabText(0), QStringLiteral("query origin=1801"));
}

void TMainUnitTest::closingATabDuringASearchWaitsForTheSearch()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    // The large database has to be indexed. The gate reports when the index build reaches it and
    // holds the build there until Release, which keeps the search running while the tab is closed.
    const QString large = MakeLargeDatabase(fTemp->path());
    fForm->CreateNewQueryTabButtonClick();
    fForm->CreateNewQueryTabButtonClick();
    QPointer<TQueryFrame1> panel = fForm->Frame(1);
    panel->QuerySequenceEdit->setText(data.Query);
    panel->AddDatabase(large);
    TIndexBuildGate gate;
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), SearchTimeoutMs);

    ClickHeader(1, 5);
    // The panel stays while its search runs: the tab says so, and the panel takes no input.
    QCOMPARE(fForm->TabControl1->count(), 2);
    QCOMPARE(fForm->TabControl1->tabText(1), QStringLiteral("Closing ..."));
    QVERIFY(panel->Working());
    QVERIFY(!panel->QueryResultListBox->isEnabled());
    // A second close click while the tab is already closing changes nothing.
    ClickHeader(1, 5);
    QCOMPARE(fForm->TabControl1->count(), 2);

    gate.Release();
    // Once the search is let go, the tab disappears without another click.
    QTRY_COMPARE_WITH_TIMEOUT(fForm->TabControl1->count(), 1, SearchTimeoutMs);
    QTRY_VERIFY(panel.isNull());
    QCOMPARE(PanelNames(*fForm), QStringList{"NewFrame0"});
    QCOMPARE(fForm->TabControl1->currentIndex(), 0);
    // Not even an unshown message was raised by closing during the search.
    QVERIFY(fMessages->Raw().empty());
}

void TMainUnitTest::closingTheWindowDuringASearchWaitsForTheSearch()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString large = MakeLargeDatabase(fTemp->path());
    fForm->CreateNewQueryTabButtonClick();
    TQueryFrame1* panel = fForm->Frame(0);
    panel->QuerySequenceEdit->setText(data.Query);
    panel->AddDatabase(large);
    TIndexBuildGate gate;
    QTest::mouseClick(panel->QueryButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(gate.Reached(), SearchTimeoutMs);

    // close() returns false while a search runs, and the window stays open; it hides by itself
    // once the search ends.
    QVERIFY(!fForm->close());
    QVERIFY(fForm->isVisible());

    gate.Release();
    QTRY_VERIFY_WITH_TIMEOUT(!fForm->isVisible(), SearchTimeoutMs);
    // The tab whose search was waited for is removed before the window hides.
    QCOMPARE(fForm->TabControl1->count(), 0);
}

void TMainUnitTest::splashShowsVersionAndYearThenTheCaptionFollows()
{
    // Removes the window from init, so the window built below is the only one and it works with
    // the splash set here.
    fForm.reset();
    TSplashScreen splash;
    SplashScreen = &splash;
    QString name;
    QString version;
    QString copyright;
    int interval = 0;
    bool running = false;
    // The splash runs modally; the user's click comes from a timer inside its event loop.
    QTimer::singleShot(300, [&] {
        name = splash.ApplicationNameLabel->text();
        version = splash.VersionLabel->text();
        copyright = splash.CopyrightLabel->text();
        interval = splash.Timer1->interval();
        running = splash.Timer1->isActive();
        // A right click on the splash closes it before its timer would.
        QTest::mouseClick(&splash, Qt::RightButton);
    });
    TForm1 form;
    form.show();

    // The caption is set only after the splash has closed, so the check waits for it.
    QTRY_COMPARE(form.windowTitle(), QStringLiteral("Varnelle 1.1.0.0, © Kelvora - Quillence"));
    QVERIFY(!splash.isVisible());
    QCOMPARE(name, QStringLiteral("Varnelle"));
    QCOMPARE(version, QStringLiteral("Version 1.1.0.0"));
    const QStringList lines = copyright.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].contains(QDate::currentDate().toString(QStringLiteral("yyyy"))));
    QVERIFY(lines[0].contains(QStringLiteral("Kelvora")));
    QCOMPARE(interval, 4000);
    QVERIFY(running);
    QCOMPARE(form.TabControl1->count(), 0);
}

void TMainUnitTest::splashTimerClosesIt()
{
    TSplashScreen splash;
    // Before it is shown the timer has 3,000 ms; showing the splash starts it at 4,000 ms.
    QCOMPARE(splash.Timer1->interval(), 3000);
    // Firing while hidden closes nothing.
    splash.Timer1Timer();
    QVERIFY(!splash.isVisible());
    splash.show();
    QVERIFY(splash.Timer1->isActive());
    QCOMPARE(splash.Timer1->interval(), 4000);
    splash.Timer1Timer();
    QVERIFY(!splash.isVisible());
    QVERIFY(!splash.Timer1->isActive());
}

void TMainUnitTest::errorHandlerShowsTheMessageAndTheProgramGoesOn_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("message") << "index file damaged";
    QTest::newRow("empty message") << "";
}

void TMainUnitTest::errorHandlerShowsTheMessageAndTheProgramGoesOn()
{
    QFETCH(QString, message);
    // The shown text is a fixed prefix, CR LF, then the message; with an empty message it ends
    // right after CR LF.
    const std::string expected = "Kelvora - Quillence - ERROR:\r\n" + message.toStdString();
    QCOMPARE(ErrorMessageText(message.toStdString()), expected);

    // An exception that escapes an event handler ends at the application's handler.
    TFailingObject failing(message.toStdString());
    QEvent event(QEvent::User);
    // Only this application type reaches the handler, and main creates it.
    QVERIFY(dynamic_cast<TVarnelleApplication*>(qApp) != nullptr);
    // sendEvent throws at once; the posted event throws during processEvents, so two identical
    // messages are expected.
    QCoreApplication::sendEvent(&failing, &event);
    QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
    QCoreApplication::processEvents();

    QCOMPARE(fMessages->Raw(), (std::vector<std::string>{expected, expected}));
    QCOMPARE(fMessages->Shown.size(), 2);
}

void TMainUnitTest::messagesAskedForByAWorkerShowOnTheUiThread()
{
    fMessages->Shown.clear();
    // Atomics because the worker writes these flags while the UI thread reads them.
    std::atomic<bool> returned{false};
    std::atomic<int> shownWhenReturned{-1};
    std::thread worker([&] {
        ShowMessage("Could not read or find file: \r\nx.fa");
        shownWhenReturned = fMessages->Shown.size();
        returned = true;
    });
    // QTRY_VERIFY keeps the UI thread's events running while it polls. The worker needs this for
    // its box to be shown, while a join alone would block the very thread that must show it.
    QTRY_VERIFY(returned.load());
    worker.join();

    // The worker waited until the box had been shown (and acknowledged) on the UI thread.
    QCOMPARE(shownWhenReturned.load(), 1);
    // The CR LF of the request is shown as a plain line break.
    QCOMPARE(fMessages->Shown, QStringList{"Could not read or find file: \nx.fa"});
    QVERIFY(fMessages->ShownOnUiThread);
}

void TMainUnitTest::fileInfoReadsTheVersionOfTheFile_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("version");
    QTest::newRow("no version information") << "just bytes"
                                            << "";
    // Blanks around the embedded version are trimmed from the result.
    QTest::newRow("version with blanks")
        << QString::fromStdString("head" + MakeVersionInfo("Varnelle", " 2.0.0.1 ") + "tail")
        << "2.0.0.1";
    QTest::newRow("missing file") << "<none>"
                                  << "";
}

void TMainUnitTest::fileInfoReadsTheVersionOfTheFile()
{
    QFETCH(QString, content);
    QFETCH(QString, version);
    QCOMPARE(QString::fromStdString(GetLocalFileInfo(RunningExecutableName())),
             QStringLiteral("1.1.0.0"));
    const QString file = fTemp->path() + "/program";
    if (content != QStringLiteral("<none>")) {
        WriteText(file, content.toStdString());
    }
    QCOMPARE(QString::fromStdString(GetLocalFileInfo(file.toStdString())), version);
}

namespace {

// Drags the handle between the inputs and the hits of aPanel by aDistance, as the mouse does.
void DragSplitter(TQueryFrame1& aPanel, int aDistance)
{
    // Handle 1 lies between the inputs (part 0) and the hits (part 1); a negative vertical
    // distance moves it up and shrinks the inputs.
    QSplitterHandle* handle = aPanel.Splitter->handle(1);
    const QPoint from = handle->rect().center();
    const QPoint to = from + QPoint(0, aDistance);
    // Events are sent straight to the handle in its own coordinates, with the left button held
    // during the move, as a real drag would deliver them.
    QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
}

// Returns nullptr when no entry has that exact text; the tests call through the result directly.
QAction* MenuEntry(QMenu* aMenu, const QString& aText)
{
    for (QAction* action : aMenu->actions()) {
        if (action->text() == aText) {
            return action;
        }
    }
    return nullptr;
}

} // namespace

void TMainUnitTest::windowAndSplitAreRemembered()
{
    fForm->resize(900, 640);
    fForm->CreateNewQueryTabButtonClick();
    TQueryFrame1* panel = fForm->Frame(0);
    // Waits until the splitter has been laid out and the hits part has a size.
    QTRY_VERIFY(panel->Splitter->sizes().at(1) > 0);
    const int inputs = panel->Splitter->sizes().at(0);
    DragSplitter(*panel, -40);
    QCOMPARE(panel->Splitter->sizes().at(0), inputs - 40);
    // A tab opened later takes the new split.
    fForm->CreateNewQueryTabButtonClick();
    QTRY_COMPARE(fForm->Frame(1)->Splitter->sizes().at(0), inputs - 40);
    // With no search running, the close succeeds and the size and split are stored in the
    // sandboxed settings.
    QVERIFY(fForm->close());

    // The next start: the window's size and the split as they were.
    fForm = std::make_unique<TForm1>();
    fForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(fForm.get()));
    QCOMPARE(fForm->size(), QSize(900, 640));
    fForm->CreateNewQueryTabButtonClick();
    QTRY_COMPARE(fForm->Frame(0)->Splitter->sizes().at(0), inputs - 40);
}

void TMainUnitTest::defaultWindowShowsSeveralHits()
{
    // The window's size on a screen of 1,280 x 960 or more.
    fForm->resize(1200, 860);
    fForm->CreateNewQueryTabButtonClick();
    TQueryFrame1* panel = fForm->Frame(0);
    TQueryEntry hit;
    hit.DB_Name = "reads.fa";
    hit.DB_SampleName = "read";
    hit.SetAlignedQuery("ACGTACGTAC");
    hit.SetAlignedRecord("ACGTACGTAC");
    // Twenty copies of the same hit, more than the list can show at once.
    panel->FillHitList(TQueryResult(20, hit), true, 0);
    // The list must show at least three rows; on failure the message reports the list height and
    // both splitter parts.
    QTRY_VERIFY2(panel->QueryResultListBox->viewport()->height() >=
                     3 * THitListDelegate::ItemHeight,
                 qPrintable(QStringLiteral("list %1, splitter %2/%3")
                                .arg(panel->QueryResultListBox->viewport()->height())
                                .arg(panel->Splitter->sizes().at(0))
                                .arg(panel->Splitter->sizes().at(1))));
    // The hits get more room than the inputs.
    QVERIFY(panel->Splitter->sizes().at(1) > 2 * panel->Splitter->sizes().at(0));
}

void TMainUnitTest::recentMenuReopensFiles()
{
    fForm->FillRecentMenu();
    // An empty history shows "none yet" and a disabled clear entry.
    QVERIFY(MenuEntry(fForm->RecentMenu, QStringLiteral("none yet")) != nullptr);
    QVERIFY(!MenuEntry(fForm->RecentMenu, QStringLiteral("Clear this list"))->isEnabled());

    AddRecentQuery(QStringLiteral("[12]/data/queries.fa"));
    AddRecentDatabase(QStringLiteral("/data/reads one.fq.gz"));
    AddRecentDatabase(QStringLiteral("/data/R&D.fa"));
    fForm->FillRecentMenu();
    // A chosen query goes into a new tab when there is none ...
    MenuEntry(fForm->RecentMenu, QStringLiteral("[12]/data/queries.fa"))->trigger();
    QCOMPARE(fForm->TabControl1->count(), 1);
    QCOMPARE(fForm->Frame(0)->QuerySequenceEdit->text(), QStringLiteral("[12]/data/queries.fa"));
    // ... and a chosen database into the current tab.
    fForm->FillRecentMenu();
    // In action text "&" marks a shortcut, so the entry for "/data/R&D.fa" reads "R&&D"; the path
    // added to the panel keeps a single "&".
    MenuEntry(fForm->RecentMenu, QStringLiteral("/data/R&&D.fa"))->trigger();
    MenuEntry(fForm->RecentMenu, QStringLiteral("/data/reads one.fq.gz"))->trigger();
    QCOMPARE(fForm->TabControl1->count(), 1);
    // Databases are added in the order the entries were chosen.
    QCOMPARE(fForm->Frame(0)->Databases(), (QStringList{"/data/R&D.fa", "/data/reads one.fq.gz"}));

    MenuEntry(fForm->RecentMenu, QStringLiteral("Clear this list"))->trigger();
    QVERIFY(RecentQueries().isEmpty());
    QVERIFY(RecentDatabases().isEmpty());
}

void TMainUnitTest::indexFolderSettingKeepsTheIndexesThere()
{
    const TSearchData data = MakeSearchData(fTemp->path());
    const QString folder = fTemp->path() + "/indexes";
    // Choosing the folder also creates it.
    fForm->ChooseIndexFolder(folder);
    QVERIFY(QFileInfo(folder).isDir());
    fForm->CreateNewQueryTabButtonClick();
    TQueryFrame1* panel = fForm->Frame(0);
    panel->QuerySequenceEdit->setText(data.Query);
    panel->AddDatabase(data.Reads);
    QSignalSpy finished(panel, &TQueryFrame1::WorkFinished);
    panel->QueryButtonClick();
    QVERIFY(finished.wait(SearchTimeoutMs));
    QVERIFY(panel->QueryResultModel->HitCount() > 0);
    // No index is written beside the database; exactly one index file lands in the chosen folder.
    QVERIFY(!QFile::exists(fTemp->path() + "/reads.kvidx"));
    QCOMPARE(QDir(folder).entryList({QStringLiteral("*.kvidx")}).size(), 1);

    // The next start keeps the setting; "Beside each database" ends it.
    fForm = std::make_unique<TForm1>();
    QVERIFY(
        QString::fromStdString(IndexFileNameOf(data.Reads.toStdString())).startsWith(folder + "/"));
    fForm->FillIndexFolderMenu();
    QVERIFY(MenuEntry(fForm->IndexFolderMenu, QStringLiteral("In ") + folder)->isChecked());
    // "Beside each database" puts the index next to the database again and clears the stored
    // folder.
    MenuEntry(fForm->IndexFolderMenu, QStringLiteral("Beside each database"))->trigger();
    QCOMPARE(QString::fromStdString(IndexFileNameOf(data.Reads.toStdString())),
             fTemp->path() + "/reads.kvidx");
    QVERIFY(SavedIndexFolder().isEmpty());
    QVERIFY(fMessages->Shown.isEmpty());
}

void TMainUnitTest::exampleFindsItsKnownHits()
{
    const QString example = TForm1::ExampleFolder();
    // The folder comes from the build; an empty result means the example target was not built.
    QVERIFY2(!example.isEmpty(), "the build makes the example (target example_data)");
    // Its index goes to the test's folder, not into the build.
    fForm->ChooseIndexFolder(fTemp->path());
    fForm->ExampleButton->click();

    QCOMPARE(fForm->TabControl1->count(), 1);
    TQueryFrame1* panel = fForm->Frame(0);
    // The button opens a tab and starts its search at once.
    QVERIFY(panel->Searching());
    QSignalSpy finished(panel, &TQueryFrame1::WorkFinished);
    QVERIFY(finished.wait(SearchTimeoutMs));
    QVERIFY(fMessages->Shown.isEmpty());
    QCOMPARE(fForm->TabControl1->tabText(0),
             QStringLiteral("example_query origin=400001 length=2000"));
    // The hits of the example's golden table, in the same order.
    QFile golden(QStringLiteral(VARNELLE_GOLDEN_FOLDER "/example-hits.tsv"));
    QVERIFY(golden.open(QIODevice::ReadOnly));
    // Each golden row is tab-separated, and its second field holds the expected sample name. The
    // hit's sample name is compared up to its first space, row by row and in order.
    const QStringList rows = QString::fromUtf8(golden.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(panel->QueryResultModel->HitCount(), static_cast<int>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const QString name =
            QString::fromStdString(panel->QueryResultModel->myrecord(i).DB_SampleName);
        QCOMPARE(name.section(QLatin1Char(' '), 0, 0), rows[i].section(QLatin1Char('\t'), 1, 1));
    }
}

int main(int argc, char** argv)
{
    // The error handler test needs this application type, whose handler catches exceptions that
    // escape event handlers.
    TVarnelleApplication app(argc, argv);
    // The tests close main windows; the test program goes on.
    QApplication::setQuitOnLastWindowClosed(false);
    TMainUnitTest test;
    // Records this source file's folder so Qt Test can find test data relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "MainUnit_test.moc"
