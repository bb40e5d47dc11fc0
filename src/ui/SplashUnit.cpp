/*
 * Builds and runs the start-up window: a fixed-size, borderless, modal dialog with a drawn program
 * symbol on the left and three centred labels on the right, over a vertical gradient. The label
 * texts and the window's position are set each time the window shows, not at construction, so the
 * version is read from the running executable on every show. A single repeating timer closes the
 * window; it starts at construction and is restarted with a longer interval when the window shows.
 * A mouse press closes the window earlier. Child widgets let mouse events pass, so a click
 * anywhere reaches the dialog's own handler.
 */
#include "ui/SplashUnit.h"

#include "ui/KV_FileInfo.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_Icons.h"

#include <QDate>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

TSplashScreen* SplashScreen = nullptr;

namespace {

// Paints the program symbol as the largest centred square that fits the widget, so it keeps its
// proportions when the layout stretches it. With the fixed width of 129 and a height of 198 (218
// minus the 10-pixel margins), the square is 129 wide with its top at 34.5.
class TSplashSymbol : public QWidget
{
public:
    explicit TSplashSymbol(QWidget* aParent)
        : QWidget(aParent)
    {
        // Lets clicks on the symbol fall through to the splash dialog, whose mouse handler closes
        // it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const qreal side = std::min(width(), height());
        PaintProgramSymbol(painter,
                           QRectF((width() - side) / 2, (height() - side) / 2, side, side));
    }
};

QLabel* WhiteLabel(QWidget* aParent, const char* aName, int aPointSize, const QColor& aColor)
{
    auto* label = new QLabel(aParent);
    label->setObjectName(QString::fromLatin1(aName));
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = label->font();
    if (aPointSize > 0) {
        font.setPointSize(aPointSize);
    }
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, aColor);
    label->setPalette(palette);
    return label;
}

} // namespace

TSplashScreen::TSplashScreen(QWidget* aParent)
    : QDialog(aParent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("SplashScreen"));
    setWindowTitle(QStringLiteral("Varnelle - Start"));
    setFixedSize(439, 218);
    setModal(true);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    Layout1 = new QWidget(this);
    Layout1->setObjectName(QStringLiteral("Layout1"));
    Layout1->setAttribute(Qt::WA_TransparentForMouseEvents);
    outer->addWidget(Layout1);

    auto* row = new QHBoxLayout(Layout1);
    row->setContentsMargins(0, 0, 0, 0);
    Image1 = new TSplashSymbol(Layout1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedWidth(129);
    row->addWidget(Image1);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    ApplicationNameLabel = WhiteLabel(Layout1, "ApplicationNameLabel", 28, Qt::white);
    VersionLabel = WhiteLabel(Layout1, "VersionLabel", 16, Qt::white);
    CopyrightLabel = WhiteLabel(Layout1, "CopyrightLabel", 0, QColor(0xE9, 0xE9, 0xE9));
    CopyrightLabel->setWordWrap(true);
    texts->addWidget(ApplicationNameLabel);
    texts->addSpacing(12);
    texts->addWidget(VersionLabel);
    texts->addSpacing(12);
    texts->addWidget(CopyrightLabel, 1);
    row->addLayout(texts, 1);

    // Runs from creation with the design interval; showing the window sets it again.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(3000);
    connect(Timer1, &QTimer::timeout, this,
            [this] { RunHandler(this, [this] { Timer1Timer(); }); });
    Timer1->start();
}

void TSplashScreen::FormShow()
{
    // The version text is read anew from the running executable on every show rather than once at
    // construction.
    const QString version = QString::fromStdString(GetLocalFileInfo(RunningExecutableName()));
    ApplicationNameLabel->setText(QStringLiteral("Varnelle"));
    VersionLabel->setText(QStringLiteral("Version ") + version);
    // The year is taken from today's date, so the notice follows the clock.
    CopyrightLabel->setText(QStringLiteral("Copyright © %1 %2\n%3\n%4")
                                .arg(QDate::currentDate().toString(QStringLiteral("yyyy")),
                                     QString::fromUtf8(MakerNotice),
                                     QString::fromUtf8(MakerPostalAddress),
                                     QString::fromUtf8(MakerWebAddress)));
    // Centres the window on the primary screen's available area. With the fixed 439×218 size, the
    // top-left corner is the centre minus (219, 109). Without a primary screen, the window stays
    // where it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.center() - QPoint(width() / 2, height() / 2));
    }
    raise();
    activateWindow();
    // Restarting with 4000 replaces the 3000 interval set at construction, so the window stays 4
    // seconds from this show, however long it existed before.
    Timer1->start(4000);
}

void TSplashScreen::Timer1Timer()
{
    // QTimer repeats by default, so it is stopped here; otherwise it would go on calling close at
    // every interval after the window is gone.
    Timer1->stop();
    close();
}

void TSplashScreen::FormMouseDown()
{
    close();
}

void TSplashScreen::showEvent(QShowEvent* aEvent)
{
    RunHandler(this, [this] { FormShow(); });
    QDialog::showEvent(aEvent);
}

void TSplashScreen::mousePressEvent(QMouseEvent* /*aEvent*/)
{
    // Any button press closes the window; the event is not passed on to QDialog.
    RunHandler(this, [this] { FormMouseDown(); });
}

void TSplashScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The gradient runs from the top edge to the bottom edge, dark at both ends and brightest in
    // the middle. It is filled anew on every paint, so no image is kept.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0x00, 0x00, 0x50));
    gradient.setColorAt(0.5, QColor(0x1E, 0x90, 0xFF));
    gradient.setColorAt(1, QColor(0x00, 0x00, 0x50));
    painter.fillRect(rect(), gradient);
}
