/*
 * Tests the update window against a local HTTPS test server that is shared by the whole test case.
 * Before each test, init makes a fresh temporary folder whose app folder holds an old executable
 * marked 1.1.0.0. It also gives the test its own URL prefix and points the global update
 * environment at that prefix. A test publishes file bodies and a manifest with Put and
 * PutManifest, then calls CheckedForm, which builds the form, records restart requests instead of
 * restarting, and waits for CheckFinished. The test then checks the widgets, the files on disk and
 * the GET requests the server logged under the prefix's files folder.
 */
#include "KV_TestServer.h"
#include "ui/KV_UpdaterForm.h"
#include "update/KV_UpdateCheck.h"
#include "update/KV_UpdateTransfer.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <string_view>

namespace {

// How long CheckedForm waits for CheckFinished before it reports the release as not offered.
constexpr int CheckTimeoutMs = 120'000;

std::string NewProgram()
{
    return "new program " + MakeVersionInfo("Varnelle", "1.2.0.0");
}

std::string ReadAll(const QString& aFileName)
{
    QFile file(aFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        // Returning a marker instead of an empty string makes a file that was never written fail
        // comparisons with a readable value.
        return "<missing>";
    }
    return file.readAll().toStdString();
}

void WriteAll(const QString& aFileName, const std::string& aBytes)
{
    QFile file(aFileName);
    // QVERIFY returns from this helper only, so a failed open is recorded while the calling test
    // goes on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(aBytes.data(), static_cast<qint64>(aBytes.size()));
}

} // namespace

class TUpdaterFormTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void offersANewerReleaseWithItsNoteAndSize_data();
    void offersANewerReleaseWithItsNoteAndSize();
    void staysHiddenWithoutANewerRelease_data();
    void staysHiddenWithoutANewerRelease();
    void remindMeLaterClosesWithoutDownloading();
    void installNowReplacesTheFilesAndRestarts();
    void aFailedExecutableDownloadDoesNotRestart();
    void aReleaseWithoutFilesClosesWithoutTransfers();

private:
    QString App(const QString& aName = {}) const;
    void Put(const std::string& aPath, std::string_view aBytes);
    void PutManifest(const std::string& aRelease, const std::string& aFiles);
    std::vector<std::string> Gets();
    // Creates the window, which starts the check, and waits for the check's outcome.
    std::unique_ptr<TUpdaterForm> CheckedForm(bool& aOffered);

    // Created once in initTestCase and shared by every test and data row; fPrefix keeps their
    // files and request logs apart.
    std::unique_ptr<TTestServer> fServer;
    std::unique_ptr<QTemporaryDir> fTemp;
    std::string fPrefix;
    int fTestNumber = 0;
    // Executable paths handed to the form's restart handler, in call order; cleared in init.
    std::vector<std::string> fRestarts;
};

void TUpdaterFormTest::initTestCase()
{
    fServer = std::make_unique<TTestServer>();
}

void TUpdaterFormTest::init()
{
    fTemp = std::make_unique<QTemporaryDir>();
    QVERIFY(fTemp->isValid());
    QVERIFY(QDir().mkpath(App()));
    // Pre-increment makes the first prefix "/test1"; init runs for every data row, so each row
    // gets its own prefix as well.
    fPrefix = "/test" + std::to_string(++fTestNumber);
    fRestarts.clear();
    WriteAll(App("varnelle"), "old program " + MakeVersionInfo("Varnelle", "1.1.0.0"));
    TUpdateEnvironment environment;
    // PutManifest stores varnelle.xml directly under this path, so the check finds this test's
    // manifest and no other.
    environment.UpdateXMLPath = fServer->BaseURL() + fPrefix + "/download/update";
    environment.CAFile = fServer->CAFile();
    environment.ExeName = App("varnelle").toStdString();
    environment.DocumentsPath = (fTemp->path() + "/docs").toStdString();
    // The environment must be set before CheckedForm creates the form, because creating the form
    // starts the check.
    SetUpdateEnvironment(environment);
}

void TUpdaterFormTest::cleanup()
{
    // Restores the normal environment and the C locale so that neither the test paths nor a data
    // row's locale carry into the next test.
    SetUpdateEnvironment(BuildUpdateEnvironment());
    QLocale::setDefault(QLocale::c());
    fTemp.reset();
}

void TUpdaterFormTest::cleanupTestCase()
{
    fServer.reset();
}

