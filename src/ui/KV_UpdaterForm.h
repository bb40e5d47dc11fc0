#pragma once

#include "update/KV_UpdateCheck.h"

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

// The update window. Created hidden at start-up; its creation starts the background check
// (TMyOwnThread). When the check finds a newer release, the window shows itself, application
// modal, with the release note and the download size; "Remind me later" closes it, "Install now"
// downloads every file of the release one after the other (the window shrinks to a progress
// bar meanwhile), and when the executable was replaced, starts the new one and ends the program.
// Without a newer release, a version of its own or a network, the window never shows.
class TUpdaterForm : public QDialog
{
    Q_OBJECT

public:
    // Starts the new executable and ends the program; receives the executable's full path.
    using TRestartEvent = std::function<void(const std::string& aApplicationExeName)>;

    explicit TUpdaterForm(QWidget* aParent = nullptr);
    // Stops a check that still runs (its transfers are abandoned) before the window goes.
    ~TUpdaterForm() override;

    // Replaces the restart after an installation. The default starts the executable normally
    // (this platform has no elevation verb) and, when that succeeded, asks the application to
    // quit. Tests install their own.
    void SetRestartHandler(TRestartEvent aHandler) { fRestart = std::move(aHandler); }

    // Creation: starts the check thread.
    void FormCreate();
    // The check thread's completion handler, on the UI thread.
    void OnTerminate(TMyOwnThread& Sender);
    void CancelSpeedButtonClick();
    void InstallSpeedButtonClick();
    // Progress of the current download: the bar shows the percent of this file.
    void NetHTTPClient1ReceiveData(int64_t AContentLength, int64_t AReadCount, bool& Abort);

    std::string RemoteVersion;
    std::string RemoteInfo;
    std::string RemoteBasePath;
    int64_t RemoteDownloadSize = 0;
    int64_t RemoteAlreadyDownloadedSize = 0;
    TFileRecordArray RemoteFile;
    std::unique_ptr<TMyOwnThread> Thread;
    std::string MyApplicationPath;
    std::string MyApplicationDataPath;
    std::string ApplicationFile;

signals:
    // The check has been evaluated: aOffered is true when the window now shows an offer.
    void CheckFinished(bool aOffered);

public slots:
    // Closes the window (Escape, window button) unless files are being replaced.
    void reject() override;

protected:
    // While files are being replaced the window cannot be closed.
    void closeEvent(QCloseEvent* aEvent) override;

private:
    QWidget* MainLayout = nullptr;
    QWidget* BottomLayout = nullptr;
    QPushButton* CancelSpeedButton = nullptr;
    QPushButton* InstallSpeedButton = nullptr;
    QLabel* SizeLabel = nullptr;
    QWidget* InfoLayout = nullptr;
    QPlainTextEdit* StepMemo = nullptr;
    QProgressBar* ProgressBar1 = nullptr;

    bool fInstalling = false;
    TRestartEvent fRestart;
};

// The program's one update window, set by the main block that creates it.
extern TUpdaterForm* UpdaterForm;
