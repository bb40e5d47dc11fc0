/*
 * Keeps the single error handler alive until the program ends, making it on first need through
 * SetMeUp, so the global pointer is valid from the application's construction on. The application
 * sends every event delivery through RunHandler, so an exception that escapes it becomes a message
 * and the program goes on.
 */
#include "ui/KV_GlobalErrorHandler.h"

#include "platform/KV_Platform.h"

#include <memory>
#include <stdexcept>

TGlobalErrorHandler* GlobalErrorHandler = nullptr;

namespace {

// Lives until the program ends, as the handler must outlast every window.
std::unique_ptr<TGlobalErrorHandler> gHandlerInstance;

} // namespace

std::string ErrorMessageText(const std::string& aMessage)
{
    return "Kelvora - Quillence - ERROR:\r\n" + aMessage;
}

void TGlobalErrorHandler::Error_MyExceptionHandler(const QObject* /*Sender*/,
                                                   const std::exception& E)
{
    ShowMessage(ErrorMessageText(E.what()));
}

void SetMeUp()
{
    if (!gHandlerInstance) {
        gHandlerInstance = std::make_unique<TGlobalErrorHandler>();
        GlobalErrorHandler = gHandlerInstance.get();
    }
}

TVarnelleApplication::TVarnelleApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
    SetMeUp();
}

bool TVarnelleApplication::notify(QObject* aReceiver, QEvent* aEvent)
{
    bool handled = false;
    // When delivery throws, the handler catches it and `handled` keeps its false, so that event
    // counts as not handled.
    RunHandler(aReceiver, [&] { handled = QApplication::notify(aReceiver, aEvent); });
    return handled;
}