QString TUpdaterFormTest::App(const QString& aName) const
{
    // App() gives "<temp>/app" and App("tool.so") gives "<temp>/app/tool.so".
    return fTemp->path() + "/app" + (aName.isEmpty() ? QString() : "/" + aName);
}

void TUpdaterFormTest::Put(const std::string& aPath, std::string_view aBytes)
{
    fServer->Put(fPrefix + aPath, aBytes);
}

void TUpdaterFormTest::PutManifest(const std::string& aRelease, const std::string& aFiles)
{
    // The baseurl points at this test's "/files/" folder, so a file element named "lib/tool.so" is
    // fetched from "<prefix>/files/lib/tool.so".
    Put("/download/update/varnelle.xml", "<update>" + aRelease + "<baseurl path=\"" +
                                             fServer->BaseURL() + fPrefix + "/files/\"/>" + aFiles +
                                             "</update>");
}

std::vector<std::string> TUpdaterFormTest::Gets()
{
    std::vector<std::string> gets;
    for (const std::string& request : fServer->Requests(fPrefix + "/files")) {
        // rfind with position 0 is a prefix test; only GET lines count, and an empty result means
        // nothing was downloaded.
        if (request.rfind("GET ", 0) == 0) {
            gets.push_back(request);
        }
    }
    return gets;
}

std::unique_ptr<TUpdaterForm> TUpdaterFormTest::CheckedForm(bool& aOffered)
{
    auto form = std::make_unique<TUpdaterForm>();
    // Recording the path instead of launching the program lets the tests check whether and with
    // what a restart was requested.
    form->SetRestartHandler([this](const std::string& aExe) { fRestarts.push_back(aExe); });
    QSignalSpy finished(form.get(), &TUpdaterForm::CheckFinished);
    // On timeout the form is still returned, so the caller's assertions fail instead of
    // dereferencing null.
    if (!finished.wait(CheckTimeoutMs)) {
        qWarning("the update check did not finish");
        aOffered = false;
        return form;
    }
    // The first argument of the first emission tells whether a newer release was offered.
    aOffered = finished.front().front().toBool();
    return form;
}

void TUpdaterFormTest::offersANewerReleaseWithItsNoteAndSize_data()
{
    QTest::addColumn<QString>("info");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("memo");
    QTest::addColumn<QString>("size");

    // The rows fix the size rule: 100,000 bytes show as "100.0 kb", while 100,001 bytes switch to
    // megabytes, 100,001 / 1,000,000 giving "0.1 Mb". "[BR]" in any letter case becomes a line
    // break.
    QTest::newRow("note with [BR] at 100,000 bytes")
        << "Faster search[BR]Fewer bugs[br]" << 100'000 << "C"
        << "Faster search\nFewer bugs\n"
        << "Download size: 100.0 kb";
    // An empty info attribute falls back to the standard question text.
    QTest::newRow("no note at 100,001 bytes")
        << "" << 100'001 << "C"
        << "An updated version of this software is available.\nDo you want to install it?"
        << "Download size: 0.1 Mb";
    // Under de_DE, 2,500,000 bytes become 2.5 Mb, written with a decimal comma.
    QTest::newRow("German decimal comma") << "Neu[Br]" << 2'500'000 << "de_DE"
                                          << "Neu\n"
                                          << "Download size: 2,5 Mb";
}

void TUpdaterFormTest::offersANewerReleaseWithItsNoteAndSize()
{
    QFETCH(QString, info);
    QFETCH(int, bytes);
    QFETCH(QString, locale);
    QFETCH(QString, memo);
    QFETCH(QString, size);
    // Set before the form exists so that its size label is formatted in this locale; cleanup
    // resets it.
    QLocale::setDefault(QLocale(locale));
    // The body is exactly the row's byte count and its hash is put into the manifest, so the
    // offered size is the file's own size.
    Put("/files/varnelle", std::string(static_cast<size_t>(bytes), 'x'));
    PutManifest("<release version=\"1.2.0.0\" info=\"" + info.toStdString() + "\"/>",
                R"(<file name="varnelle" destdir="[applicationpath]" sha256=")" +
                    Sha256Hex(std::string(static_cast<size_t>(bytes), 'x')) + R"("/>)");

    bool offered = false;
    const auto form = CheckedForm(offered);
    QVERIFY(offered);
    QVERIFY(form->isVisible());
    QCOMPARE(form->windowModality(), Qt::ApplicationModal);
    QCOMPARE(form->windowTitle(), QString("KV Auto Updater"));
    QCOMPARE(form->findChild<QPlainTextEdit*>("StepMemo")->toPlainText(), memo);
    QCOMPARE(form->findChild<QLabel*>("SizeLabel")->text(), size);
    QCOMPARE(form->findChild<QPushButton*>("CancelSpeedButton")->text(),
             QString("Remind me later"));
    QCOMPARE(form->findChild<QPushButton*>("InstallSpeedButton")->text(), QString("Install now"));
    // Only an offer is made: the progress bar stays hidden and nothing is fetched until the user
    // chooses.
    QVERIFY(!form->findChild<QProgressBar*>("ProgressBar1")->isVisible());
    QVERIFY(Gets().empty());
}

