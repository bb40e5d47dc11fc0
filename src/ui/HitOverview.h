#pragma once

#include "ui/HitList.h"

#include <QPoint>
#include <QRectF>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <vector>

class QFileDialog;
class QToolButton;

// A picture of where the hits of a list fall on their query, drawn above the list: the query as
// a ruler with its coordinates, each hit a bar over the query bases its alignment covers (a
// pointed end shows its strand: right for forward, left for reverse), coloured by identity on a
// colour-blind-safe scale with its legend, and a line of how many hits cover each part of the
// query. Bars are stacked in rows so that none overlaps another; rows deeper than MaxRows (or
// than the height allows) are counted, not drawn, so that the picture of 100,000s of hits paints
// as fast as that of a few.
//
// It shows the hits that pass the list's filter (THitListModel::FilteredHits) and follows every
// change of it. A click on a bar selects that hit in the list and scrolls to it; dragging across
// the picture shows only the hits that overlap the stretch dragged over (SetRange), and a
// double-click, Esc, "Show all" or the context menu shows all again. The picture can be saved as
// PNG or SVG.
class THitOverview : public QWidget
{
    Q_OBJECT

public:
    // Rows of bars drawn at most.
    static constexpr int MaxRows = 48;
    // Sizes in device-independent units.
    static constexpr int Margin = 8;
    static constexpr int HeaderHeight = 22;
    static constexpr int RulerHeight = 22;
    static constexpr int CoverageHeight = 28;

    explicit THitOverview(QWidget* aParent = nullptr);

    // Shows the hits of aList's model and selects in aList. The model must stay set in aList.
    void SetList(THitListView* aList);

    // The part of the widget over which the query runs from its first base to its last, and
    // the part where the bars are stacked.
    QRectF PlotRect() const;
    QRectF RowsRect() const;
    // Where the boundary in front of query base aPosition (0-based; the query length for the
    // end) lies, in widget coordinates; and the boundary nearest aX, within 0 and the length.
    qreal XOf(double aPosition) const;
    int64_t PositionAt(qreal aX) const;

    // The bar of hit aHit (an index of the model's hits), in widget coordinates; empty when it
    // is not drawn (filtered out, or in a row deeper than those drawn).
    QRectF BarRect(uint32_t aHit) const;
    // The hit whose bar lies under aPoint; -1 for none.
    int64_t HitAt(const QPointF& aPoint) const;
    // Rows of bars the hits need, and those drawn at the current height.
    int StackedRows() const { return fStackDepth; }
    int DrawnRows() const;
    // Filtered hits in rows that are not drawn.
    std::size_t HiddenHits() const;
    // How many filtered hits cover query base aPosition (0-based). Counted per stretch of
    // ceil(length / 2048) bases, so exact for queries of up to 2,048 bases.
    int Coverage(int64_t aPosition) const;
    // The identity at the low end of the colour scale (the high end is 100).
    double ScaleMinimum() const { return fScaleMinimum; }
    // The colour of aIdentity on the scale from aMinimum to 100: eight steps of viridis, told
    // apart by lightness also by people who see no colours.
    static QColor IdentityColour(double aIdentity, double aMinimum);

    // Shows in the list only the hits that overlap aRange (an empty one shows none), and tells
    // RangeChanged.
    void SetRange(const TQuerySpan& aRange);
    // Shows all filtered hits again; tells RangeChanged when a range was set.
    void ClearRange();

    // Paints the picture into a device of aSize; aForWidget leaves room for the buttons.
    void Paint(QPainter& aPainter, const QSize& aSize, bool aForWidget = false) const;
    // Saves the picture at the widget's size: SVG when aFileName ends in ".svg" (in any case),
    // PNG otherwise, written under a temporary name and renamed when complete. On failure
    // returns false and sets aError.
    bool SavePicture(const QString& aFileName, QString* aError = nullptr) const;
    // Asks for a file name and saves the picture there.
    void SavePictureDialog();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QToolButton* SaveButton = nullptr;
    QToolButton* ShowAllButton = nullptr;
    // Made when first asked for.
    QFileDialog* SaveDialog = nullptr;

signals:
    // A click on a bar selected hit aRow of the list.
    void HitChosen(int aRow);
    // The list's query range was set or cleared.
    void RangeChanged();

protected:
    bool event(QEvent* aEvent) override;
    void paintEvent(QPaintEvent* aEvent) override;
    void resizeEvent(QResizeEvent* aEvent) override;
    void mousePressEvent(QMouseEvent* aEvent) override;
    void mouseMoveEvent(QMouseEvent* aEvent) override;
    void mouseReleaseEvent(QMouseEvent* aEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* aEvent) override;
    void keyPressEvent(QKeyEvent* aEvent) override;
    void contextMenuEvent(QContextMenuEvent* aEvent) override;

private:
    // The query bases of a hit's bar, at least one.
    struct TBar
    {
        uint32_t First = 0;
        uint32_t End = 0;
    };

    // Follows a change of the model: stacks the bars anew when the hits or the filter changed.
    void Follow();
    void Stack();
    // Selects aHit in the list (showing all hits first when the range hides it).
    void Choose(uint32_t aHit);
    void PlaceButtons();
    int RowHeight(int aRows, qreal aAreaHeight) const;
    QRectF PlotRectIn(const QSize& aSize) const;
    QRectF RowsRectIn(const QSize& aSize) const;

    THitListView* fList = nullptr;
    THitListModel* fModel = nullptr;
    uint64_t fHitsGeneration = ~uint64_t{0};
    uint64_t fFilterGeneration = ~uint64_t{0};
    int64_t fLength = 0;
    // Per hit of the model: its bar, and its row among those kept (-1: none).
    std::vector<TBar> fBars;
    std::vector<int16_t> fRowOf;
    // The first MaxRows rows, each by ascending position.
    std::vector<std::vector<uint32_t>> fRows;
    int fStackDepth = 0;
    std::size_t fFilteredCount = 0;
    std::vector<uint32_t> fCoverage;
    int64_t fBinSize = 1;
    uint32_t fMaxCoverage = 0;
    double fScaleMinimum = 0;

    bool fPressed = false;
    bool fDragging = false;
    QPoint fPressPosition;
    int64_t fDragFrom = 0;
    int64_t fDragTo = 0;
};
