#pragma once

#include <QDialog>

class QLabel;
class QTimer;
class QWidget;

// The maker's texts, shown in the main window's caption and on the splash window.
inline constexpr const char* MakerNotice = "Kelvora - Quillence";
inline constexpr const char* MakerPostalAddress = "Kelvora, Postfach 10 20 30, 12345 Musterstadt";
inline constexpr const char* MakerWebAddress = "www.kelvora.example";

// The start-up window: borderless, centred on the screen, with the program's name, version and
// the maker's notice. It closes 4 seconds after it is shown, or at the first click on it.
class TSplashScreen : public QDialog
{
    Q_OBJECT

public:
    explicit TSplashScreen(QWidget* aParent = nullptr);

    void FormShow();
    void Timer1Timer();
    void FormMouseDown();

    QWidget* Layout1 = nullptr;
    QWidget* Image1 = nullptr;
    QLabel* ApplicationNameLabel = nullptr;
    QLabel* VersionLabel = nullptr;
    QLabel* CopyrightLabel = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    void showEvent(QShowEvent* aEvent) override;
    void mousePressEvent(QMouseEvent* aEvent) override;
    void paintEvent(QPaintEvent* aEvent) override;
};

// The program's splash window, set by the main block; null where there is none (tests).
extern TSplashScreen* SplashScreen;
