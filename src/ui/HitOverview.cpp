/*
 * Draws the filtered hits of the list's model as bars over the query, stacked into rows and
 * coloured by identity, with a ruler, a colour legend and a coverage profile. Clicking a bar makes
 * its row current in the list, dragging marks a stretch that limits the list to hits over it, and
 * the picture can be saved as PNG or SVG. SetList ties the widget to a view; Follow calls Stack
 * again whenever the model's hit or filter generation moves, and Stack fills the bars, rows and
 * coverage that Paint, HitAt and BarRect read. Paint takes any painter and size, so paintEvent and
 * SavePicture share it, while the mouse handlers keep the press and drag state between events.
 */
#include "ui/HitOverview.h"

#include "query/KV_HitText.h"
#include "ui/KV_GlobalErrorHandler.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHelpEvent>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <queue>
#include <utility>

namespace {

// Viridis in eight steps, dark to light.
constexpr std::array<QRgb, 8> Viridis = {0x440154, 0x46327E, 0x365C8D, 0x277F8E,
                                         0x1FA187, 0x4AC16D, 0xA0DA39, 0xFDE725};

// The query is cut into at most this many bins of equal size for the coverage; Stack picks the bin
// size as the length divided by this, rounded up, e.g. 10,000 bases give bins of 5 and 2,000 bins.
constexpr int CoverageBins = 2048;
// The lowest row of bars; fewer rows fit and the rest are counted.
constexpr int MinRowHeight = 5;
// Rows are never taller than this, even when only a few rows share a tall area.
constexpr int MaxRowHeight = 9;

// Blends per channel in a straight line: aShare 0 gives aBase, 1 gives aTint. The alpha of both is
// left out, so the result is opaque.
QColor Mix(const QColor& aBase, const QColor& aTint, qreal aShare)
{
    return QColor::fromRgbF(aBase.redF() + (aTint.redF() - aBase.redF()) * aShare,
                            aBase.greenF() + (aTint.greenF() - aBase.greenF()) * aShare,
                            aBase.blueF() + (aTint.blueF() - aBase.blueF()) * aShare);
}

// Groups the digits as the default locale does, for the header, ruler, tooltip and coverage label.
QString Number(int64_t aValue)
{
    return QLocale().toString(static_cast<qlonglong>(aValue));
}

// A step between ruler ticks of 1, 2 or 5 times a power of ten, at least aMinimum.
int64_t TickStep(double aMinimum)
{
    // Tries 1, 2 and 5 times the current power of ten before moving to the next, e.g. aMinimum 37:
    // 1, 2, 5, 10, 20 are too small and 50 is returned. Any aMinimum up to 1 gives 1.
    int64_t step = 1;
    while (true) {
        for (const int64_t factor : {1, 2, 5}) {
            if (static_cast<double>(step * factor) >= aMinimum) {
                return step * factor;
            }
        }
        step *= 10;
    }
}

} // namespace

