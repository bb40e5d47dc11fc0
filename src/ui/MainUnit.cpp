#include "ui/MainUnit.h"

#include "query/KV_QueryInput.h"
#include "ui/KV_FileInfo.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_Icons.h"
#include "ui/QueryFrame.h"
#include "ui/SplashUnit.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QToolBar>

TForm1* Form1 = nullptr;

namespace {

// The close mark on a tab header. The header itself takes the clicks: the mark only shows where
// they close the tab.
class TCloseMark : public QWidget
{
public:
    TCloseMark(const QIcon& aIcon, QWidget* aParent)
        : QWidget(aParent)
        , fIcon(aIcon)
    {
        setFixedSize(25, 16);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setToolTip(QStringLiteral("Close this search"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        fIcon.paint(&painter, QRect(width() - 16 - 3, 0, 16, 16));
    }

private:
    QIcon fIcon;
};

} // namespace

QString MainCaption()
{
    return QStringLiteral("Varnelle ") +
           QString::fromStdString(GetLocalFileInfo(RunningExecutableName())) +
           QStringLiteral(", © ") + QString::fromUtf8(MakerNotice);
}

TQueryTabBar::TQueryTabBar(QWidget* aParent)
    : QTabBar(aParent)
{
    setElideMode(Qt::ElideRight);
    setUsesScrollButtons(true);
}

void TQueryTabBar::SetCloseMark(int aIndex, const QIcon& aIcon)
{
    setTabButton(aIndex, QTabBar::RightSide, new TCloseMark(aIcon, this));
}

QSize TQueryTabBar::tabSizeHint(int aIndex) const
{
    // Margins 8 left and 28 right around the text; the close mark sits in the right margin.
    QSize size = QTabBar::tabSizeHint(aIndex);
    const int textWidth = fontMetrics().horizontalAdvance(tabText(aIndex));
    size.setWidth(std::max(size.width(), 8 + std::min(textWidth, 240) + CloseAreaWidth));
    size.setHeight(std::max(size.height(), fontMetrics().height() + 8));
    return size;
}

void TQueryTabBar::mousePressEvent(QMouseEvent* aEvent)
{
    const QPoint position = aEvent->position().toPoint();
    const int index = tabAt(position);
    QTabBar::mousePressEvent(aEvent);
    if (index >= 0) {
        emit TabItemMouseDown(index, aEvent->button(), position - tabRect(index).topLeft());
    }
}

TQueryTabControl::TQueryTabControl(QWidget* aParent)
    : QTabWidget(aParent)
    , fTabBar(new TQueryTabBar(this))
{
    fTabBar->setObjectName(QStringLiteral("TabBar"));
    setTabBar(fTabBar);
}

TForm1::TForm1(QWidget* aParent)
    : QMainWindow(aParent)
    , Image2(CloseMarkIcon())
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Varnelle"));
    setWindowIcon(ProgramIcon());
    resize(1041, 507);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    ToolBar1->setMinimumHeight(40);
    ToolBar1->setContentsMargins(2, 2, 2, 2);
    CreateNewQueryTabButton = new QPushButton(QStringLiteral("New search ..."), ToolBar1);
    CreateNewQueryTabButton->setObjectName(QStringLiteral("CreateNewQueryTabButton"));
    CreateNewQueryTabButton->setMinimumSize(87, 36);
    CreateNewQueryTabButton->setToolTip(QStringLiteral("Open a new search tab (Ctrl+T)"));
    ToolBar1->addWidget(CreateNewQueryTabButton);
    addToolBar(Qt::TopToolBarArea, ToolBar1);

    TabControl1 = new TQueryTabControl(this);
    TabControl1->setObjectName(QStringLiteral("TabControl1"));
    TabBar = TabControl1->QueryTabBar();
    // Document mode gives the header row the whole width of the window (and turns expanding
    // off, so that is set again after it): the headers share that width.
    TabControl1->setDocumentMode(true);
    TabBar->setExpanding(true);
    setCentralWidget(TabControl1);

    connect(CreateNewQueryTabButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { CreateNewQueryTabButtonClick(); }); });
    connect(TabBar, &TQueryTabBar::TabItemMouseDown, this,
            [this](int aIndex, Qt::MouseButton aButton, const QPoint& aPosition) {
                RunHandler(this, [&] { TabItemMouseDown(aIndex, aButton, aPosition); });
            });
    auto* newTab = new QShortcut(QKeySequence::AddTab, this);
    connect(newTab, &QShortcut::activated, this,
            [this] { RunHandler(this, [this] { CreateNewQueryTabButtonClick(); }); });
    auto* closeTab = new QShortcut(QKeySequence::Close, this);
    connect(closeTab, &QShortcut::activated, this, [this] {
        RunHandler(this, [this] {
            if (TabControl1->currentIndex() >= 0) {
                CloseTab(TabControl1->currentIndex());
            }
        });
    });
}

