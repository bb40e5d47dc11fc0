#include "KV_UiTestSupport.h"
#include "ui/KV_FileInfo.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/MainUnit.h"
#include "ui/QueryFrame.h"
#include "ui/SplashUnit.h"
#include "update/KV_UpdateCheck.h"

#include <QDate>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace uitest;

namespace {

constexpr int SearchTimeoutMs = 120'000;

// An object whose every event handler fails.
class TFailingObject : public QObject
{
public:
    explicit TFailingObject(std::string aMessage)
        : fMessage(std::move(aMessage))
    {
    }
    bool event(QEvent*) override { throw std::runtime_error(fMessage); }

private:
    std::string fMessage;
};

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

private:
    // Clicks header aIndex aFromRight units left of its right end.
    void ClickHeader(int aIndex, int aFromRight);

    std::unique_ptr<QTemporaryDir> fTemp;
    std::unique_ptr<TMessageRecorder> fMessages;
    std::unique_ptr<TForm1> fForm;
};

void TMainUnitTest::init()
{
    fTemp = std::make_unique<QTemporaryDir>();
    QVERIFY(fTemp->isValid());
    fMessages = std::make_unique<TMessageRecorder>();
    fForm = std::make_unique<TForm1>();
    fForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(fForm.get()));
}

void TMainUnitTest::cleanup()
{
    fForm.reset();
    fMessages.reset();
    fTemp.reset();
    SplashScreen = nullptr;
}

void TMainUnitTest::ClickHeader(int aIndex, int aFromRight)
{
    const QRect header = fForm->TabBar->tabRect(aIndex);
    QTest::mouseClick(fForm->TabBar, Qt::LeftButton, Qt::NoModifier,
                      QPoint(header.left() + header.width() - aFromRight, header.center().y()));
}

void TMainUnitTest::newSearchTabsAreNumberedAndNeverReused()
{
    QCOMPARE(fForm->TabControl1->count(), 0);
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(fForm->CreateNewQueryTabButton, Qt::LeftButton);
    }
    QCOMPARE(PanelNames(*fForm), (QStringList{"NewFrame0", "NewFrame1", "NewFrame2"}));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(fForm->TabControl1->tabText(i), QStringLiteral("Query"));
    }
    QCOMPARE(fForm->TabControl1->currentIndex(), 2);
    TQueryFrame1* panel = fForm->Frame(2);
    QCOMPARE(panel->EditMinMatchCount->text(), QStringLiteral("70"));
    QCOMPARE(panel->EditMinIdentity->text(), QStringLiteral("90"));
    QCOMPARE(panel->SequenceDatabasesListBox->dragDropMode(), QAbstractItemView::InternalMove);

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

    ClickHeader(1, fForm->TabBar->tabRect(1).width() - 10);
    QCOMPARE(tabs->count(), 4);
    QCOMPARE(tabs->currentIndex(), 1);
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
    origin->FillHitList({TQueryEntry{}, hit}, true, 0);
    THitListView* list = origin->QueryResultListBox;
    const QRect row = list->visualRect(origin->QueryResultModel->index(1));

    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      THitListDelegate::SearchButtonRect(row).center());

    QCOMPARE(fForm->TabControl1->count(), 2);
    QCOMPARE(fForm->TabControl1->currentIndex(), 1);
    QCOMPARE(fForm->TabControl1->tabText(1), QString::fromStdString(data.ReadNames[7]));
    TQueryFrame1* seeded = fForm->Frame(1);
    QCOMPARE(seeded->objectName(), QStringLiteral("NewFrame1"));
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
    ClickHeader(1, 5);
    QCOMPARE(fForm->TabControl1->count(), 2);

    gate.Release();
    QTRY_COMPARE_WITH_TIMEOUT(fForm->TabControl1->count(), 1, SearchTimeoutMs);
    QTRY_VERIFY(panel.isNull());
    QCOMPARE(PanelNames(*fForm), QStringList{"NewFrame0"});
    QCOMPARE(fForm->TabControl1->currentIndex(), 0);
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

    QVERIFY(!fForm->close());
    QVERIFY(fForm->isVisible());

    gate.Release();
    QTRY_VERIFY_WITH_TIMEOUT(!fForm->isVisible(), SearchTimeoutMs);
    QCOMPARE(fForm->TabControl1->count(), 0);
}

void TMainUnitTest::splashShowsVersionAndYearThenTheCaptionFollows()
{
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
        QTest::mouseClick(&splash, Qt::RightButton);
    });
    TForm1 form;
    form.show();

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
    const std::string expected = "Kelvora - Quillence - ERROR:\r\n" + message.toStdString();
    QCOMPARE(ErrorMessageText(message.toStdString()), expected);

    // An exception that escapes an event handler ends at the application's handler.
    TFailingObject failing(message.toStdString());
    QEvent event(QEvent::User);
    QVERIFY(dynamic_cast<TVarnelleApplication*>(qApp) != nullptr);
    QCoreApplication::sendEvent(&failing, &event);
    QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
    QCoreApplication::processEvents();

    QCOMPARE(fMessages->Raw(), (std::vector<std::string>{expected, expected}));
    QCOMPARE(fMessages->Shown.size(), 2);
}

void TMainUnitTest::messagesAskedForByAWorkerShowOnTheUiThread()
{
    fMessages->Shown.clear();
    std::atomic<bool> returned{false};
    std::atomic<int> shownWhenReturned{-1};
    std::thread worker([&] {
        ShowMessage("Could not read or find file: \r\nx.fa");
        shownWhenReturned = fMessages->Shown.size();
        returned = true;
    });
    QTRY_VERIFY(returned.load());
    worker.join();

    // The worker waited until the box had been shown (and acknowledged) on the UI thread.
    QCOMPARE(shownWhenReturned.load(), 1);
    QCOMPARE(fMessages->Shown, QStringList{"Could not read or find file: \nx.fa"});
    QVERIFY(fMessages->ShownOnUiThread);
}

void TMainUnitTest::fileInfoReadsTheVersionOfTheFile_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("version");
    QTest::newRow("no version information") << "just bytes"
                                            << "";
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

int main(int argc, char** argv)
{
    TVarnelleApplication app(argc, argv);
    // The tests close main windows; the test program goes on.
    QApplication::setQuitOnLastWindowClosed(false);
    TMainUnitTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "MainUnit_test.moc"