THitOverview::THitOverview(QWidget* aParent)
    : QWidget(aParent)
{
    // Click focus lets Esc reach keyPressEvent after the user has clicked the overview; the fixed
    // vertical policy keeps the height from growing with the window.
    setFocusPolicy(Qt::ClickFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    SaveButton = new QToolButton(this);
    SaveButton->setObjectName(QStringLiteral("OverviewSaveButton"));
    SaveButton->setText(QStringLiteral("Save picture ..."));
    SaveButton->setToolTip(QStringLiteral("Save this picture as PNG or SVG"));
    SaveButton->setAutoRaise(true);
    ShowAllButton = new QToolButton(this);
    ShowAllButton->setObjectName(QStringLiteral("OverviewShowAllButton"));
    ShowAllButton->setText(QStringLiteral("Show all"));
    ShowAllButton->setToolTip(
        QStringLiteral("Show the hits outside the dragged stretch again (Esc, double-click)"));
    ShowAllButton->setAutoRaise(true);
    ShowAllButton->hide();
    // SavePictureDialog reports a failed save by throwing, so the button runs it inside
    // RunHandler.
    connect(SaveButton, &QToolButton::clicked, this,
            [this] { RunHandler(this, [this] { SavePictureDialog(); }); });
    connect(ShowAllButton, &QToolButton::clicked, this, [this] { ClearRange(); });
    // Stays hidden until Follow finds hits on a query of nonzero length.
    hide();
}

// aList must already carry its model. A model reset makes the widget follow the new rows, and a
// change of the current row only repaints, to move the outline to the current bar. The closing
// Follow draws the rows the model has now.
void THitOverview::SetList(THitListView* aList)
{
    fList = aList;
    fModel = aList->HitModel();
    connect(fModel, &QAbstractItemModel::modelReset, this, [this] { Follow(); });
    connect(fList->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { update(); });
    Follow();
}

// Stacking is redone only when the hits or the filtered hits changed; a query range alone leaves
// FilteredHits, and so the bars, as they are and only toggles "Show all" and repaints.
void THitOverview::Follow()
{
    if (fModel == nullptr) {
        return;
    }
    if (fModel->HitsGeneration() != fHitsGeneration ||
        fModel->FilterGeneration() != fFilterGeneration) {
        Stack();
    }
    ShowAllButton->setVisible(fModel->QueryRange().has_value());
    setVisible(fModel->HitCount() > 0 && fLength > 0);
    update();
}

// fBars, one per hit of the search, is made again only for new hits; the rows and the coverage
// follow the filter, so they are rebuilt on every call. In fRowOf, -1 marks a hit that is filtered
// out or lies in a row beyond MaxRows.
void THitOverview::Stack()
{
    const bool newHits = fModel->HitsGeneration() != fHitsGeneration;
    fHitsGeneration = fModel->HitsGeneration();
    fFilterGeneration = fModel->FilterGeneration();
    const auto count = static_cast<std::size_t>(fModel->HitCount());
    fLength = fModel->QueryLength();
    if (newHits) {
        fBars.assign(count, TBar{});
        for (std::size_t i = 0; i < count; ++i) {
            const TQuerySpan span = THitListModel::QuerySpan(fModel->Hit(static_cast<uint32_t>(i)));
            // Within the query, at least one base wide.
            const auto first = static_cast<uint32_t>(
                std::clamp<int64_t>(span.First, 0, std::max<int64_t>(0, fLength - 1)));
            // Example with a query of 100 bases: a span {120, 130} becomes the bar {99, 100}, and
            // an empty span {40, 40} becomes {40, 41}, so every hit gets a bar of at least one
            // base inside the query.
            const auto end = static_cast<uint32_t>(std::clamp<int64_t>(span.End, 0, fLength));
            fBars[i] = {first, std::max(end, first + 1)};
        }
    }
    fRowOf.assign(count, -1);
    fRows.clear();
    fStackDepth = 0;

    fCoverage.clear();
    fMaxCoverage = 0;
    fFilteredCount = 0;
    // Without a query length nothing is stacked and fFilteredCount stays 0; Follow then hides the
    // widget.
    if (fLength == 0) {
        return;
    }
    const std::vector<uint32_t>& filtered = fModel->FilteredHits();
    fFilteredCount = filtered.size();
    // Left to right; at one position the best hits first, so that they get the upper rows. The
    // keys are gathered first: the hits themselves lie far apart in memory.
    struct TKey
    {
        uint32_t First;
        float Identity;
        uint32_t Hit;
    };
    std::vector<TKey> order;
    order.reserve(filtered.size());
    for (const uint32_t hit : filtered) {
        order.push_back({fBars[hit].First, fModel->Hit(hit).Identity, hit});
    }
    // Ties on the start go to the higher identity, then to the lower hit index, so the same hits
    // always stack the same way.
    std::sort(order.begin(), order.end(), [](const TKey& a, const TKey& b) {
        if (a.First != b.First) {
            return a.First < b.First;
        }
        return a.Identity != b.Identity ? a.Identity > b.Identity : a.Hit < b.Hit;
    });
    // A bar goes into the highest row that is free at its start, with a little space behind
    // the bar before it, so that neighbours stay apart at any width.
    const int64_t space = std::max<int64_t>(1, fLength / 400);
    using TBusy = std::pair<int64_t, int>; // end of the row's last bar, row
    // busy holds each occupied row with the end of its last bar, smallest end on top; free holds
    // rows whose last bar ended at least space before the current start, lowest row on top, so a
    // bar takes the uppermost row that can hold it. With no free row a new one opens at
    // fStackDepth.
    std::priority_queue<TBusy, std::vector<TBusy>, std::greater<>> busy;
    std::priority_queue<int, std::vector<int>, std::greater<>> free;
    for (const TKey& key : order) {
        const uint32_t hit = key.Hit;
        const TBar bar = fBars[hit];
        while (!busy.empty() && busy.top().first + space <= bar.First) {
            free.push(busy.top().second);
            busy.pop();
        }
        int row = fStackDepth;
        if (free.empty()) {
            // fStackDepth counts every row opened, also those past MaxRows; hits in those rows get
            // no place in fRows and count as not drawn.
            ++fStackDepth;
        } else {
            row = free.top();
            free.pop();
        }
        busy.emplace(bar.End, row);
        if (row < MaxRows) {
            if (static_cast<std::size_t>(row) >= fRows.size()) {
                fRows.resize(static_cast<std::size_t>(row) + 1);
            }
            // Within a row the bars are appended by ascending start and each ends before the next
            // starts, so both starts and ends ascend; HitAt and Paint search the rows by bisection
            // on this order.
            fRows[static_cast<std::size_t>(row)].push_back(hit);
            fRowOf[hit] = static_cast<int16_t>(row);
        }
    }

    // The coverage, counted per bin of the query.
    fBinSize = std::max<int64_t>(1, (fLength + CoverageBins - 1) / CoverageBins);
    const auto bins =
        static_cast<std::size_t>(fLength > 0 ? (fLength + fBinSize - 1) / fBinSize : 0);
    // A difference array: each bar adds 1 at the bin of its first base and takes 1 away behind the
    // bin of its last base, and the extra slot at the end holds that step for bars that reach the
    // last bin. Example with bins of 3 bases: the bar {4, 10} touches bins 1 to 3, so steps[1]
    // gains 1 and steps[4] loses 1.
    std::vector<int64_t> steps(bins + 1, 0);
    double minimum = 100;
    for (const TKey& key : order) {
        steps[fBars[key.Hit].First / static_cast<uint64_t>(fBinSize)] += 1;
        steps[(fBars[key.Hit].End - 1) / static_cast<uint64_t>(fBinSize) + 1] -= 1;
        minimum = std::min(minimum, static_cast<double>(key.Identity));
    }
    fCoverage.assign(bins, 0);
    fMaxCoverage = 0;
    int64_t depth = 0;
    for (std::size_t b = 0; b < bins; ++b) {
        depth += steps[b];
        // The running sum counts the bars that touch each bin, even those that cover only part of
        // it.
        fCoverage[b] = static_cast<uint32_t>(depth);
        fMaxCoverage = std::max(fMaxCoverage, fCoverage[b]);
    }
    // The colour scale runs from the lowest identity among the filtered hits, rounded down, to
    // 100, and always spans at least one percent; with no filtered hits the minimum stays 100 and
    // is clamped to 99.
    fScaleMinimum = std::clamp(std::floor(minimum), 0.0, 99.0);
}

// Maps aIdentity onto one of the eight colours. Example with aMinimum 90: identity 95 gives share
// 0.5 and step 4; identity 100 gives share 1, step 8, held at the last step 7; anything at or
// below 90 gets step 0. The floor of range keeps aMinimum 100 from dividing by zero.
QColor THitOverview::IdentityColour(double aIdentity, double aMinimum)
{
    const double range = std::max(1e-9, 100 - aMinimum);
    const double share = std::clamp((aIdentity - aMinimum) / range, 0.0, 1.0);
    const auto step =
        std::min<std::size_t>(Viridis.size() - 1, static_cast<std::size_t>(share * Viridis.size()));
    return QColor(Viridis[step]);
}

// Taking the size as a parameter lets Paint lay out a saved picture of another size than the
// widget; width and height are at least 1 so the scaling below never divides by zero.
QRectF THitOverview::PlotRectIn(const QSize& aSize) const
{
    return QRectF(Margin, HeaderHeight, std::max(1, aSize.width() - 2 * Margin),
                  std::max(1, aSize.height() - HeaderHeight - 2));
}

// The bar rows lie between the ruler and the coverage band with 4 units of space above the band; a
// small widget leaves them 0 high instead of negative.
QRectF THitOverview::RowsRectIn(const QSize& aSize) const
{
    const QRectF plot = PlotRectIn(aSize);
    const qreal top = plot.top() + RulerHeight;
    const qreal bottom = plot.bottom() - CoverageHeight - 4;
    return QRectF(plot.left(), top, plot.width(), std::max<qreal>(0, bottom - top));
}

QRectF THitOverview::PlotRect() const
{
    return PlotRectIn(size());
}

QRectF THitOverview::RowsRect() const
{
    return RowsRectIn(size());
}

// Turns a query position in bases into an x of the widget's own plot, for hit testing; Paint
// scales with its own size instead.
qreal THitOverview::XOf(double aPosition) const
{
    const QRectF plot = PlotRect();
    return plot.left() +
           plot.width() * aPosition / static_cast<double>(std::max<int64_t>(1, fLength));
}

// Inverse of XOf, rounded and held within the query. Example with the plot at x 10 and 400 wide, a
// query of 1,000 bases and aX 210: share 0.5 gives position 500.
int64_t THitOverview::PositionAt(qreal aX) const
{
    const QRectF plot = PlotRect();
    const double share = (aX - plot.left()) / plot.width();
    return std::clamp<int64_t>(std::llround(share * static_cast<double>(fLength)), 0, fLength);
}

// Example for an area 100 high: 30 rows give 3, raised to 5; 5 rows give 20, lowered to 9.
int THitOverview::RowHeight(int aRows, qreal aAreaHeight) const
{
    if (aRows <= 0) {
        return MaxRowHeight;
    }
    return std::clamp(static_cast<int>(aAreaHeight / aRows), MinRowHeight, MaxRowHeight);
}

// As many rows as fit at the lowest height, e.g. 20 in an area 100 high, but no more than were
// stacked or MaxRows.
int THitOverview::DrawnRows() const
{
    const qreal area = RowsRect().height();
    const int fit = static_cast<int>(area / MinRowHeight);
    return std::min({fStackDepth, MaxRows, fit});
}

std::size_t THitOverview::HiddenHits() const
{
    std::size_t drawn = 0;
    const int rows = DrawnRows();
    for (int r = 0; r < rows && r < static_cast<int>(fRows.size()); ++r) {
        drawn += fRows[static_cast<std::size_t>(r)].size();
    }
    // Includes the hits in rows past MaxRows and in stacked rows that do not fit the widget.
    return fFilteredCount - drawn;
}

int THitOverview::Coverage(int64_t aPosition) const
{
    if (aPosition < 0 || aPosition >= fLength || fCoverage.empty()) {
        return 0;
    }
    // The count of the position's bin, so neighbouring positions in one bin share a value.
    return static_cast<int>(fCoverage[static_cast<std::size_t>(aPosition / fBinSize)]);
}

QRectF THitOverview::BarRect(uint32_t aHit) const
{
    // An empty rectangle for a hit that is filtered out or lies in an undrawn row.
    if (aHit >= fRowOf.size() || fRowOf[aHit] < 0 || fRowOf[aHit] >= DrawnRows()) {
        return {};
    }
    const QRectF rows = RowsRect();
    const int height = RowHeight(DrawnRows(), rows.height());
    const qreal left = XOf(fBars[aHit].First);
    const qreal right = std::max(XOf(fBars[aHit].End), left + 1);
    // At least one unit wide; one unit of height is left free so neighbouring rows stay apart.
    return QRectF(left, rows.top() + fRowOf[aHit] * height, right - left, std::max(1, height - 1));
}

// Gives the index of the hit into the model's hits, or -1 when the point lies on no drawn bar.
int64_t THitOverview::HitAt(const QPointF& aPoint) const
{
    const QRectF rows = RowsRect();
    const int drawn = DrawnRows();
    if (drawn == 0 || aPoint.y() < rows.top()) {
        return -1;
    }
    const int height = RowHeight(drawn, rows.height());
    const auto row = static_cast<int>((aPoint.y() - rows.top()) / height);
    if (row >= drawn) {
        return -1;
    }
    // The bars of a row are ordered and apart: the first one that ends right of the point.
    // A bar narrower than the pointer takes a little slack.
    const std::vector<uint32_t>& bars = fRows[static_cast<std::size_t>(row)];
    const qreal slack = 2;
    // The predicate holds for a leading run of the row because its bar ends ascend. The hit found
    // is the first whose right edge, with slack, reaches the point; it is refused below when its
    // left edge, with slack, is still right of the point, that is when the point lies in a gap.
    const auto found = std::partition_point(bars.begin(), bars.end(), [&](uint32_t aHit) {
        return std::max(XOf(fBars[aHit].End), XOf(fBars[aHit].First) + 1) + slack < aPoint.x();
    });
    if (found == bars.end() || XOf(fBars[*found].First) - slack > aPoint.x()) {
        return -1;
    }
    return *found;
}

void THitOverview::SetRange(const TQuerySpan& aRange)
{
    if (fModel == nullptr) {
        return;
    }
    // The model limits the list; the overview itself only shades the stretch when it repaints.
    fModel->SetQueryRange(aRange);
    emit RangeChanged();
}

void THitOverview::ClearRange()
{
    // Without a range there is nothing to clear and no RangeChanged is sent.
    if (fModel == nullptr || !fModel->QueryRange()) {
        return;
    }
    fModel->ClearQueryRange();
    emit RangeChanged();
}

void THitOverview::Choose(uint32_t aHit)
{
    // A hit hidden only by the query range becomes shown once the range is cleared; a hit removed
    // by the filter still has no row and nothing happens.
    if (fModel->RowOfHit(aHit) < 0) {
        ClearRange();
    }
    const int row = fModel->RowOfHit(aHit);
    if (row < 0) {
        return;
    }
    // Reached from HitAt, which finds hits only after SetList has set fModel and fList.
    const QModelIndex index = fModel->index(row);
    fList->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    fList->scrollTo(index, QAbstractItemView::PositionAtCenter);
    update();
    emit HitChosen(row);
}

// Draws into aPainter as if it covered aSize. aForWidget is true only from paintEvent, where the
// legend has to end left of the tool buttons, which a saved picture does not contain.
void THitOverview::Paint(QPainter& aPainter, const QSize& aSize, bool aForWidget) const
{
    const QPalette& palette = this->palette();
    const QColor base = palette.color(QPalette::Base);
    const QColor text = palette.color(QPalette::Text);
    const QColor faint = Mix(base, text, 0.45);
    aPainter.save();
    aPainter.fillRect(QRect(QPoint(0, 0), aSize), base);
    aPainter.setPen(palette.color(QPalette::Mid));
    aPainter.drawRect(QRectF(0.5, 0.5, aSize.width() - 1, aSize.height() - 1));
    aPainter.setFont(font());
    const QFontMetricsF metrics(font());
    const QRectF plot = PlotRectIn(aSize);
    const QRectF rows = RowsRectIn(aSize);
    const double length = static_cast<double>(std::max<int64_t>(1, fLength));
    const auto x = [&](double aPosition) {
        return plot.left() + plot.width() * aPosition / length;
    };

    // The header: what is shown, and the legend of the colours at the right.
    const int drawn =
        std::min({fStackDepth, MaxRows, static_cast<int>(rows.height() / MinRowHeight)});
    std::size_t drawnHits = 0;
    for (int r = 0; r < drawn && r < static_cast<int>(fRows.size()); ++r) {
        drawnHits += fRows[static_cast<std::size_t>(r)].size();
    }
    QString header = QStringLiteral("%1 hits on the query of %2 bases")
                         .arg(Number(static_cast<int64_t>(fFilteredCount)), Number(fLength));
    if (drawnHits < fFilteredCount) {
        header += QStringLiteral("; %1 in deeper rows not drawn")
                      .arg(Number(static_cast<int64_t>(fFilteredCount - drawnHits)));
    }
    const TQuerySpan* range =
        fModel != nullptr && fModel->QueryRange() ? &*fModel->QueryRange() : nullptr;
    if (range) {
        // The range is shown 1-based and inclusive: the stretch {99, 200} reads "100 to 200".
        header += QStringLiteral("; list: hits over %1 to %2")
                      .arg(Number(range->First + 1), Number(range->End));
    }
    qreal legendRight = aSize.width() - Margin;
    if (aForWidget) {
        legendRight =
            std::min(legendRight, static_cast<qreal>(ShowAllButton->isVisible() ? ShowAllButton->x()
                                                                                : SaveButton->x()) -
                                      6);
    }
    const qreal swatch = 12;
    const QString low = Number(static_cast<int64_t>(fScaleMinimum)) + QStringLiteral(" %");
    const QString high = QStringLiteral("100 %");
    const QString legendTitle = QStringLiteral("identity");
    // The legend is the title, the lowest value, eight swatches and "100 %", with 6, 4 and 4 units
    // between them; it is laid out from its right end leftwards.
    const qreal legendWidth = metrics.horizontalAdvance(legendTitle) + 6 +
                              metrics.horizontalAdvance(low) + 4 + Viridis.size() * swatch + 4 +
                              metrics.horizontalAdvance(high);
    const qreal legendLeft = legendRight - legendWidth;
    const qreal headerMiddle = HeaderHeight / 2.0;
    aPainter.setPen(text);
    // The header is cut with an ellipsis so that it ends 8 units before the legend.
    aPainter.drawText(
        QRectF(Margin, 0, std::max<qreal>(0, legendLeft - Margin - 8), HeaderHeight),
        Qt::AlignLeft | Qt::AlignVCenter,
        metrics.elidedText(header, Qt::ElideRight, std::max<qreal>(0, legendLeft - Margin - 8)));
    qreal lx = legendLeft;
    aPainter.setPen(faint);
    aPainter.drawText(QPointF(lx, headerMiddle + metrics.ascent() / 2 - 1), legendTitle);
    aPainter.setPen(text);
    lx += metrics.horizontalAdvance(legendTitle) + 6;
    aPainter.drawText(QPointF(lx, headerMiddle + metrics.ascent() / 2 - 1), low);
    lx += metrics.horizontalAdvance(low) + 4;
    for (std::size_t i = 0; i < Viridis.size(); ++i) {
        aPainter.fillRect(QRectF(lx + i * swatch, headerMiddle - swatch / 2, swatch, swatch),
                          QColor(Viridis[i]));
    }
    lx += Viridis.size() * swatch + 4;
    aPainter.drawText(QPointF(lx, headerMiddle + metrics.ascent() / 2 - 1), high);

    // The dragged stretch, and the stretch that limits the list.
    const QColor highlight = palette.color(QPalette::Highlight);
    const auto shade = [&](double aFirst, double aEnd, qreal aShare) {
        const qreal left = x(aFirst);
        aPainter.fillRect(
            QRectF(left, plot.top(), std::max<qreal>(1, x(aEnd) - left), plot.height()),
            Mix(base, highlight, aShare));
    };
    if (range) {
        shade(static_cast<double>(range->First), static_cast<double>(range->End), 0.18);
    }
    // The stretch being dragged is drawn after the range, with a stronger tint, so it shows on
    // top.
    if (fDragging) {
        shade(static_cast<double>(std::min(fDragFrom, fDragTo)),
              static_cast<double>(std::max(fDragFrom, fDragTo)), 0.35);
    }

    // The ruler: a line along the query with ticks at round coordinates (1-based, at the middle
    // of their base).
    const qreal rulerLine = plot.top() + 3;
    aPainter.setPen(text);
    aPainter.drawLine(QPointF(plot.left(), rulerLine), QPointF(plot.right(), rulerLine));
    // Ticks stay at least one label apart: the widest label (the length, never under two digits)
    // plus 12 units, turned into bases. Example: 10,000 bases, labels 50 wide and a plot 500 wide
    // need 1,000 bases per label, so the step is 1,000.
    const qreal labelWidth = metrics.horizontalAdvance(Number(std::max<int64_t>(fLength, 10))) + 12;
    const int64_t step = TickStep(length * labelWidth / std::max<qreal>(1, plot.width()));
    qreal lastLabelRight = -1e9;
    const auto tick = [&](int64_t aCoordinate) {
        // Base c covers [c - 1, c), so its middle lies at c - 0.5.
        const qreal tx = x(static_cast<double>(aCoordinate) - 0.5);
        aPainter.drawLine(QPointF(tx, rulerLine), QPointF(tx, rulerLine + 4));
        const QString label = Number(aCoordinate);
        const qreal width = metrics.horizontalAdvance(label);
        const qreal left = std::clamp(tx - width / 2, plot.left(), plot.right() - width);
        // A label closer than 6 units to the previous one is dropped while its tick stays, e.g.
        // the label of 1 when the first step lies right beside it.
        if (left > lastLabelRight + 6) {
            aPainter.drawText(QPointF(left, rulerLine + 5 + metrics.ascent()), label);
            lastLabelRight = left + width;
        }
    };
    if (fLength > 0) {
        tick(1);
        for (int64_t c = step; c <= fLength; c += step) {
            tick(c);
        }
    }

    // The bars, row by row, only where the painter's clip lets them show.
    const int height = RowHeight(drawn, rows.height());
    const qreal barHeight = std::max(1, height - 1);
    // paintEvent clips to the area to be repainted, and only the bars within it are drawn; the
    // painters of SavePicture have no clip, so every bar is drawn there. The clip's sides are
    // turned into query positions in bases.
    const QRectF clip = aPainter.hasClipping() ? aPainter.clipBoundingRect() : QRectF();
    const double clipFirst =
        clip.isValid() ? (clip.left() - plot.left()) / plot.width() * length : 0;
    const double clipEnd =
        clip.isValid() ? (clip.right() - plot.left()) / plot.width() * length : length;
    // The list's current row shown as a hit index, for the outline.
    const int current =
        fList != nullptr && fList->currentIndex().isValid() && fModel->HitCount() > 0
            ? static_cast<int>(fModel->HitOfRow(fList->currentIndex().row()))
            : -1;
    aPainter.setPen(Qt::NoPen);
    for (int r = 0; r < drawn && r < static_cast<int>(fRows.size()); ++r) {
        const qreal top = rows.top() + r * height;
        if (clip.isValid() && (top > clip.bottom() || top + barHeight < clip.top())) {
            continue;
        }
        const std::vector<uint32_t>& bars = fRows[static_cast<std::size_t>(r)];
        // Skips the leading bars that end left of the clip, using the ascending ends of a row; the
        // loop stops at the first bar that starts right of it.
        auto it = std::partition_point(bars.begin(), bars.end(),
                                       [&](uint32_t aHit) { return fBars[aHit].End < clipFirst; });
        for (; it != bars.end() && fBars[*it].First <= clipEnd; ++it) {
            const TQueryEntry& hit = fModel->Hit(*it);
            const qreal left = x(fBars[*it].First);
            const qreal width = std::max<qreal>(1, x(fBars[*it].End) - left);
            const QColor colour = IdentityColour(hit.Identity, fScaleMinimum);
            const qreal point = std::min(barHeight / 2 + 1, width / 3);
            // Bars under 5 units wide or 3 high are plain rectangles; the tip of the others takes
            // at most a third of the width.
            if (width < 5 || barHeight < 3) {
                aPainter.fillRect(QRectF(left, top, width, barHeight), colour);
                continue;
            }
            // The pointed end shows the strand.
            const qreal right = left + width;
            const qreal middle = top + barHeight / 2;
            const qreal bottom = top + barHeight;
            QPolygonF shape;
            // Reverse-strand bars point to the left, forward bars to the right.
            if (hit.IsRevCompDirection) {
                shape << QPointF(left, middle) << QPointF(left + point, top) << QPointF(right, top)
                      << QPointF(right, bottom) << QPointF(left + point, bottom);
            } else {
                shape << QPointF(left, top) << QPointF(right - point, top) << QPointF(right, middle)
                      << QPointF(right - point, bottom) << QPointF(left, bottom);
            }
            aPainter.setBrush(colour);
            aPainter.drawPolygon(shape);
        }
    }
    // The current hit is outlined one unit outside its bar, but only when its row is drawn.
    if (current >= 0 && static_cast<std::size_t>(current) < fRowOf.size() && fRowOf[current] >= 0 &&
        fRowOf[current] < drawn) {
        const qreal left = x(fBars[current].First);
        aPainter.setBrush(Qt::NoBrush);
        aPainter.setPen(QPen(text, 1.5));
        aPainter.drawRect(QRectF(left - 1, rows.top() + fRowOf[current] * height - 1,
                                 std::max<qreal>(1, x(fBars[current].End) - left) + 2,
                                 barHeight + 2));
    }

    // The coverage line below the rows, scaled to the deepest place.
    const QRectF band(plot.left(), plot.bottom() - CoverageHeight, plot.width(), CoverageHeight);
    aPainter.setPen(faint);
    aPainter.drawLine(band.bottomLeft(), band.bottomRight());
    if (fMaxCoverage > 0) {
        // Each pixel column shows the deepest bin under it, so narrow peaks survive when there are
        // more bins than pixels: 2,048 bins over 512 pixels give four bins a pixel. With fewer
        // bins than pixels, each pixel still reads one bin.
        const auto pixels = static_cast<int>(std::ceil(band.width()));
        QPolygonF line;
        line << QPointF(band.left(), band.bottom());
        const auto bins = static_cast<double>(fCoverage.size());
        for (int px = 0; px < pixels; ++px) {
            // The deepest bin under this pixel.
            const auto from = static_cast<std::size_t>(px * bins / pixels);
            const auto to = std::max(from + 1, static_cast<std::size_t>((px + 1) * bins / pixels));
            uint32_t deepest = 0;
            for (std::size_t b = from; b < to && b < fCoverage.size(); ++b) {
                deepest = std::max(deepest, fCoverage[b]);
            }
            const qreal y = band.bottom() - (band.height() - 2) * deepest / fMaxCoverage;
            line << QPointF(band.left() + px, y) << QPointF(band.left() + px + 1, y);
        }
        // The filled shape is closed down to the base line at both ends; the outline then leaves
        // those two points out and traces only the top.
        line << QPointF(band.right(), band.bottom());
        aPainter.setPen(Qt::NoPen);
        aPainter.setBrush(Mix(base, text, 0.15));
        aPainter.drawPolygon(line);
        aPainter.setPen(QPen(text, 1));
        aPainter.setBrush(Qt::NoBrush);
        aPainter.drawPolyline(line.mid(1, line.size() - 2));
        aPainter.setPen(faint);
        aPainter.drawText(QPointF(band.left() + 2, band.top() + metrics.ascent()),
                          QStringLiteral("coverage, up to %1").arg(Number(fMaxCoverage)));
    }
    aPainter.restore();
}

void THitOverview::paintEvent(QPaintEvent* aEvent)
{
    QPainter painter(this);
    painter.setClipRect(aEvent->rect());
    Paint(painter, size(), true);
}

// Save sits at the right edge and Show all just left of it, both one unit below the top and
// HeaderHeight - 2 high. Show all is placed even while hidden, and Paint ends the legend left of
// whichever is visible.
void THitOverview::PlaceButtons()
{
    const int height = HeaderHeight - 2;
    SaveButton->adjustSize();
    ShowAllButton->adjustSize();
    int right = width() - 2;
    SaveButton->setGeometry(right - SaveButton->sizeHint().width(), 1,
                            SaveButton->sizeHint().width(), height);
    right = SaveButton->x() - 2;
    ShowAllButton->setGeometry(right - ShowAllButton->sizeHint().width(), 1,
                               ShowAllButton->sizeHint().width(), height);
}

void THitOverview::resizeEvent(QResizeEvent* aEvent)
{
    QWidget::resizeEvent(aEvent);
    PlaceButtons();
}

QSize THitOverview::sizeHint() const
{
    // Also the size of a picture saved from a widget that has no size yet.
    return QSize(400, 200);
}

QSize THitOverview::minimumSizeHint() const
{
    // Leaves 40 units for the bar rows below the header, ruler and coverage band.
    return QSize(200, HeaderHeight + RulerHeight + CoverageHeight + 40);
}

bool THitOverview::event(QEvent* aEvent)
{
    // Esc clears the stretch here before the tab's Esc (stop the search) can take it.
    if (aEvent->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(aEvent)->key() == Qt::Key_Escape && fModel != nullptr &&
        fModel->QueryRange()) {
        aEvent->accept();
        return true;
    }
    if (aEvent->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(aEvent);
        const int64_t hit = HitAt(help->pos());
        if (hit < 0) {
            QToolTip::hideText();
            aEvent->ignore();
            return true;
        }
        const TQueryEntry& entry = fModel->Hit(static_cast<uint32_t>(hit));
        // The tooltip gives the clamped bar, 1-based, not the raw span of the hit.
        const TBar bar = fBars[static_cast<std::size_t>(hit)];
        QString tip = QString::fromStdString(HitTitle(entry)) +
                      QStringLiteral("\nIdentity %1 %, query %2 to %3")
                          .arg(QLocale().toString(static_cast<double>(entry.Identity), 'f', 2),
                               Number(bar.First + 1), Number(bar.End));
        QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(aEvent);
}

void THitOverview::mousePressEvent(QMouseEvent* aEvent)
{
    // Without a query there is nothing to drag or click, so the press goes to QWidget.
    if (aEvent->button() != Qt::LeftButton || fLength == 0) {
        QWidget::mousePressEvent(aEvent);
        return;
    }
    fPressed = true;
    fDragging = false;
    fPressPosition = aEvent->position().toPoint();
    fDragFrom = fDragTo = PositionAt(aEvent->position().x());
}

void THitOverview::mouseMoveEvent(QMouseEvent* aEvent)
{
    if (!fPressed) {
        QWidget::mouseMoveEvent(aEvent);
        return;
    }
    // Only sideways movement of at least the platform's drag distance turns the press into a drag,
    // so a shaky click still chooses a bar.
    if (!fDragging && std::abs(aEvent->position().toPoint().x() - fPressPosition.x()) >=
                          QApplication::startDragDistance()) {
        fDragging = true;
    }
    if (fDragging) {
        fDragTo = PositionAt(aEvent->position().x());
        update();
    }
}

void THitOverview::mouseReleaseEvent(QMouseEvent* aEvent)
{
    if (!fPressed || aEvent->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(aEvent);
        return;
    }
    fPressed = false;
    if (fDragging) {
        fDragging = false;
        fDragTo = PositionAt(aEvent->position().x());
        const int64_t first = std::min(fDragFrom, fDragTo);
        const int64_t end = std::max(fDragFrom, fDragTo);
        // A drag that ends at the base where it began leaves the range as it was.
        if (end > first) {
            SetRange({first, end});
        }
        update();
        return;
    }
    // Without a drag the release is a click and chooses the bar under it, if any.
    const int64_t hit = HitAt(aEvent->position());
    if (hit >= 0) {
        Choose(static_cast<uint32_t>(hit));
    }
}

void THitOverview::mouseDoubleClickEvent(QMouseEvent* aEvent)
{
    // A double click on a bar goes to QWidget; the release before it has already chosen the bar.
    if (aEvent->button() == Qt::LeftButton && HitAt(aEvent->position()) < 0) {
        ClearRange();
        return;
    }
    QWidget::mouseDoubleClickEvent(aEvent);
}

void THitOverview::keyPressEvent(QKeyEvent* aEvent)
{
    if (aEvent->key() == Qt::Key_Escape && fModel != nullptr && fModel->QueryRange()) {
        ClearRange();
        aEvent->accept();
        return;
    }
    QWidget::keyPressEvent(aEvent);
}

void THitOverview::contextMenuEvent(QContextMenuEvent* aEvent)
{
    QMenu menu(this);
    QAction* all = menu.addAction(QStringLiteral("Show all hits"));
    all->setEnabled(fModel != nullptr && fModel->QueryRange().has_value());
    QAction* save = menu.addAction(QStringLiteral("Save picture as PNG or SVG ..."));
    const QAction* chosen = menu.exec(aEvent->globalPos());
    if (chosen == all) {
        ClearRange();
    } else if (chosen == save) {
        RunHandler(this, [this] { SavePictureDialog(); });
    }
}

bool THitOverview::SavePicture(const QString& aFileName, QString* aError) const
{
    const auto fail = [&](const QString& aWhy) {
        if (aError != nullptr) {
            *aError = QStringLiteral("Could not save the picture to %1: %2").arg(aFileName, aWhy);
        }
        return false;
    };
    // QSaveFile writes aside and replaces the target only on commit, so a failed save leaves any
    // earlier file unchanged. A suffix of "svg" in any case gives SVG and any other suffix PNG.
    QSaveFile file(aFileName);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(file.errorString());
    }
    const QSize pictureSize = size().isEmpty() ? sizeHint() : size();
    if (QFileInfo(aFileName).suffix().compare(QStringLiteral("svg"), Qt::CaseInsensitive) == 0) {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(pictureSize);
        svg.setViewBox(QRect(QPoint(0, 0), pictureSize));
        svg.setTitle(QStringLiteral("Hits on the query"));
        QPainter painter;
        if (!painter.begin(&svg)) {
            return fail(QStringLiteral("no SVG painter"));
        }
        // The SVG's view box equals pictureSize, so Paint's units map one to one.
        Paint(painter, pictureSize);
        painter.end();
    } else {
        // Twice the resolution, so that the picture stays sharp in print and on large screens.
        const qreal ratio = 2;
        // Twice as many pixels each way, with the device pixel ratio set so that Paint still lays
        // out in units of pictureSize.
        QImage image(pictureSize * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            Paint(painter, pictureSize);
        }
        // On failure the file is cancelled so nothing replaces the target.
        if (!image.save(&file, "PNG")) {
            file.cancelWriting();
            return fail(QStringLiteral("the PNG could not be written"));
        }
    }
    if (!file.commit()) {
        return fail(file.errorString());
    }
    return true;
}

void THitOverview::SavePictureDialog()
{
    // The dialog is made once and kept as a child, so later saves reuse the same dialog object.
    if (SaveDialog == nullptr) {
        SaveDialog = new QFileDialog(this, QStringLiteral("Save picture"));
        SaveDialog->setObjectName(QStringLiteral("OverviewSaveDialog"));
        SaveDialog->setOption(QFileDialog::DontUseNativeDialog);
        SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
        SaveDialog->setFileMode(QFileDialog::AnyFile);
        SaveDialog->setNameFilters(
            {QStringLiteral("PNG picture (*.png)"), QStringLiteral("SVG picture (*.svg)")});
    }
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty()) {
        return;
    }
    QString name = SaveDialog->selectedFiles().constFirst();
    // A name without suffix takes the suffix of the chosen filter, so SavePicture picks the
    // matching format.
    if (QFileInfo(name).suffix().isEmpty()) {
        name += SaveDialog->selectedNameFilter().contains(QStringLiteral("svg"))
                    ? QStringLiteral(".svg")
                    : QStringLiteral(".png");
    }
    QString error;
    if (!SavePicture(name, &error)) {
        // The failure is thrown rather than returned; both callers run this inside RunHandler.
        throw std::runtime_error(error.toStdString());
    }
}
