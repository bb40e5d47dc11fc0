#pragma once

#include <QString>
#include <functional>
#include <string>

// The desktop program's implementations of the platform hooks of the core (message box, pending
// messages, beep). The core calls them from the UI thread and from search threads alike:
// - a message asked for on a search thread is shown on the UI thread, and the search thread waits
//   until it has been acknowledged, as it would on the UI thread;
// - pending messages are processed only on the UI thread; on any other thread the call does
//   nothing (an index build on a search thread must never run the UI's event loop);
// - a beep sounds on the UI thread.
void InstallQtPlatformHooks();

// The pending-message hook: processes the UI's pending events when called on the UI thread,
// nothing on any other thread.
void ProcessMessagesOnUiThread();

// Shows one message to the user on the UI thread and returns when it has been acknowledged. The
// default is a modal message box; tests install a recorder. Line breaks are "\n".
using TMessagePresenter = std::function<void(const QString& aText)>;
void SetMessagePresenter(TMessagePresenter aPresenter);
// Restores the modal message box.
void ResetMessagePresenter();

// Shows aText (lines joined by "\r\n" or "\n") through the presenter, on the UI thread. Called on
// another thread it waits for the UI thread, unless a TAbandonWorkerMessages is alive.
void ShowUiMessage(const std::string& aText);

// While one lives, the UI thread is waiting for worker threads: a worker that asks for a message
// then goes on at once instead of waiting for the UI thread (the message still shows later, when
// the UI processes its events again). Without this such a wait would never end.
class TAbandonWorkerMessages
{
public:
    TAbandonWorkerMessages();
    ~TAbandonWorkerMessages();
    TAbandonWorkerMessages(const TAbandonWorkerMessages&) = delete;
    TAbandonWorkerMessages& operator=(const TAbandonWorkerMessages&) = delete;
};
