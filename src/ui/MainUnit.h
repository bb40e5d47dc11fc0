#pragma once

#include "query/KV_QueryEntry.h"

#include <QIcon>
#include <QMainWindow>
#include <QTabBar>
#include <QTabWidget>
#include <cstdint>

class QMenu;
class QPushButton;
class QToolBar;
class QToolButton;
class TQueryFrame1;

// The tab headers of the main window: every header carries the red close mark at its right end,
// and every mouse press on a header is reported with its position inside the header.
class TQueryTabBar : public QTabBar
{
    Q_OBJECT

public:
    // The width of the close area at the right end of a header.
    static constexpr int CloseAreaWidth = 28;

    explicit TQueryTabBar(QWidget* aParent = nullptr);

    // Puts the close mark on header aIndex.
    void SetCloseMark(int aIndex, const QIcon& aIcon);

signals:
    // A mouse button went down on header aIndex; aPosition is measured from the header's top
    // left corner. Sent after the press has made the header the current one.
    void TabItemMouseDown(int aIndex, Qt::MouseButton aButton, const QPoint& aPosition);

protected:
    QSize tabSizeHint(int aIndex) const override;
    void mousePressEvent(QMouseEvent* aEvent) override;
};

// The tab control of the main window, with TQueryTabBar headers.
class TQueryTabControl : public QTabWidget
{
    Q_OBJECT

public:
    explicit TQueryTabControl(QWidget* aParent = nullptr);

    TQueryTabBar* QueryTabBar() const { return fTabBar; }

private:
    TQueryTabBar* fTabBar;
};

// The main window: "New search ..." in the tool bar and one tab per search; beside it the Recent
// menu, "Open example" and the index folder. The window's place and size are remembered.
//
// A tab whose panel is working (a search or an export) is not destroyed at once when closed:
// the work is stopped, the header reads "Closing ...", and the tab goes when the work has ended.
// Closing the window waits for all work in the same way.
class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(QWidget* aParent = nullptr);

    // The first show: the splash window, modal, then the caption with the version.
    void FormShow();
    // Opens a new search tab. With aHit (a hit's "Search ..." button) the tab is titled with the
    // hit's record name and its query field holds "[" + position + "]" + database; with aOrigin
    // (the tab of that hit) it takes that tab's databases and thresholds. A tab's caption becomes
    // its query's record name once a search has read it.
    void CreateNewQueryTabButtonClick(const TQueryEntry* aHit = nullptr,
                                      const TQueryFrame1* aOrigin = nullptr);
    // Closes tab aIndex when aPosition (from the header's left edge) lies on its close mark.
    void TabItemMouseDown(int aIndex, Qt::MouseButton aButton, const QPoint& aPosition);
    // Closes tab aIndex: at once, or when its panel's work has ended.
    void CloseTab(int aIndex);

    // The panel of tab aIndex; null for an index out of range.
    TQueryFrame1* Frame(int aIndex) const;

    // The panel that takes a file chosen from the Recent menu: the current tab's, or a new tab's
    // when there is none or its panel works.
    TQueryFrame1* InputFrame();
    // Puts a recent query field into the query field of InputFrame.
    void OpenRecentQuery(const QString& aQueryField);
    // Adds a recent database to InputFrame's databases.
    void OpenRecentDatabase(const QString& aFileName);
    // Fills the Recent menu from the remembered files.
    void FillRecentMenu();

    // The folder of the example of a first run (example-query.fa, example-reads.fq.gz): in the
    // build beside the program's folder, or where it was installed; empty when it is missing.
    static QString ExampleFolder();
    // Opens a tab that searches the example's query in its reads.
    void OpenExample();

    // Keeps every index in aFolder from now on (empty: beside each database), as the command
    // line's --index-dir does, and remembers it. Refused while a search runs.
    void ChooseIndexFolder(const QString& aFolder);
    void FillIndexFolderMenu();

    QToolBar* ToolBar1 = nullptr;
    QPushButton* CreateNewQueryTabButton = nullptr;
    TQueryTabControl* TabControl1 = nullptr;
    TQueryTabBar* TabBar = nullptr;
    QIcon Image2;
    int32_t tabcounter = 0;
    QToolButton* RecentButton = nullptr;
    QMenu* RecentMenu = nullptr;
    QPushButton* ExampleButton = nullptr;
    QToolButton* IndexFolderButton = nullptr;
    QMenu* IndexFolderMenu = nullptr;

protected:
    void showEvent(QShowEvent* aEvent) override;
    void closeEvent(QCloseEvent* aEvent) override;

private:
    void PanelWorkFinished(TQueryFrame1* aPanel);
    void RemoveTab(int aIndex);

    bool fShown = false;
    bool fClosePending = false;
};

// The program's main window, set by the main block.
extern TForm1* Form1;

// "Varnelle " + the version of the running program + ", " + the maker's notice.
QString MainCaption();
