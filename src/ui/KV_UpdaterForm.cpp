/*
 * Builds the update dialog and drives it. The constructor lays out the widgets and calls
 * FormCreate, which starts TMyOwnThread with a dispatcher that queues its completion onto this
 * window's thread. OnTerminate copies the check's results into the public fields and drops the
 * thread. It then either emits CheckFinished(false) or fills in the note and size and shows the
 * window modal. InstallSpeedButtonClick runs InstallFiles synchronously on the UI thread, feeds
 * its progress into the bar and pumps events. While it runs, fInstalling blocks every close, and
 * afterwards the restart handler may start the new executable.
 */
#include "ui/KV_UpdaterForm.h"

#include "update/KV_UpdateInstall.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

TUpdaterForm* UpdaterForm = nullptr;

namespace {

// Texts of the update module end lines with "\r\n"; the text box wants one line break.
QString MemoText(const std::string& aText)
{
    return QString::fromStdString(aText).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The default restart handler passes an empty argument list. It quits only when the detached start
// succeeded, so a failed start leaves this program running.
void StartAndQuit(const std::string& aApplicationExeName)
{
    if (QProcess::startDetached(QString::fromStdString(aApplicationExeName), {})) {
        QCoreApplication::quit();
    }
}

} // namespace

TUpdaterForm::TUpdaterForm(QWidget* aParent)
    : QDialog(aParent)
    , fRestart(&StartAndQuit)
{
    setObjectName(QStringLiteral("UpdaterForm"));
    setWindowTitle(QStringLiteral("KV Auto Updater"));
    resize(640, 480);

    auto* windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(0, 0, 0, 0);

    MainLayout = new QWidget(this);
    MainLayout->setObjectName(QStringLiteral("MainLayout"));
    auto* mainLayout = new QVBoxLayout(MainLayout);
    mainLayout->setContentsMargins(0, 0, 0, 0);

    InfoLayout = new QWidget(MainLayout);
    InfoLayout->setObjectName(QStringLiteral("InfoLayout"));
    auto* infoLayout = new QVBoxLayout(InfoLayout);
    StepMemo = new QPlainTextEdit(InfoLayout);
    StepMemo->setObjectName(QStringLiteral("StepMemo"));
    StepMemo->setReadOnly(true);
    infoLayout->addWidget(StepMemo);

    BottomLayout = new QWidget(MainLayout);
    BottomLayout->setObjectName(QStringLiteral("BottomLayout"));
    BottomLayout->setFixedHeight(50);
    auto* bottomLayout = new QHBoxLayout(BottomLayout);
    SizeLabel = new QLabel(BottomLayout);
    SizeLabel->setObjectName(QStringLiteral("SizeLabel"));
    CancelSpeedButton = new QPushButton(QStringLiteral("Remind me later"), BottomLayout);
    CancelSpeedButton->setObjectName(QStringLiteral("CancelSpeedButton"));
    CancelSpeedButton->setFixedWidth(136);
    // Neither button becomes the dialog's default through focus, so Enter does not press it.
    CancelSpeedButton->setAutoDefault(false);
    InstallSpeedButton = new QPushButton(QStringLiteral("Install now"), BottomLayout);
    InstallSpeedButton->setObjectName(QStringLiteral("InstallSpeedButton"));
    InstallSpeedButton->setFixedWidth(128);
    InstallSpeedButton->setAutoDefault(false);
    bottomLayout->addWidget(SizeLabel);
    bottomLayout->addStretch();
    bottomLayout->addWidget(CancelSpeedButton);
    bottomLayout->addWidget(InstallSpeedButton);

    mainLayout->addWidget(InfoLayout, 1);
    mainLayout->addWidget(BottomLayout);

    // The bar lies outside MainLayout, so hiding MainLayout during installation leaves only the
    // bar visible.
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setOrientation(Qt::Horizontal);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->hide();

    windowLayout->addWidget(MainLayout, 1);
    windowLayout->addWidget(ProgressBar1);

    connect(CancelSpeedButton, &QPushButton::clicked, this, [this] { CancelSpeedButtonClick(); });
    connect(InstallSpeedButton, &QPushButton::clicked, this, [this] { InstallSpeedButtonClick(); });

    // The check starts at construction, while the window is still hidden.
    FormCreate();
}

TUpdaterForm::~TUpdaterForm()
{
    // Runs before the base class deletes the child widgets, so the thread goes while the widgets
    // it reports to still exist.
    Thread.reset();
}

void TUpdaterForm::FormCreate()
{
    // The result comes back as a queued call on this window's thread; Qt drops it if the window
    // is gone by then.
    Thread = std::make_unique<TMyOwnThread>([this](std::function<void()> aProc) {
        QMetaObject::invokeMethod(this, std::move(aProc), Qt::QueuedConnection);
    });
    Thread->SetOnTerminate([this](TMyOwnThread& aSender) { OnTerminate(aSender); });
    Thread->Start();
}

void TUpdaterForm::OnTerminate(TMyOwnThread& Sender)
{
    // The local paths are read here, on the UI thread, and kept for the installation.
    const std::string exeName = ApplicationExeName();
    MyApplicationPath = ApplicationPath();
    MyApplicationDataPath = ApplicationDataPath();
    ApplicationFile = std::filesystem::path(exeName).filename().string();

    RemoteVersion = Sender.RemoteVersion;
    RemoteInfo = Sender.RemoteInfo;
    RemoteBasePath = Sender.RemoteBasePath;
    RemoteFile = Sender.RemoteFile;
    RemoteDownloadSize = Sender.RemoteDownloadSize;
    // Sender is the thread object itself: it must not be used after this.
    Thread.reset();

    std::string localInternalName;
    std::string localFileVersion;
    // If the local file information cannot be read, or the remote version is not newer, the window
    // stays hidden and reports no offer.
    if (!GetLocalFileInfo(localInternalName, localFileVersion, exeName) ||
        !IsUpdateAvailable(RemoteVersion, localFileVersion)) {
        emit CheckFinished(false);
        return;
    }
    RemoteInfo = ReplaceLineBreakMarkers(RemoteInfo);
    StepMemo->setPlainText(MemoText(ReleaseNoteText(RemoteInfo)));
    SizeLabel->setText(QString::fromStdString(
        DownloadSizeText(RemoteDownloadSize, QLocale().decimalPoint().toStdString())));
    // Modality is set before show, because Qt applies it when the window is shown.
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    // Emitted only after the window is up, so a receiver already sees the offer on screen.
    emit CheckFinished(true);
}

void TUpdaterForm::CancelSpeedButtonClick()
{
    // Only hides the dialog with a Rejected result; nothing is downloaded.
    done(QDialog::Rejected);
}

void TUpdaterForm::InstallSpeedButtonClick()
{
    // Set before any UI change. Closes that arrive during the processEvents calls in the callbacks
    // below are then refused by closeEvent and reject.
    fInstalling = true;
    MainLayout->hide();
    setWindowTitle(QStringLiteral("Updating ..."));
    ProgressBar1->show();
    // Height 50 leaves room for the progress bar alone.
    resize(width(), 50);
    StepMemo->setPlainText(MemoText("Downloading:\r\nPlease wait ..."));
    RemoteAlreadyDownloadedSize = 0;

    TInstallEvents events;
    // Called once per file. The bar restarts at 0 for each file, so it shows the percent of the
    // current file, not of the whole release.
    events.OnFile = [this](size_t aIndex, size_t aCount, const TFileRecord& aEntry) {
        StepMemo->setPlainText(MemoText(DownloadingStepText(aIndex, aCount, aEntry.filename)));
        ProgressBar1->setValue(0);
        QCoreApplication::processEvents();
    };
    events.OnReceiveData = [this](int64_t aContentLength, int64_t aReadCount) {
        bool abort = false;
        // The abort flag is discarded, so nothing here can stop a download.
        NetHTTPClient1ReceiveData(aContentLength, aReadCount, abort);
    };
    const std::string exeName = ApplicationExeName();
    // Blocks until every file is handled; the callbacks above run inside this call.
    const TInstallResult result = InstallFiles(RemoteFile, RemoteBasePath, MyApplicationPath,
                                               MyApplicationDataPath, exeName, events);
    RemoteAlreadyDownloadedSize = result.RemoteAlreadyDownloadedSize;
    // Cleared before done, so the closing of the dialog goes through.
    fInstalling = false;

    // Restarts only when the installer reports ReStart and a handler is set.
    if (result.ReStart && fRestart) {
        fRestart(exeName);
    }
    // The result is Accepted whatever the installation reported.
    done(QDialog::Accepted);
}

void TUpdaterForm::NetHTTPClient1ReceiveData(int64_t AContentLength,
                                             int64_t AReadCount,
                                             bool& Abort)
{
    Abort = false;
    // A negative percent leaves the bar at its last value.
    if (const int percent = ProgressPercent(AContentLength, AReadCount); percent >= 0) {
        ProgressBar1->setValue(percent);
    }
    // The downloads run on this thread: let the window repaint meanwhile.
    QCoreApplication::processEvents();
}

void TUpdaterForm::closeEvent(QCloseEvent* aEvent)
{
    if (fInstalling) {
        aEvent->ignore();
        return;
    }
    QDialog::closeEvent(aEvent);
}

void TUpdaterForm::reject()
{
    // Escape or the window button does nothing while files are being installed.
    if (!fInstalling) {
        QDialog::reject();
    }
}
