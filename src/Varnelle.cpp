// The desktop program: the main window, the splash window and the update window, and Qt's event
// loop until the main window closes.

#include "platform/KV_Platform.h"
#include "sequence/KV_SequenceHandler.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_Icons.h"
#include "ui/KV_QtPlatform.h"
#include "ui/KV_UpdaterForm.h"
#include "ui/MainUnit.h"
#include "ui/SplashUnit.h"

int main(int argc, char** argv)
{
    InitializeLookUpTables();
    TVarnelleApplication app(argc, argv);
    // The settings go to the maker's folder of the user's configuration (QSettings).
    TVarnelleApplication::setOrganizationName(QStringLiteral("Kelvora"));
    TVarnelleApplication::setApplicationName(QStringLiteral("Varnelle"));
    TVarnelleApplication::setApplicationVersion(QString::fromStdString(ProductVersion()));
    TVarnelleApplication::setWindowIcon(ProgramIcon());
    SetMeUp();
    InstallQtPlatformHooks();

    int result = 0;
    {
        TForm1 form;
        Form1 = &form;
        TSplashScreen splash;
        SplashScreen = &splash;
        // Its creation starts the background update check.
        TUpdaterForm updater;
        UpdaterForm = &updater;

        form.show();
        result = TVarnelleApplication::exec();

        UpdaterForm = nullptr;
        SplashScreen = nullptr;
        Form1 = nullptr;
    }
    ResetPlatformHooks();
    return result;
}
