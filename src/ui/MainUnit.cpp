/*
 * Main window: a toolbar (new search, recent menu, example, index folder) above a tab widget whose
 * pages are TQueryFrame1 search panels. TQueryTabBar reports each press on a tab header, and a
 * press in the header's right CloseAreaWidth pixels closes that tab. A tab whose panel still works
 * is only asked to stop, and it is removed when its WorkFinished arrives. Closing the window
 * follows the same path: closeEvent asks every working panel to close and sets fClosePending, and
 * PanelWorkFinished closes the window once no panel works. Each signal handler is wrapped in
 * RunHandler, and KV_UiSettings supplies the geometry, the index folder and the recent lists.
 */
#include "ui/MainUnit.h"

#include "index/KV_IndexLocation.h"
#include "platform/KV_Platform.h"
#include "query/KV_QueryInput.h"
#include "ui/KV_FileInfo.h"
#include "ui/KV_GlobalErrorHandler.h"
#include "ui/KV_Icons.h"
#include "ui/KV_UiSettings.h"
#include "ui/QueryFrame.h"
#include "ui/SplashUnit.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <stdexcept>

TForm1* Form1 = nullptr;

namespace {

// The close mark on a tab header. The header itself takes the clicks: the mark only shows where
// they close the tab.
class TCloseMark : public QWidget
{
public:
    // 25 by 16 pixels: a 16-pixel icon plus room to its left inside the tab's right margin.
    TCloseMark(const QIcon& aIcon, QWidget* aParent)
        : QWidget(aParent)
        , fIcon(aIcon)
    {
        setFixedSize(25, 16);
        // Presses pass through to the tab bar, whose mousePressEvent decides by position whether
        // they close the tab.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setToolTip(QStringLiteral("Close this search"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Example: width 25 gives x = 25 - 16 - 3 = 6, so the icon spans 6 to 22 and leaves 3
        // pixels on the right.
        fIcon.paint(&painter, QRect(width() - 16 - 3, 0, 16, 16));
    }

private:
    QIcon fIcon;
};

} // namespace

QString MainCaption()
{
    // The caption is "Varnelle " followed by the text GetLocalFileInfo returns for the running
    // executable, then the maker notice.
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
    // Example: text 300 pixels wide is capped at 240, so the width is at least 8 + 240 +
    // CloseAreaWidth; longer titles are elided on the right.
    size.setWidth(std::max(size.width(), 8 + std::min(textWidth, 240) + CloseAreaWidth));
    size.setHeight(std::max(size.height(), fontMetrics().height() + 8));
    return size;
}

void TQueryTabBar::mousePressEvent(QMouseEvent* aEvent)
{
    const QPoint position = aEvent->position().toPoint();
    // The tab is looked up from the press position before the base class handles the press.
    const int index = tabAt(position);
    QTabBar::mousePressEvent(aEvent);
    if (index >= 0) {
        // Emitted after the base handling, so the tab is already selected. The position is
        // relative to the tab's top-left corner, and TabItemMouseDown compares its x with the
        // tab's width.
        emit TabItemMouseDown(index, aEvent->button(), position - tabRect(index).topLeft());
    }
}

TQueryTabControl::TQueryTabControl(QWidget* aParent)
    : QTabWidget(aParent)
    , fTabBar(new TQueryTabBar(this))
{
    fTabBar->setObjectName(QStringLiteral("TabBar"));
    // Qt requires the tab bar to be replaced before any tab is added.
    setTabBar(fTabBar);
}