void TForm1::showEvent(QShowEvent* aEvent)
{
    QMainWindow::showEvent(aEvent);
    if (!fShown) {
        fShown = true;
        // After the window has appeared, so that the splash shows over it.
        QMetaObject::invokeMethod(
            this, [this] { RunHandler(this, [this] { FormShow(); }); }, Qt::QueuedConnection);
    }
}

void TForm1::FormShow()
{
    if (SplashScreen != nullptr) {
        SplashScreen->exec();
    }
    setWindowTitle(MainCaption());
}

TQueryFrame1* TForm1::Frame(int aIndex) const
{
    return qobject_cast<TQueryFrame1*>(TabControl1->widget(aIndex));
}

void TForm1::CreateNewQueryTabButtonClick(const TQueryEntry* aHit, const TQueryFrame1* aOrigin)
{
    auto* NewFrame = new TQueryFrame1;
    NewFrame->SequenceDatabasesListBox->setDragDropMode(QAbstractItemView::InternalMove);
    NewFrame->SequenceDatabasesListBox->setDefaultDropAction(Qt::MoveAction);
    NewFrame->setObjectName(QStringLiteral("NewFrame") + QString::number(tabcounter));
    tabcounter += 1;
    connect(NewFrame, &TQueryFrame1::SearchRequested, this,
            [this, NewFrame](const TQueryEntry& aEntry) {
                RunHandler(this, [&] { CreateNewQueryTabButtonClick(&aEntry, NewFrame); });
            });
    connect(NewFrame, &TQueryFrame1::QueryNamed, this, [this, NewFrame](const QString& aName) {
        const int index = TabControl1->indexOf(NewFrame);
        if (index >= 0 && !NewFrame->ClosePending() && !aName.isEmpty()) {
            TabControl1->setTabText(index, aName);
            TabControl1->setTabToolTip(index, aName);
        }
    });
    connect(NewFrame, &TQueryFrame1::WorkFinished, this,
            [this, NewFrame] { RunHandler(this, [&] { PanelWorkFinished(NewFrame); }); });

    QString text = QStringLiteral("Query");
    if (aHit != nullptr) {
        TabControl1->setUpdatesEnabled(false);
        text = QString::fromStdString(aHit->DB_SampleName);
        NewFrame->QuerySequenceEdit->setText(
            QString::fromStdString(MakeQueryField(aHit->DB_FilePosition, aHit->DB_Name)));
    }
    if (aOrigin != nullptr) {
        NewFrame->TakeSearchInputs(*aOrigin);
    }
    const int index = TabControl1->addTab(NewFrame, text);
    TabControl1->setTabToolTip(index, text);
    TabBar->SetCloseMark(index, Image2);
    TabControl1->setCurrentIndex(index);
    TabControl1->setUpdatesEnabled(true);
    NewFrame->QuerySequenceEdit->setFocus();
}

void TForm1::TabItemMouseDown(int aIndex, Qt::MouseButton /*aButton*/, const QPoint& aPosition)
{
    if (aIndex < 0 || aIndex >= TabControl1->count()) {
        return;
    }
    const int width = TabBar->tabRect(aIndex).width();
    if (aPosition.x() > width - TQueryTabBar::CloseAreaWidth) {
        CloseTab(aIndex);
    }
}

void TForm1::CloseTab(int aIndex)
{
    TQueryFrame1* panel = Frame(aIndex);
    if (panel != nullptr && panel->Working()) {
        // Never destroy a panel whose work still runs: stop it, and remove the tab when the
        // panel reports that its thread has ended.
        if (!panel->ClosePending()) {
            panel->RequestClose();
            TabControl1->setTabText(aIndex, QStringLiteral("Closing ..."));
        }
        return;
    }
    RemoveTab(aIndex);
}

void TForm1::RemoveTab(int aIndex)
{
    QWidget* page = TabControl1->widget(aIndex);
    // The tab to the left of the closed one becomes the active one.
    if (TabControl1->currentIndex() == aIndex && aIndex > 0) {
        TabControl1->setCurrentIndex(aIndex - 1);
    }
    TabControl1->removeTab(aIndex);
    if (page != nullptr) {
        page->hide();
        page->deleteLater();
    }
}

void TForm1::PanelWorkFinished(TQueryFrame1* aPanel)
{
    if (aPanel->ClosePending()) {
        const int index = TabControl1->indexOf(aPanel);
        if (index >= 0) {
            RemoveTab(index);
        }
    }
    if (fClosePending) {
        for (int i = 0; i < TabControl1->count(); ++i) {
            if (Frame(i) != nullptr && Frame(i)->Working()) {
                return;
            }
        }
        fClosePending = false;
        close();
    }
}

void TForm1::closeEvent(QCloseEvent* aEvent)
{
    bool working = false;
    for (int i = 0; i < TabControl1->count(); ++i) {
        if (Frame(i) != nullptr && Frame(i)->Working()) {
            working = true;
            CloseTab(i);
        }
    }
    if (working) {
        // The window closes when the last search has stopped (PanelWorkFinished).
        fClosePending = true;
        aEvent->ignore();
        return;
    }
    QMainWindow::closeEvent(aEvent);
}
