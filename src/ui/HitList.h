#pragma once

#include "query/KV_QueryEntry.h"

#include <QAbstractListModel>
#include <QFont>
#include <QListView>
#include <QString>
#include <QStyledItemDelegate>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The hit list of a search tab: a model that owns one copy of every hit (`myrecord` of its row),
// a delegate that paints each hit (title, identity line, three-line alignment in a fixed-pitch
// font, a "Search ..." button), and a view that scrolls the alignments sideways together with
// its horizontal scroll bar. Nothing is made per hit but its record, so a list of 100,000 hits
// fills at once and costs little more than the records themselves.

// The orders of the hit list. Matches is the order of the search result (most matches first);
// the others keep that order among equal keys.
enum class THitOrder
{
    Matches,
    Identity,      // highest first
    QueryPosition, // where the alignment starts on the query, from its start
    ReadName,      // by the record name, byte by byte
    Database,      // by the database's file name, in the result's order within one
};

// Which hits the list shows; the default shows all.
struct THitFilter
{
    double MinIdentity = 0; // percent
    int Strand = 0;         // 0: both, 1: forward only, 2: reverse only
    std::string Database;   // the database's file name as in the hit; empty: all
    std::string NameText;   // a part of the read name, letters A to Z in any case

    bool operator==(const THitFilter&) const = default;
};

// A stretch of the query in bases, 0-based, from First up to but not including End: query
// position p (1-based, as the alignment text counts) is the stretch [p - 1, p).
struct TQuerySpan
{
    int64_t First = 0;
    int64_t End = 0;

    bool Overlaps(const TQuerySpan& aOther) const
    {
        return First < aOther.End && aOther.First < End;
    }
    bool operator==(const TQuerySpan&) const = default;
};

// The rows: either the hits of a search, or a single placeholder text when there were none.
// The hits can be shown sorted and filtered (SetView) and limited to those that overlap a
// stretch of the query (SetQueryRange); rows count in the shown order.
class THitListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum TRole
    {
        DescriptionRole = Qt::UserRole + 1, // the identity and match-count lines
        AlignmentRole,                      // the three alignment lines
        IsHitRole,                          // false for the placeholder
        DatabaseRole, // the database's file name when the hits come from several, else empty
    };

    explicit THitListModel(QObject* aParent = nullptr);

    // Replaces the rows by aHits, in their order. aDecimalSeparator is used for the identity.
    void SetHits(TQueryResult&& aHits, char aDecimalSeparator);
    // Replaces the rows by one placeholder row with aText and an empty record.
    void SetPlaceholder(const QString& aText);
    void Clear();
    // Shows the hits that pass aFilter in aOrder. The placeholder is not filtered.
    void SetView(THitOrder aOrder, const THitFilter& aFilter);
    // All hits of the search, shown or not.
    int HitCount() const { return IsPlaceholder() ? 0 : static_cast<int>(fHits.size()); }
    // The databases of the hits, in the order they first occur.
    const std::vector<std::string>& DatabaseNames() const { return fDatabases; }
    // The column of the query at which aHit's alignment starts (0 for the first base).
    static int64_t QueryStart(const TQueryEntry& aHit);
    // The query bases that aHit's alignment covers: those over the columns where both aligned
    // strings have a character, or for a local hit those of its stretch. Empty (End == First)
    // when no query base lies there.
    static TQuerySpan QuerySpan(const TQueryEntry& aHit);
    // The length of the query of the hits; 0 without hits.
    int64_t QueryLength() const;

    // Shows only the hits whose QuerySpan overlaps aRange, on top of the order and filter of
    // SetView, until ClearQueryRange or new rows. An empty aRange shows none.
    void SetQueryRange(const TQuerySpan& aRange);
    void ClearQueryRange();
    const std::optional<TQuerySpan>& QueryRange() const { return fRange; }

    // Hit aIndex of the search (0 to HitCount() - 1), in the result's order, shown or not.
    const TQueryEntry& Hit(uint32_t aIndex) const { return fHits.at(aIndex); }
    // The hits that pass the filter of SetView (the query range aside), ascending.
    const std::vector<uint32_t>& FilteredHits() const { return fFiltered; }
    // The row that shows hit aIndex; -1 when it is not shown.
    int RowOfHit(uint32_t aIndex) const;
    // The hit that row aRow shows.
    uint32_t HitOfRow(int aRow) const { return fRows.at(static_cast<std::size_t>(aRow)); }
    // Counts up whenever the hits are replaced, and whenever FilteredHits changes; a viewer
    // compares them to know what it has to make anew.
    uint64_t HitsGeneration() const { return fHitsGeneration; }
    uint64_t FilterGeneration() const { return fFilterGeneration; }

    // The record of aRow; the empty record for the placeholder.
    const TQueryEntry& myrecord(int aRow) const;
    bool IsPlaceholder() const { return !fPlaceholder.isEmpty(); }
    // The widest alignment line of all hits, in characters.
    int AlignmentColumns() const { return fAlignmentColumns; }

    // The text of a row exactly as the list shows it: the title, then for a hit the two
    // description lines and the three alignment lines, joined by "\n".
    QString RowText(int aRow) const;

    int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
    QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;