TForm1::TForm1(QWidget* aParent)
    : QMainWindow(aParent)
    , Image2(CloseMarkIcon())
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Varnelle"));
    setWindowIcon(ProgramIcon());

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

    RecentMenu = new QMenu(this);
    RecentMenu->setObjectName(QStringLiteral("RecentMenu"));
    RecentButton = new QToolButton(ToolBar1);
    RecentButton->setObjectName(QStringLiteral("RecentButton"));
    RecentButton->setText(QStringLiteral("Recent"));
    RecentButton->setMenu(RecentMenu);
    RecentButton->setPopupMode(QToolButton::InstantPopup);
    RecentButton->setMinimumHeight(36);
    RecentButton->setToolTip(QStringLiteral("Query files and databases searched lately"));
    ToolBar1->addWidget(RecentButton);

    ExampleButton = new QPushButton(QStringLiteral("Open example"), ToolBar1);
    ExampleButton->setObjectName(QStringLiteral("ExampleButton"));
    ExampleButton->setMinimumSize(87, 36);
    ExampleButton->setToolTip(QStringLiteral(
        "Search a small example: a query and 12,000 reads in which it has known hits"));
    // The toolbar returns the button's action, and its visibility hides the button when no example
    // folder is found.
    ToolBar1->addWidget(ExampleButton)->setVisible(!ExampleFolder().isEmpty());

    // The expanding gap pushes the index folder button to the right edge.
    auto* gap = new QWidget(ToolBar1);
    gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ToolBar1->addWidget(gap);
    IndexFolderMenu = new QMenu(this);
    IndexFolderMenu->setObjectName(QStringLiteral("IndexFolderMenu"));
    IndexFolderButton = new QToolButton(ToolBar1);
    IndexFolderButton->setObjectName(QStringLiteral("IndexFolderButton"));
    IndexFolderButton->setText(QStringLiteral("Index folder"));
    IndexFolderButton->setMenu(IndexFolderMenu);
    IndexFolderButton->setPopupMode(QToolButton::InstantPopup);
    IndexFolderButton->setMinimumHeight(36);
    IndexFolderButton->setToolTip(
        QStringLiteral("Where the index files go: beside each database, or in one folder of "
                       "your choice. A database in a folder without write access has its index "
                       "in your cache folder."));
    ToolBar1->addWidget(IndexFolderButton);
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
    connect(ExampleButton, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { OpenExample(); }); });
    connect(RecentMenu, &QMenu::aboutToShow, this,
            [this] { RunHandler(this, [this] { FillRecentMenu(); }); });
    connect(IndexFolderMenu, &QMenu::aboutToShow, this,
            [this] { RunHandler(this, [this] { FillIndexFolderMenu(); }); });
    connect(TabBar, &TQueryTabBar::TabItemMouseDown, this,
            [this](int aIndex, Qt::MouseButton aButton, const QPoint& aPosition) {
                RunHandler(this, [&] { TabItemMouseDown(aIndex, aButton, aPosition); });
            });
    auto* newTab = new QShortcut(QKeySequence::AddTab, this);
    connect(newTab, &QShortcut::activated, this,
            [this] { RunHandler(this, [this] { CreateNewQueryTabButtonClick(); }); });
    auto* closeTab = new QShortcut(QKeySequence::Close, this);
    connect(closeTab, &QShortcut::activated, this, [this] {
        // The close shortcut goes through CloseTab, so a tab whose search runs is asked to stop
        // rather than removed.
        RunHandler(this, [this] {
            if (TabControl1->currentIndex() >= 0) {
                CloseTab(TabControl1->currentIndex());
            }
        });
    });

    // restoreGeometry fails on empty or invalid data, as on the first run, and a default size is
    // used instead.
    if (!restoreGeometry(SavedWindowGeometry())) {
        // Room for several hits, within the screen.
        const QRect available =
            screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, 1280, 960);
        // Example: 1920 by 1080 available gives min(1200, 1728) = 1200 and min(860, 972) = 860;
        // 1280 by 800 gives 1152 by 720.
        resize(std::min(1200, available.width() * 9 / 10),
               std::min(860, available.height() * 9 / 10));
    }
    try {
        SetIndexFolder(SavedIndexFolder().toStdString());
    } catch (const std::exception& e) {
        // The indexes go beside the databases; the message shows once the window is up.
        SetIndexFolder({});
        // Queued so that the error reaches RunHandler after the constructor has returned; the
        // message is copied into the lambda.
        QMetaObject::invokeMethod(
            this,
            [this, message = std::string(e.what())] {
                RunHandler(this, [&message] { throw std::runtime_error(message); });
            },
            Qt::QueuedConnection);
    }
}

void TForm1::showEvent(QShowEvent* aEvent)
{
    QMainWindow::showEvent(aEvent);
    // fShown makes only the first show queue FormShow; later shows, such as a restore from
    // minimised, do not.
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
        // exec blocks until the splash closes; only then is the full caption set.
        SplashScreen->exec();
    }
    setWindowTitle(MainCaption());
}

TQueryFrame1* TForm1::Frame(int aIndex) const
{
    // Null when the index has no page, or when the page is not a TQueryFrame1.
    return qobject_cast<TQueryFrame1*>(TabControl1->widget(aIndex));
}

