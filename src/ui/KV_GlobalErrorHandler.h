#pragma once

#include <QApplication>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

class QObject;

// The application-wide exception handler: an exception that escapes an event handler ends here,
// is shown in one message box, and the program goes on with its next event.
class TGlobalErrorHandler
{
public:
    // Shows "Kelvora - Quillence - ERROR:\r\n" + the exception's message.
    void Error_MyExceptionHandler(const QObject* Sender, const std::exception& E);
};

// The text of that message box.
std::string ErrorMessageText(const std::string& aMessage);

// The one handler, from SetMeUp to the end of the program.
extern TGlobalErrorHandler* GlobalErrorHandler;

// Creates the handler once; later calls keep it.
void SetMeUp();

// Runs an event handler of aSender and hands every exception it raises to the global handler.
// Qt's own code must not be unwound by an exception, so every handler of this program is called
// through this.
template <typename THandler> void RunHandler(const QObject* aSender, THandler&& aHandler)
{
    try {
        std::forward<THandler>(aHandler)();
    } catch (const std::exception& e) {
        SetMeUp();
        GlobalErrorHandler->Error_MyExceptionHandler(aSender, e);
    } catch (...) {
        SetMeUp();
        GlobalErrorHandler->Error_MyExceptionHandler(aSender,
                                                     std::runtime_error("Unknown exception"));
    }
}

// The application object of the desktop program: an exception that still escapes an event
// goes to the global handler instead of ending the program.
class TVarnelleApplication : public QApplication
{
public:
    TVarnelleApplication(int& argc, char** argv);
    bool notify(QObject* aReceiver, QEvent* aEvent) override;
};