void TUpdaterFormTest::staysHiddenWithoutANewerRelease_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<bool>("withVersionInfo");
    QTest::addColumn<QString>("updateXmlPath");

    QTest::newRow("same version") << R"(<release version="1.1.0.0"/>)" << true << "";
    QTest::newRow("ordinally smaller") << R"(<release version="1.0.10.0"/>)" << true << "";
    QTest::newRow("no version attribute") << "<release/>" << true << "";
    QTest::newRow("executable without version information")
        << R"(<release version="2.0.0.0"/>)" << false << "";
    // ClosedPort names a port where nothing answers, so the check fails to connect.
    QTest::newRow("no server") << R"(<release version="2.0.0.0"/>)" << true
                               << "https://127.0.0.1:" + QString::number(fServer->ClosedPort()) +
                                      "/download/update";
    // The server answers here, but no manifest exists under "/elsewhere".
    QTest::newRow("no manifest") << R"(<release version="2.0.0.0"/>)" << true
                                 << QString::fromStdString(fServer->BaseURL()) + "/elsewhere";
}

void TUpdaterFormTest::staysHiddenWithoutANewerRelease()
{
    QFETCH(QString, release);
    QFETCH(bool, withVersionInfo);
    QFETCH(QString, updateXmlPath);
    Put("/files/varnelle", NewProgram());
    PutManifest(release.toStdString(),
                R"(<file name="varnelle" destdir="[applicationpath]" sha256=")" +
                    Sha256Hex(NewProgram()) + R"("/>)");
    if (!withVersionInfo) {
        // Replaces the installed program with bytes that carry no version, so its version cannot
        // be read.
        WriteAll(App("varnelle"), "a program without version information");
    }
    // An empty path keeps the environment that init set.
    if (!updateXmlPath.isEmpty()) {
        TUpdateEnvironment environment = UpdateEnvironment();
        environment.UpdateXMLPath = updateXmlPath.toStdString();
        SetUpdateEnvironment(environment);
    }

    // Starting at true proves that CheckedForm actually reported false.
    bool offered = true;
    const auto form = CheckedForm(offered);
    QVERIFY(!offered);
    QVERIFY(!form->isVisible());
    QVERIFY(Gets().empty());
}

void TUpdaterFormTest::remindMeLaterClosesWithoutDownloading()
{
    Put("/files/varnelle", NewProgram());
    PutManifest(R"(<release version="1.2.0.0"/>)",
                R"(<file name="varnelle" destdir="[applicationpath]" sha256=")" +
                    Sha256Hex(NewProgram()) + R"("/>)");
    bool offered = false;
    const auto form = CheckedForm(offered);
    QVERIFY(offered);
    QTest::mouseClick(form->findChild<QPushButton*>("CancelSpeedButton"), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QVERIFY(Gets().empty());
    QVERIFY(fRestarts.empty());
    // The installed file is byte for byte the one init wrote.
    QCOMPARE(ReadAll(App("varnelle")), "old program " + MakeVersionInfo("Varnelle", "1.1.0.0"));
}