void TForm1::CreateNewQueryTabButtonClick(const TQueryEntry* aHit, const TQueryFrame1* aOrigin)
{
    // Created without a parent; addTab below gives it to the tab control.
    auto* NewFrame = new TQueryFrame1;
    NewFrame->SequenceDatabasesListBox->setDragDropMode(QAbstractItemView::InternalMove);
    NewFrame->SequenceDatabasesListBox->setDefaultDropAction(Qt::MoveAction);
    // tabcounter only grows, so each panel gets a distinct object name even after tabs are closed.
    NewFrame->setObjectName(QStringLiteral("NewFrame") + QString::number(tabcounter));
    tabcounter += 1;
    connect(NewFrame, &TQueryFrame1::SearchRequested, this,
            [this, NewFrame](const TQueryEntry& aEntry) {
                // A search requested from a panel opens a new tab with the hit as its query and
                // the requesting panel's inputs.
                RunHandler(this, [&] { CreateNewQueryTabButtonClick(&aEntry, NewFrame); });
            });
    connect(NewFrame, &TQueryFrame1::QueryNamed, this, [this, NewFrame](const QString& aName) {
        const int index = TabControl1->indexOf(NewFrame);
        // Names are ignored for panels already removed, for panels closing (so "Closing ..."
        // stays) and when empty.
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
    // Each new tab gets its own close mark at the index addTab returned.
    TabBar->SetCloseMark(index, Image2);
    TabControl1->setCurrentIndex(index);
    TabControl1->setUpdatesEnabled(true);
    NewFrame->QuerySequenceEdit->setFocus();
}

TQueryFrame1* TForm1::InputFrame()
{
    // Reuses the current panel unless there is none or it is busy or closing; otherwise the newly
    // created tab is current and its panel is returned.
    TQueryFrame1* frame = Frame(TabControl1->currentIndex());
    if (frame == nullptr || frame->Working() || frame->ClosePending()) {
        CreateNewQueryTabButtonClick();
        frame = Frame(TabControl1->currentIndex());
    }
    return frame;
}

void TForm1::OpenRecentQuery(const QString& aQueryField)
{
    TQueryFrame1* frame = InputFrame();
    frame->QuerySequenceEdit->setText(aQueryField);
    frame->QuerySequenceEdit->setFocus();
}

void TForm1::OpenRecentDatabase(const QString& aFileName)
{
    InputFrame()->AddDatabase(aFileName);
}

void TForm1::FillRecentMenu()
{
    // Rebuilt each time the menu opens, so it shows lists changed since the last opening.
    RecentMenu->clear();
    const auto addFiles = [this](const QString& aTitle, const QStringList& aNames,
                                 void (TForm1::*aOpen)(const QString&)) {
        RecentMenu->addSection(aTitle);
        for (const QString& name : aNames) {
            // Elided in the middle to 600 pixels, keeping both ends of a long path; the tooltip
            // carries the full name.
            QString text = RecentMenu->fontMetrics().elidedText(name, Qt::ElideMiddle, 600);
            // A single & would mark a shortcut letter; doubling shows it literally.
            QAction* action = RecentMenu->addAction(text.replace(QLatin1Char('&'), "&&"));
            action->setToolTip(name);
            connect(action, &QAction::triggered, this,
                    [this, name, aOpen] { RunHandler(this, [&] { (this->*aOpen)(name); }); });
        }
        if (aNames.isEmpty()) {
            RecentMenu->addAction(QStringLiteral("none yet"))->setEnabled(false);
        }
    };
    const QStringList queries = RecentQueries();
    const QStringList databases = RecentDatabases();
    addFiles(QStringLiteral("Query files"), queries, &TForm1::OpenRecentQuery);
    addFiles(QStringLiteral("Databases"), databases, &TForm1::OpenRecentDatabase);
    RecentMenu->addSeparator();
    QAction* clear = RecentMenu->addAction(QStringLiteral("Clear this list"));
    clear->setEnabled(!queries.isEmpty() || !databases.isEmpty());
    // Clearing takes effect in the menu the next time it opens and is rebuilt.
    connect(clear, &QAction::triggered, this, [] { ClearRecentFiles(); });
}

QString TForm1::ExampleFolder()
{
    const QDir programFolder(QCoreApplication::applicationDirPath());
    // Two places relative to the executable's folder are tried in order; the first that holds both
    // example files is used.
    for (const char* place : {"../../examples", "../share/varnelle/examples"}) {
        const QString folder = QDir::cleanPath(programFolder.filePath(QLatin1String(place)));
        if (QFileInfo::exists(folder + QStringLiteral("/example-query.fa")) &&
            QFileInfo::exists(folder + QStringLiteral("/example-reads.fq.gz"))) {
            return folder;
        }
    }
    return {};
}

void TForm1::OpenExample()
{
    const QString folder = ExampleFolder();
    if (folder.isEmpty()) {
        ShowMessage("The example files are not part of this installation.");
        return;
    }
    // Always a new tab, so the example never overwrites the inputs of an existing one.
    CreateNewQueryTabButtonClick();
    TQueryFrame1* frame = Frame(TabControl1->currentIndex());
    frame->QuerySequenceEdit->setText(folder + QStringLiteral("/example-query.fa"));
    frame->AddDatabase(folder + QStringLiteral("/example-reads.fq.gz"));
    // The thresholds under which the example shows its known hits.
    frame->EditMinMatchCount->setText(QStringLiteral("70"));
    frame->EditMinIdentity->setText(QStringLiteral("90"));
    frame->LocalCheckBox->setChecked(false);
    // Starts the search at once with the inputs set above.
    frame->QueryButtonClick();
}

void TForm1::ChooseIndexFolder(const QString& aFolder)
{
    // A build that runs would find its files split between two folders.
    for (int i = 0; i < TabControl1->count(); ++i) {
        if (Frame(i) != nullptr && Frame(i)->Working()) {
            ShowMessage("The index folder can be changed once no search runs.");
            return;
        }
    }
    // The index folder is applied before it is saved. If SetIndexFolder throws, the choice is not
    // stored and the exception reaches the caller's RunHandler.
    SetIndexFolder(aFolder.toStdString());
    SaveIndexFolder(aFolder);
}

void TForm1::FillIndexFolderMenu()
{
    IndexFolderMenu->clear();
    const QString current = SavedIndexFolder();
    auto* group = new QActionGroup(IndexFolderMenu);
    QAction* beside = IndexFolderMenu->addAction(QStringLiteral("Beside each database"));
    beside->setCheckable(true);
    // The actions join an exclusive group, and "Beside each database" is checked only when no
    // folder is saved.
    beside->setChecked(current.isEmpty());
    group->addAction(beside);
    connect(beside, &QAction::triggered, this,
            [this] { RunHandler(this, [this] { ChooseIndexFolder({}); }); });
    // The entry for the current folder has no handler, so choosing it again changes nothing.
    if (!current.isEmpty()) {
        QAction* inFolder = IndexFolderMenu->addAction(QStringLiteral("In ") + current);
        inFolder->setCheckable(true);
        inFolder->setChecked(true);
        group->addAction(inFolder);
    }
    IndexFolderMenu->addSeparator();
    QAction* choose = IndexFolderMenu->addAction(QStringLiteral("Choose a folder ..."));
    connect(choose, &QAction::triggered, this, [this, current] {
        // current was captured by value in the outer lambda; the inner one only refers to that
        // copy while the dialog runs.
        RunHandler(this, [this, &current] {
            const QString folder = QFileDialog::getExistingDirectory(
                this, QStringLiteral("Keep the index files in"), current,
                QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
            if (!folder.isEmpty()) {
                ChooseIndexFolder(folder);
            }
        });
    });
}

void TForm1::TabItemMouseDown(int aIndex, Qt::MouseButton /*aButton*/, const QPoint& aPosition)
{
    if (aIndex < 0 || aIndex >= TabControl1->count()) {
        return;
    }
    const int width = TabBar->tabRect(aIndex).width();
    // Only presses in the header's rightmost CloseAreaWidth pixels close the tab; others just
    // select it.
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
            // The new title also marks the request as pending, and QueryNamed no longer renames
            // this tab.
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
        // deleteLater defers the deletion, because this can run inside a signal of the page
        // itself, such as WorkFinished.
        page->deleteLater();
    }
}

void TForm1::PanelWorkFinished(TQueryFrame1* aPanel)
{
    // Only a panel whose close was requested loses its tab; a search that simply ended keeps it.
    if (aPanel->ClosePending()) {
        const int index = TabControl1->indexOf(aPanel);
        if (index >= 0) {
            RemoveTab(index);
        }
    }
    // A deferred window close is repeated once no panel works; the new closeEvent then finds none
    // working and lets the window close.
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
    // Every working panel is asked to close, not only the first one found.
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
    // The geometry is saved only by a close that goes through, not by one deferred while searches
    // stop.
    SaveWindowGeometry(saveGeometry());
    QMainWindow::closeEvent(aEvent);
}
