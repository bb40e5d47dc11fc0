/*
 * Connects the core's message, pending-event and beep hooks to Qt. A message asked for on a worker
 * thread is queued to the application object, and the worker waits for a shared flag. That flag is
 * set when the queued call is destroyed, whether it ran or was dropped. A counter of live
 * TAbandonWorkerMessages releases waiting workers while the UI thread waits for them.
 */
#include "ui/KV_QtPlatform.h"

#include "platform/KV_Platform.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

namespace {

std::mutex gPresenterMutex;
TMessagePresenter gPresenter;
std::atomic<int> gAbandonCount{0};

void ShowMessageBox(const QString& aText)
{
    QMessageBox::information(QApplication::activeWindow(), QStringLiteral("Varnelle"), aText);
}

TMessagePresenter Presenter()
{
    std::lock_guard lock(gPresenterMutex);
    // A copy is taken under the lock and called after it is released, so no lock is held while a
    // modal box runs.
    return gPresenter ? gPresenter : TMessagePresenter(&ShowMessageBox);
}

bool OnUiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Wakes the waiting worker when the queued call is done with, whether it ran or was dropped
// (the application went away first): the last copy of the call holds the last reference.
struct TMessageDone
{
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
};

class TDoneSignal
{
public:
    explicit TDoneSignal(std::shared_ptr<TMessageDone> aState)
        : fState(std::move(aState))
    {
    }
    ~TDoneSignal()
    {
        {
            std::lock_guard lock(fState->Mutex);
            fState->Finished = true;
        }
        fState->Done.notify_all();
    }
    TDoneSignal(const TDoneSignal&) = delete;
    TDoneSignal& operator=(const TDoneSignal&) = delete;

private:
    std::shared_ptr<TMessageDone> fState;
};

void Present(const std::string& aText)
{
    QString text = QString::fromStdString(aText);
    // Turns "\r\n" line breaks, as in the error handler's messages, into the single breaks the
    // presenter takes.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Presenter()(text);
}

} // namespace

void SetMessagePresenter(TMessagePresenter aPresenter)
{
    std::lock_guard lock(gPresenterMutex);
    gPresenter = std::move(aPresenter);
}

void ResetMessagePresenter()
{
    SetMessagePresenter({});
}

void ShowUiMessage(const std::string& aText)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        // With no application object there is no UI thread, so the text goes to standard error at
        // once.
        std::cerr << aText << '\n' << std::flush;
        return;
    }
    if (OnUiThread()) {
        Present(aText);
        return;
    }
    auto state = std::make_shared<TMessageDone>();
    auto signal = std::make_shared<TDoneSignal>(state);
    QMetaObject::invokeMethod(
        app, [aText, signal] { Present(aText); }, Qt::QueuedConnection);
    // Dropping this reference leaves the queued call holding the last one; destroying that call
    // sets Finished.
    signal.reset();
    std::unique_lock lock(state->Mutex);
    // It polls every 50 ms because a change of the abandon count is not signalled on the condition
    // variable.
    while (!state->Finished && gAbandonCount.load() == 0) {
        state->Done.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void ProcessMessagesOnUiThread()
{
    if (OnUiThread()) {
        QCoreApplication::processEvents();
    }
}

void InstallQtPlatformHooks()
{
    SetShowMessageHook(&ShowUiMessage);
    SetProcessMessagesHook(&ProcessMessagesOnUiThread);
    SetBeepHook([] {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [] { QApplication::beep(); }, Qt::QueuedConnection);
        }
    });
}

TAbandonWorkerMessages::TAbandonWorkerMessages()
{
    gAbandonCount.fetch_add(1);
}

TAbandonWorkerMessages::~TAbandonWorkerMessages()
{
    gAbandonCount.fetch_sub(1);
}