void TUpdaterFormTest::installNowReplacesTheFilesAndRestarts()
{
    Put("/files/lib/tool.so", "tool 2");
    Put("/files/varnelle", NewProgram());
    // Gives the library an old version on disk, so the test can see that it was replaced.
    WriteAll(App("tool.so"), "tool 1");
    PutManifest(R"(<release version="1.2.0.0"/>)",
                R"(<file name="lib/tool.so" destdir="[applicationpath]" sha256=")" +
                    Sha256Hex("tool 2") +
                    R"("/>)"
                    R"(<file name="varnelle" destdir="[applicationpath]" sha256=")" +
                    Sha256Hex(NewProgram()) + R"("/>)");
    // Kept to compare with the backup that installation leaves as varnelle.bak.
    const std::string oldProgram = ReadAll(App("varnelle"));
    bool offered = false;
    const auto form = CheckedForm(offered);
    QVERIFY(offered);

    // Runs at the first moment the installation lets the window process its events.
    QString title;
    QString memo;
    int height = 0;
    bool barVisible = false;
    bool mainVisible = true;
    QTimer::singleShot(0, form.get(), [&] {
        title = form->windowTitle();
        memo = form->findChild<QPlainTextEdit*>("StepMemo")->toPlainText();
        height = form->height();
        barVisible = form->findChild<QProgressBar*>("ProgressBar1")->isVisible();
        mainVisible = form->findChild<QWidget*>("MainLayout")->isVisible();
        form->close();
        form->reject();
    });
    // The click returns only after installation ends, so the assertions below see its final state.
    QTest::mouseClick(form->findChild<QPushButton*>("InstallSpeedButton"), Qt::LeftButton);

    QCOMPARE(title, QString("Updating ..."));
    // Files are fetched in manifest order; the counter shows the position and the total.
    QCOMPARE(memo, QString("Downloading - File 1 of 2:\nlib/tool.so"));
    QCOMPARE(height, 50);
    QVERIFY(barVisible);
    QVERIFY(!mainVisible);
    QVERIFY(!form->isVisible());
    // closing during the installation was ignored
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QCOMPARE(form->findChild<QProgressBar*>("ProgressBar1")->value(), 100);
    // The file fetched from files/lib/tool.so is expected directly in the app folder.
    QCOMPARE(ReadAll(App("tool.so")), std::string("tool 2"));
    QCOMPARE(ReadAll(App("varnelle")), NewProgram());
    QCOMPARE(ReadAll(App("varnelle.bak")), oldProgram);
    // Exactly one restart is requested, with the installed executable's path.
    QCOMPARE(fRestarts, std::vector<std::string>{App("varnelle").toStdString()});
    // Every byte counted in the download size was also counted as downloaded.
    QCOMPARE(form->RemoteAlreadyDownloadedSize, form->RemoteDownloadSize);
}

void TUpdaterFormTest::aFailedExecutableDownloadDoesNotRestart()
{
    Put("/files/varnelle", NewProgram());
    // The server applies a truncate rule to the executable's download, so that transfer fails.
    fServer->SetRule(fPrefix + "/files/varnelle", R"({"truncate": 8})");
    PutManifest(R"(<release version="1.2.0.0"/>)",
                R"(<file name="varnelle" destdir="[applicationpath]" sha256=")" +
                    Sha256Hex(NewProgram()) + R"("/>)");
    const std::string oldProgram = ReadAll(App("varnelle"));
    bool offered = false;
    const auto form = CheckedForm(offered);
    QVERIFY(offered);
    QTest::mouseClick(form->findChild<QPushButton*>("InstallSpeedButton"), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QVERIFY(fRestarts.empty());
    QCOMPARE(ReadAll(App("varnelle")), oldProgram);
    // After the failure the app folder holds only the original executable: no backup and no
    // partial or hidden leftovers.
    QCOMPARE(QDir(App()).entryList(QDir::Files | QDir::Hidden), QStringList{"varnelle"});
}

void TUpdaterFormTest::aReleaseWithoutFilesClosesWithoutTransfers()
{
    // A release with an empty file list is still newer, so it is offered.
    PutManifest(R"(<release version="1.2.0.0" info="Nothing to fetch"/>)", "");
    bool offered = false;
    const auto form = CheckedForm(offered);
    QVERIFY(offered);
    // Zero bytes are shown in kilobytes as "0.0 kb".
    QCOMPARE(form->findChild<QLabel*>("SizeLabel")->text(), QString("Download size: 0.0 kb"));
    QTest::mouseClick(form->findChild<QPushButton*>("InstallSpeedButton"), Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QVERIFY(Gets().empty());
    QVERIFY(fRestarts.empty());
}

QTEST_MAIN(TUpdaterFormTest)
#include "KV_UpdaterForm_test.moc"