private:
    // Rebuilds fFiltered and fRows for the current order and filter.
    void MakeRows();
    // Rebuilds fRows from fFiltered for the current query range and order.
    void MakeRowsOfRange();

    std::vector<TQueryEntry> fHits;
    // The hits that pass fFilter, as indexes into fHits, ascending.
    std::vector<uint32_t> fFiltered;
    // The shown hits, as indexes into fHits, in their shown order.
    std::vector<uint32_t> fRows;
    std::optional<TQuerySpan> fRange;
    uint64_t fHitsGeneration = 0;
    uint64_t fFilterGeneration = 0;
    std::vector<std::string> fDatabases;
    THitOrder fOrder = THitOrder::Matches;
    THitFilter fFilter;
    QString fPlaceholder;
    char fDecimalSeparator = '.';
    int fAlignmentColumns = 0;
    int64_t fQueryLength = 0;
};

class THitListView;

// Paints one row. Sizes are in device-independent units, so the list scales with the display.
class THitListDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int LeftLayoutWidth = 350;
    static constexpr int ItemHeight = 84;
    static constexpr int TitleHeight = 20;
    static constexpr int ButtonWidth = 88;
    static constexpr int ButtonHeight = 22;

    explicit THitListDelegate(THitListView* aView);

    void paint(QPainter* aPainter,
               const QStyleOptionViewItem& aOption,
               const QModelIndex& aIndex) const override;
    QSize sizeHint(const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override;

    // Where the "Search ..." button and the alignment text sit inside a row's rectangle.
    static QRect SearchButtonRect(const QRect& aItemRect);
    static QRect AlignmentRect(const QRect& aItemRect);
    // Where the text of the three alignment lines starts inside AlignmentRect.
    static QPoint AlignmentTextOffset();

    // How many characters at the start of an alignment line stay in place while the rest
    // scrolls sideways: its label ("Query", "Fit", "Hit"), the blanks after it and the first
    // position with the blank behind it.
    static int PinnedColumns(const QString& aLine);
    // The backgrounds of the alignment columns whose characters differ (the "\u25CF" marks):
    // Okabe-Ito vermilion for a substitution, blue for a gap, each blended into aPalette's base
    // colour, so that the theme's text colour stays readable on them, light or dark.
    static QColor MismatchBackground(const QPalette& aPalette);
    static QColor GapBackground(const QPalette& aPalette);

private:
    void PaintAlignment(QPainter& aPainter, const QRect& aBox, const QString& aText) const;

    THitListView* fView;
};

// The list itself. Several rows can be selected (click, Ctrl+click, Shift+click, Ctrl+A).
// The horizontal scroll bar moves the alignment texts of all rows together; the left part of
// each row stays in place.
class THitListView : public QListView
{
    Q_OBJECT

public:
    explicit THitListView(QWidget* aParent = nullptr);

    void SetHitModel(THitListModel* aModel);
    THitListModel* HitModel() const { return fModel; }

    // A font in which QFontInfo::fixedPitch() holds, so that the alignment columns line up:
    // "Courier New" where the machine has it, otherwise the system's fixed font, then known
    // monospace families, then any fixed-pitch family installed.
    static QFont AlignmentFont();
    const QFont& CurrentAlignmentFont() const { return fAlignmentFont; }
    // How far the alignments are scrolled to the left, in device-independent units.
    int AlignmentScroll() const;
    // The row whose "Search ..." button is pressed or under the mouse; -1 for none.
    int PressedButtonRow() const { return fPressedRow; }
    int HoveredButtonRow() const { return fHoveredRow; }

    // The selected rows in list order.
    std::vector<int> SelectedRows() const;
    // RowText of the selected rows in list order, separated by an empty line.
    QString SelectedText() const;

signals:
    // A mouse button was released over the list (not over a "Search ..." button).
    void MouseUp();
    // A key was pressed in the list; sent before the list acts on it. Modifier keys alone and the
    // copy shortcut do not send it.
    void KeyDown(int aKey, Qt::KeyboardModifiers aModifiers);
    // The "Search ..." button of aRow was clicked.
    void SearchButtonClicked(int aRow);

protected:
    int horizontalOffset() const override;
    void updateGeometries() override;
    void scrollContentsBy(int aDx, int aDy) override;
    void mousePressEvent(QMouseEvent* aEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* aEvent) override;
    void mouseMoveEvent(QMouseEvent* aEvent) override;
    void mouseReleaseEvent(QMouseEvent* aEvent) override;
    void leaveEvent(QEvent* aEvent) override;
    void keyPressEvent(QKeyEvent* aEvent) override;

private:
    // The hit row whose "Search ..." button lies under aPosition; -1 for none.
    int ButtonRowAt(const QPoint& aPosition) const;
    void UpdateRow(int aRow);

    THitListModel* fModel = nullptr;
    QFont fAlignmentFont;
    int fPressedRow = -1;
    int fHoveredRow = -1;
};
