/*
 * Holds a list model, delegate and view that show query hits as rows: a bold title, a description,
 * a "Search ..." button and a three-line alignment box. SetHits stores the hits and their
 * list-wide figures, and MakeRows turns them into fRows, hit indices filtered by identity, strand,
 * database and read name, then by the query range and sorted by the chosen order. The delegate
 * reads every text through model roles and asks the view for the alignment font, the scroll
 * position and the button state. The view scrolls only the alignment texts sideways, keeps each
 * line's label and first number pinned, and turns presses on a row's button into
 * SearchButtonClicked without touching the selection.
 */
#include "ui/HitList.h"

#include "query/KV_HitText.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>

namespace {

// The character that marks a differing column in the middle alignment line; PaintAlignment
// compares against it to colour those columns and may draw it separately.
const QChar MismatchMark(0x25CF);

// Space in front of the alignment text inside its box.
constexpr int AlignmentPadding = 4;

// Counts the decimal digits of the magnitude, at least one: 0 gives 1, -345 gives 3.
int DecimalDigits(int64_t aValue)
{
    int digits = 1;
    for (aValue = aValue < 0 ? -aValue : aValue; aValue >= 10; aValue /= 10) {
        ++digits;
    }
    return digits;
}

// The length of the longest of the three alignment lines of aHit, from its offsets and lengths
// alone: "Query   " + a number of at least six digits + blank + the shown columns + blank + a
// number.
int AlignmentColumnsOf(const TQueryEntry& aHit)
{
    // Worked case: offsets 0 and 3, lengths 10 and 12 give first 4, last min(10, 15) = 10, shown
    // 7; the number takes max(6, 2 + 1) = 6, so the line is 8 + 6 + 1 + 7 + 1 + 6 = 29 columns.
    const int64_t o1 = aHit.Offset1;
    const int64_t o2 = aHit.Offset2;
    const auto l1 = static_cast<int64_t>(aHit.AlignedQueryText().Size());
    const auto l2 = static_cast<int64_t>(aHit.AlignedRecordText().Size());
    const int64_t first = o1 > o2 ? o1 + 1 : o2 + 1;
    const int64_t last = std::min(o1 + l1, o2 + l2);
    const int64_t shown = std::max<int64_t>(0, last - first + 1);
    const int number = std::max(6, DecimalDigits(std::max(l1, l2)) + 1);
    // Capped at 2^28 so that later pixel arithmetic in sizeHint stays within int.
    return static_cast<int>(std::min<int64_t>(8 + number + 1 + shown + 1 + number, 1 << 28));
}

// Converts a std::string to QString with every CRLF turned into LF, so the text splits into lines
// on '\n' alone.
QString LinesOf(const std::string& aText)
{
    QString text = QString::fromStdString(aText);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// A colour between aBase and aTint; aShare 0 is aBase.
QColor MixColours(const QColor& aBase, const QColor& aTint, qreal aShare)
{
    // Each channel moves linearly towards the tint; fromRgbF is given no alpha, so the result is
    // opaque.
    return QColor::fromRgbF(aBase.redF() + (aTint.redF() - aBase.redF()) * aShare,
                            aBase.greenF() + (aTint.greenF() - aBase.greenF()) * aShare,
                            aBase.blueF() + (aTint.blueF() - aBase.blueF()) * aShare);
}

// The background of a selected row: a light tint of the highlight colour, so that the row's
// text stays readable.
QColor SelectedBackground(const QPalette& aPalette)
{
    return MixColours(aPalette.color(QPalette::Base), aPalette.color(QPalette::Highlight), 0.28);
}

} // namespace

THitListModel::THitListModel(QObject* aParent)
    : QAbstractListModel(aParent)
{
}

// Replaces all hits, recomputes the list-wide alignment width, longest query and database list,
// and rebuilds the rows; the query range is dropped and fHitsGeneration rises so holders of old
// row numbers can tell the hits changed.
void THitListModel::SetHits(TQueryResult&& aHits, char aDecimalSeparator)
{
    beginResetModel();
    fHits = std::move(aHits);
    fPlaceholder.clear();
    fDecimalSeparator = aDecimalSeparator;
    fAlignmentColumns = 0;
    fQueryLength = 0;
    fDatabases.clear();
    fRange.reset();
    ++fHitsGeneration;
    for (const TQueryEntry& hit : fHits) {
        fAlignmentColumns = std::max(fAlignmentColumns, AlignmentColumnsOf(hit));
        fQueryLength = std::max(fQueryLength, static_cast<int64_t>(hit.QueryCharacters().size()));
        // Database names are kept once each, in the order they first appear.
        if (std::find(fDatabases.begin(), fDatabases.end(), hit.DB_Name) == fDatabases.end()) {
            fDatabases.push_back(hit.DB_Name);
        }
    }
    // A database filter left over from earlier hits could name a database these hits do not have.
    fFilter.Database.clear();
    MakeRows();
    endResetModel();
}

// The query column where the alignment starts, clipped at zero: Offset1 2 and Offset2 5 give 3.
// MakeRowsOfRange sorts by it for THitOrder::QueryPosition.
int64_t THitListModel::QueryStart(const TQueryEntry& aHit)
{
    return std::max<int64_t>(0, static_cast<int64_t>(aHit.Offset2) - aHit.Offset1);
}

TQuerySpan THitListModel::QuerySpan(const TQueryEntry& aHit)
{
    // Local hits with a valid 1-based start and an end not before it give the span straight away,
    // the start shifted down by one; local start 5 and end 9 give {4, 9}.
    if (aHit.IsLocal && aHit.LocalStart1 > 0 && aHit.LocalEnd1 >= aHit.LocalStart1) {
        return {aHit.LocalStart1 - int64_t{1}, aHit.LocalEnd1};
    }
    // Otherwise the span comes from the columns both aligned texts cover, worked out as in
    // AlignmentColumnsOf.
    const TGappedText query = aHit.AlignedQueryText();
    const int64_t o1 = aHit.Offset1;
    const int64_t o2 = aHit.Offset2;
    const int64_t first = std::max(o1, o2) + 1;
    const int64_t last = std::min(o1 + static_cast<int64_t>(query.Size()),
                                  o2 + static_cast<int64_t>(aHit.AlignedRecordText().Size()));
    // The query bases in front of the first shared column, and up to the last one.
    const auto from =
        static_cast<int64_t>(query.CharactersBefore(static_cast<uint64_t>(first - o1 - 1)));
    // When the texts share no column the span is empty and sits at from.
    if (last < first) {
        return {from, from};
    }
    const auto to = static_cast<int64_t>(query.CharactersBefore(static_cast<uint64_t>(last - o1)));
    // The end is never below the start, so the span is never inverted.
    return {from, std::max(from, to)};
}

int64_t THitListModel::QueryLength() const
{
    return IsPlaceholder() ? 0 : fQueryLength;
}

// Resets the model even when only the order changes; fFilterGeneration rises only when the filter
// differs from the current one.
void THitListModel::SetView(THitOrder aOrder, const THitFilter& aFilter)
{
    beginResetModel();
    fOrder = aOrder;
    if (!(aFilter == fFilter)) {
        fFilter = aFilter;
        ++fFilterGeneration;
    }
    MakeRows();
    endResetModel();
}

// Keeps the current filter result and only recomputes which of those rows overlap aRange and their
// order.
void THitListModel::SetQueryRange(const TQuerySpan& aRange)
{
    beginResetModel();
    fRange = aRange;
    MakeRowsOfRange();
    endResetModel();
}

void THitListModel::ClearQueryRange()
{
    // With no range set there is nothing to redo, so no model reset is sent to the view.
    if (!fRange) {
        return;
    }
    beginResetModel();
    fRange.reset();
    MakeRowsOfRange();
    endResetModel();
}

// Linear search through the visible rows; returns -1 for a placeholder or for a hit that is
// filtered out or outside the range.
int THitListModel::RowOfHit(uint32_t aIndex) const
{
    if (IsPlaceholder()) {
        return -1;
    }
    const auto found = std::find(fRows.begin(), fRows.end(), aIndex);
    return found == fRows.end() ? -1 : static_cast<int>(found - fRows.begin());
}

// Two stages: fFiltered holds hit indices passing the filter, in hit order; MakeRowsOfRange then
// narrows these to the query range and sorts them into fRows.
void THitListModel::MakeRows()
{
    fFiltered.clear();
    fRows.clear();
    if (IsPlaceholder()) {
        // A placeholder gets one row per entry, each pointing at entry 0, which myrecord then
        // reads.
        fRows.assign(fHits.size(), 0);
        return;
    }
    // ASCII-only lowering, so the name filter ignores case for A to Z only.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::string needle = fFilter.NameText;
    std::transform(needle.begin(), needle.end(), needle.begin(), lower);
    fFiltered.reserve(fHits.size());
    for (std::size_t i = 0; i < fHits.size(); ++i) {
        const TQueryEntry& hit = fHits[i];
        // Strand 1 drops reverse-complement hits and strand 2 drops forward ones; any other value
        // keeps both.
        if (static_cast<double>(hit.Identity) < fFilter.MinIdentity ||
            (fFilter.Strand == 1 && hit.IsRevCompDirection) ||
            (fFilter.Strand == 2 && !hit.IsRevCompDirection) ||
            (!fFilter.Database.empty() && hit.DB_Name != fFilter.Database)) {
            continue;
        }
        if (!needle.empty()) {
            const std::string& name = hit.DB_SampleName;
            const auto found = std::search(name.begin(), name.end(), needle.begin(), needle.end(),
                                           [&](char a, char b) { return lower(a) == b; });
            if (found == name.end()) {
                continue;
            }
        }
        fFiltered.push_back(static_cast<uint32_t>(i));
    }
    MakeRowsOfRange();
}

void THitListModel::MakeRowsOfRange()
{
    if (IsPlaceholder()) {
        return;
    }
    if (!fRange) {
        // Without a range every filtered hit is shown.
        fRows = fFiltered;
    } else {
        fRows.clear();
        for (const uint32_t i : fFiltered) {
            if (QuerySpan(fHits[i]).Overlaps(*fRange)) {
                fRows.push_back(i);
            }
        }
    }
    // stable_sort keeps hits with equal keys in their hit order, so the order stays the same from
    // one rebuild to the next.
    const auto by = [this](auto aKey) {
        std::stable_sort(fRows.begin(), fRows.end(),
                         [&](uint32_t a, uint32_t b) { return aKey(fHits[a], fHits[b]); });
    };
    switch (fOrder) {
    // Matches keeps the hits in the order they were given.
    case THitOrder::Matches:
        break;
    case THitOrder::Identity:
        by([](const TQueryEntry& a, const TQueryEntry& b) { return a.Identity > b.Identity; });
        break;
    case THitOrder::QueryPosition:
        by([](const TQueryEntry& a, const TQueryEntry& b) {
            return QueryStart(a) < QueryStart(b);
        });
        break;
    case THitOrder::ReadName:
        by([](const TQueryEntry& a, const TQueryEntry& b) {
            return a.DB_SampleName < b.DB_SampleName;
        });
        break;
    case THitOrder::Database:
        by([](const TQueryEntry& a, const TQueryEntry& b) { return a.DB_Name < b.DB_Name; });
        break;
    }
}

// One default entry stands behind the single row so that myrecord and data can index it like a
// hit; the roles then return the placeholder text or nothing.
void THitListModel::SetPlaceholder(const QString& aText)
{
    beginResetModel();
    fHits.assign(1, TQueryEntry{});
    fPlaceholder = aText;
    fAlignmentColumns = 0;
    fQueryLength = 0;
    fDatabases.clear();
    fFiltered.clear();
    fRange.reset();
    ++fHitsGeneration;
    fRows.assign(1, 0);
    endResetModel();
}

// Leaves no rows at all, unlike SetPlaceholder, and bumps fHitsGeneration as the other resets do.
void THitListModel::Clear()
{
    beginResetModel();
    fHits.clear();
    fPlaceholder.clear();
    fAlignmentColumns = 0;
    fQueryLength = 0;
    fDatabases.clear();
    fFiltered.clear();
    fRange.reset();
    ++fHitsGeneration;
    fRows.clear();
    endResetModel();
}

// Maps a view row through fRows to its hit; at() throws std::out_of_range for a row outside the
// list.
const TQueryEntry& THitListModel::myrecord(int aRow) const
{
    return fHits.at(fRows.at(static_cast<std::size_t>(aRow)));
}

// The copy text of a row: title, description and alignment, each on its own lines, joined by
// newlines.
QString THitListModel::RowText(int aRow) const
{
    if (IsPlaceholder()) {
        return fPlaceholder;
    }
    const TQueryEntry& hit = myrecord(aRow);
    return LinesOf(HitTitle(hit)) + QLatin1Char('\n') +
           LinesOf(HitDescription(hit, fDecimalSeparator)) + QLatin1Char('\n') +
           LinesOf(GetFitString(hit));
}

int THitListModel::rowCount(const QModelIndex& aParent) const
{
    return aParent.isValid() ? 0 : static_cast<int>(fRows.size());
}

QVariant THitListModel::data(const QModelIndex& aIndex, int aRole) const
{
    // Rows outside the list give an empty QVariant, so myrecord is never reached with them.
    if (!aIndex.isValid() || aIndex.row() < 0 || aIndex.row() >= rowCount()) {
        return {};
    }
    const TQueryEntry& hit = myrecord(aIndex.row());
    switch (aRole) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return IsPlaceholder() ? fPlaceholder : LinesOf(HitTitle(hit));
    case DescriptionRole:
        return IsPlaceholder() ? QString() : LinesOf(HitDescription(hit, fDecimalSeparator));
    case AlignmentRole:
        return IsPlaceholder() ? QString() : LinesOf(GetFitString(hit));
    case IsHitRole:
        return !IsPlaceholder();
    case DatabaseRole:
        // The database is only shown when the hits come from two or more databases, and then only
        // its last path segment: "a/b/c" gives "c".
        return IsPlaceholder() || fDatabases.size() < 2
                   ? QString()
                   : QString::fromStdString(hit.DB_Name).section(QLatin1Char('/'), -1);
    case Qt::ToolTipRole:
        return IsPlaceholder() ? QVariant()
                               : QVariant(QString::fromStdString(hit.DB_SampleName) +
                                          QLatin1Char('\n') + QString::fromStdString(hit.DB_Name));
    default:
        return {};
    }
}

THitListDelegate::THitListDelegate(THitListView* aView)
    : QStyledItemDelegate(aView)
    , fView(aView)
{
}

// A static function so that ButtonRowAt hit-tests exactly the rectangle paint draws: the button's
// right edge sits 2 pixels inside the left layout and its bottom 4 pixels above the row's bottom.
QRect THitListDelegate::SearchButtonRect(const QRect& aItemRect)
{
    return QRect(aItemRect.left() + LeftLayoutWidth - 2 - ButtonWidth,
                 aItemRect.top() + aItemRect.height() - 2 - 2 - ButtonHeight, ButtonWidth,
                 ButtonHeight);
}

// The alignment box starts where the left layout ends and keeps 4 pixels on the right and 5 below;
// width and height never go negative.
QRect THitListDelegate::AlignmentRect(const QRect& aItemRect)
{
    return QRect(aItemRect.left() + LeftLayoutWidth, aItemRect.top() + 2,
                 std::max(0, aItemRect.width() - LeftLayoutWidth - 4),
                 std::max(0, aItemRect.height() - 5));
}

QSize THitListDelegate::sizeHint(const QStyleOptionViewItem& aOption,
                                 const QModelIndex& aIndex) const
{
    const QFontMetrics text(aOption.font);
    // The placeholder row is one text line high with 5 pixels above and below.
    if (!aIndex.data(THitListModel::IsHitRole).toBool()) {
        return QSize(LeftLayoutWidth, text.height() + 10);
    }
    // Room for the title row, two description lines and the button, and for three alignment
    // lines; never lower than the design height.
    const QFontMetrics alignment(fView->CurrentAlignmentFont());
    // The left side's height adds the title, two description lines, the button and their margins,
    // even for a description with fewer lines.
    const int left = 2 + TitleHeight + 2 + 2 * text.lineSpacing() + 4 + ButtonHeight + 4;
    const int right = 3 * alignment.lineSpacing() + 2 * AlignmentPadding + 5;
    // As wide as the widest alignment, so that the list's horizontal scroll bar reaches its end.
    const QFontMetricsF columns(fView->CurrentAlignmentFont());
    const qreal charWidth = columns.horizontalAdvance(QLatin1Char('M'));
    const int columnCount =
        fView->HitModel() != nullptr ? fView->HitModel()->AlignmentColumns() : 0;
    // One extra column beyond the widest alignment, rounded up; e.g. 29 columns at 7.5 pixels give
    // ceil(225) = 225 pixels plus the left layout, margin and padding.
    const int width = LeftLayoutWidth + 4 + 2 * AlignmentPadding +
                      static_cast<int>(std::ceil((columnCount + 1) * charWidth));
    return QSize(width, std::max({ItemHeight, left, right}));
}

void THitListDelegate::paint(QPainter* aPainter,
                             const QStyleOptionViewItem& aOption,
                             const QModelIndex& aIndex) const
{
    // A row is as wide as its alignment; it is drawn across the visible width only, and the
    // alignment text scrolls inside it.
    QRect rect = aOption.rect;
    // Without the clip the background and separator would be drawn out to the row's full scrolled
    // width.
    rect.setWidth(std::min(rect.width(), fView->viewport()->width() - rect.left()));
    const QPalette& palette = aOption.palette;
    const bool selected = aOption.state & QStyle::State_Selected;
    // The painter state is saved here and restored on both return paths.
    aPainter->save();
    aPainter->fillRect(rect,
                       selected ? SelectedBackground(palette) : palette.color(QPalette::Base));
    // A thin light-blue line separates the rows.
    aPainter->setPen(QColor(0xAD, 0xD8, 0xF0));
    aPainter->drawLine(rect.bottomLeft(), rect.bottomRight());
    // The dotted focus frame appears only while the list itself has keyboard focus.
    if ((aOption.state & QStyle::State_HasFocus) && fView->hasFocus()) {
        aPainter->setPen(QPen(palette.color(QPalette::Highlight), 1, Qt::DotLine));
        aPainter->drawRect(rect.adjusted(0, 0, -1, -1));
    }

    const QColor textColor = palette.color(QPalette::Text);
    aPainter->setPen(textColor);
    const QString title = aIndex.data(Qt::DisplayRole).toString();
    // The placeholder row shows just its text, vertically centred, with 6 pixels of margin.
    if (!aIndex.data(THitListModel::IsHitRole).toBool()) {
        aPainter->drawText(rect.adjusted(6, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
        aPainter->restore();
        return;
    }

    // A long title loses its middle, so that the distinguishing end of a read name stays in
    // sight; the tooltip has it whole.
    QFont titleFont = aOption.font;
    titleFont.setBold(true);
    aPainter->setFont(titleFont);
    const QRect titleRect(rect.left() + 4, rect.top() + 2, LeftLayoutWidth - 8, TitleHeight);
    aPainter->drawText(
        titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        QFontMetrics(titleFont).elidedText(title, Qt::ElideMiddle, titleRect.width()));

    aPainter->setFont(aOption.font);
    // The description is indented 20 pixels and ends where the button row begins.
    const QRect descriptionRect(rect.left() + 20, titleRect.bottom() + 3, LeftLayoutWidth - 22,
                                rect.height() - TitleHeight - 6 - ButtonHeight);
    aPainter->drawText(descriptionRect, Qt::AlignLeft | Qt::AlignTop,
                       aIndex.data(THitListModel::DescriptionRole).toString());

    const QString database = aIndex.data(THitListModel::DatabaseRole).toString();
    if (!database.isEmpty()) {
        // Shares the button's top and height and leaves room for the button on its right.
        const QRect databaseRect(rect.left() + 20, SearchButtonRect(rect).top(),
                                 LeftLayoutWidth - ButtonWidth - 28, ButtonHeight);
        aPainter->setPen(palette.color(QPalette::PlaceholderText));
        aPainter->drawText(
            databaseRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            aOption.fontMetrics.elidedText(database, Qt::ElideMiddle, databaseRect.width()));
        aPainter->setPen(textColor);
    }

    QStyleOptionButton button;
    button.initFrom(fView);
    button.rect = SearchButtonRect(rect);
    button.text = QStringLiteral("Search ...");
    button.state = QStyle::State_Enabled;
    // The button looks pressed only in the row the view recorded on mouse press, and highlighted
    // only in the hovered row.
    if (fView->PressedButtonRow() == aIndex.row()) {
        button.state |= QStyle::State_Sunken;
    } else {
        button.state |= QStyle::State_Raised;
    }
    if (fView->HoveredButtonRow() == aIndex.row()) {
        button.state |= QStyle::State_MouseOver;
    }
    fView->style()->drawControl(QStyle::CE_PushButton, &button, aPainter, fView);

    PaintAlignment(*aPainter, AlignmentRect(rect),
                   aIndex.data(THitListModel::AlignmentRole).toString());
    aPainter->restore();
}

// Where the first alignment character sits inside the alignment box, matching the padding
// PaintAlignment applies.
QPoint THitListDelegate::AlignmentTextOffset()
{
    return QPoint(AlignmentPadding, AlignmentPadding);
}

// Columns that stay fixed when the alignment scrolls: the first word, the spaces after it, then an
// optional number, possibly negative, and one space after it. "Query   000012 ACGT" gives 5 + 3 +
// 6 + 1 = 15; a line with no number after its label pins only the label and spaces.
int THitListDelegate::PinnedColumns(const QString& aLine)
{
    const auto size = static_cast<int>(aLine.size());
    int i = 0;
    while (i < size && aLine[i] != QLatin1Char(' ')) {
        ++i;
    }
    while (i < size && aLine[i] == QLatin1Char(' ')) {
        ++i;
    }
    // A lone '-' is not taken as a sign, so a gap after the label stays in the scrolling part.
    const bool number =
        i < size && (aLine[i].isDigit() ||
                     (aLine[i] == QLatin1Char('-') && i + 1 < size && aLine[i + 1].isDigit()));
    if (number) {
        ++i;
        while (i < size && aLine[i].isDigit()) {
            ++i;
        }
        if (i < size && aLine[i] == QLatin1Char(' ')) {
            ++i;
        }
    }
    return i;
}

QColor THitListDelegate::MismatchBackground(const QPalette& aPalette)
{
    return MixColours(aPalette.color(QPalette::Base), QColor(0xD5, 0x5E, 0x00), 0.35);
}

QColor THitListDelegate::GapBackground(const QPalette& aPalette)
{
    return MixColours(aPalette.color(QPalette::Base), QColor(0x00, 0x72, 0xB2), 0.35);
}

void THitListDelegate::PaintAlignment(QPainter& aPainter,
                                      const QRect& aBox,
                                      const QString& aText) const
{
    // Draws the box frame and fill first, then the lines clipped to the padded area; an area too
    // small for any text leaves just the box.
    const QPalette& palette = fView->palette();
    aPainter.setPen(palette.color(QPalette::Mid));
    aPainter.setBrush(palette.color(QPalette::Base));
    aPainter.drawRect(aBox.adjusted(0, 0, -1, -1));
    const QRect textRect =
        aBox.adjusted(AlignmentPadding, AlignmentPadding, -AlignmentPadding, -AlignmentPadding);
    if (textRect.isEmpty()) {
        return;
    }
    aPainter.save();
    aPainter.setClipRect(textRect);
    const QFont& font = fView->CurrentAlignmentFont();
    aPainter.setFont(font);
    const QFontMetricsF metrics(font);
    const qreal charWidth = metrics.horizontalAdvance(QLatin1Char('M'));
    const qreal lineHeight = metrics.lineSpacing();
    // A font without the mismatch mark, or with one of another width, would shift the columns
    // after it: the marks are then placed one by one into their columns.
    const bool markFits = metrics.inFont(MismatchMark) &&
                          std::abs(metrics.horizontalAdvance(MismatchMark) - charWidth) < 0.01;
    const int scroll = fView->AlignmentScroll();
    // Whole columns hidden by the scroll; the remaining pixels go into x0 below.
    const int scrolledColumns = static_cast<int>(scroll / charWidth);
    // Two extra columns cover the partly visible columns at both edges.
    const int columns = static_cast<int>(textRect.width() / charWidth) + 2;
    const qreal left = textRect.left();
    const QStringList lines = aText.split(QLatin1Char('\n'));

    // The columns whose characters differ, from the marks of the middle line, and whether the
    // first or the last line has a gap there.
    const QString* marks = lines.size() == 3 ? &lines[1] : nullptr;
    const int markStart = marks != nullptr ? PinnedColumns(*marks) : 0;
    // aIndex counts aligned characters after each line's own pinned part, so lines whose labels or
    // numbers differ in width still compare the same column.
    const auto isGap = [&](int aLine, int aIndex) {
        const QString& line = lines[aLine];
        const int column = PinnedColumns(line) + aIndex;
        return column < line.size() && line[column] == QLatin1Char('-');
    };

    // Each line: its label and first position stay at the left; the rest scrolls behind them.
    const QColor textColor = palette.color(QPalette::Text);
    const QColor mismatch = MismatchBackground(palette);
    const QColor gap = GapBackground(palette);
    qreal top = textRect.top();
    for (int l = 0; l < lines.size(); ++l) {
        const QString& line = lines[l];
        const int pinned = std::min(PinnedColumns(line), static_cast<int>(line.size()));
        const qreal scrolledLeft = left + pinned * charWidth;
        const int first = pinned + scrolledColumns;
        // Column c of the line lies at left + c * charWidth - scroll, as without pinning.
        const qreal x0 = scrolledLeft + scrolledColumns * charWidth - scroll;
        aPainter.save();
        // This clip keeps scrolled text and backgrounds out of the pinned area to the left.
        aPainter.setClipRect(QRectF(scrolledLeft, textRect.top(),
                                    std::max<qreal>(0, textRect.right() + 1 - scrolledLeft),
                                    textRect.height()),
                             Qt::IntersectClip);
        if (marks != nullptr) {
            for (int i = 0; i < columns; ++i) {
                const int index = first - pinned + i; // of the aligned characters
                const int markColumn = markStart + index;
                // Past the end of the mark line there is nothing more to colour in this line.
                if (markColumn >= marks->size()) {
                    break;
                }
                if ((*marks)[markColumn] != MismatchMark) {
                    continue;
                }
                // A differing column with a '-' in the first or third line gets the gap colour,
                // any other the mismatch colour.
                const bool gapped = isGap(0, index) || isGap(2, index);
                aPainter.fillRect(QRectF(x0 + i * charWidth, top, charWidth, lineHeight),
                                  gapped ? gap : mismatch);
            }
        }
        aPainter.setPen(textColor);
        QString part = line.mid(first, columns);
        const qreal baseline = top + metrics.ascent();
        // Each mark is blanked in the run and drawn centred in its own column, so the characters
        // after it keep their columns.
        if (!markFits && part.contains(MismatchMark)) {
            const qreal markWidth = metrics.horizontalAdvance(MismatchMark);
            for (int i = 0; i < part.size(); ++i) {
                if (part[i] == MismatchMark) {
                    part[i] = QLatin1Char(' ');
                    aPainter.drawText(
                        QPointF(x0 + i * charWidth + (charWidth - markWidth) / 2, baseline),
                        QString(MismatchMark));
                }
            }
        }
        aPainter.drawText(QPointF(x0, baseline), part);
        aPainter.restore();
        // The pinned part, drawn last so that nothing scrolls over it.
        aPainter.setPen(textColor);
        aPainter.drawText(QPointF(left, baseline), line.left(pinned));
        top += lineHeight;
    }
    aPainter.restore();
}

// Uniform item sizes let the view take every row's height from one row, which holds because
// sizeHint depends only on the fonts and the model-wide column count; a placeholder row only
// appears alone. Mouse tracking is needed for the hover highlight on the buttons.
THitListView::THitListView(QWidget* aParent)
    : QListView(aParent)
    , fAlignmentFont(AlignmentFont())
{
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setResizeMode(QListView::Adjust);
    setMouseTracking(true);
    setItemDelegate(new THitListDelegate(this));
}

void THitListView::SetHitModel(THitListModel* aModel)
{
    fModel = aModel;
    setModel(aModel);
}

QFont THitListView::AlignmentFont()
{
    // The columns of the three alignment lines only line up in a font whose glyphs really are
    // all as wide as each other. A family name or the system's fixed font is no guarantee of that
    // (fontconfig may answer "monospace" with a font that Qt does not take for fixed-pitch), so
    // every candidate is checked with the font that is actually resolved.
    const auto fixedPitch = [](const QFont& aFont) { return QFontInfo(aFont).fixedPitch(); };
    const auto named = [](const QString& aFamily) {
        QFont font(aFamily);
        font.setPointSize(10);
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
        return font;
    };
    // Candidates are tried in a fixed order: Courier New, the system fixed font, a short list of
    // common families, then any family the database lists as fixed-pitch.
    if (QFontDatabase::hasFamily(QStringLiteral("Courier New"))) {
        const QFont font = named(QStringLiteral("Courier New"));
        if (fixedPitch(font)) {
            return font;
        }
    }
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (fixedPitch(system)) {
        return system;
    }
    for (const QString& family :
         {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
          QStringLiteral("Noto Sans Mono"), QStringLiteral("Monospace"),
          QStringLiteral("Courier")}) {
        if (QFontDatabase::hasFamily(family)) {
            const QFont font = named(family);
            if (fixedPitch(font)) {
                return font;
            }
        }
    }
    // Any installed family that the font database itself knows to be fixed-pitch.
    for (const QString& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family)) {
            const QFont font = named(family);
            if (fixedPitch(font)) {
                return font;
            }
        }
    }
    // Reached only when no candidate resolved to a fixed-pitch font.
    return named(QStringLiteral("Monospace"));
}

int THitListView::AlignmentScroll() const
{
    // In pixels, since the view scrolls per pixel.
    return horizontalScrollBar()->value();
}

std::vector<int> THitListView::SelectedRows() const
{
    // Straight from the selection's ranges: QItemSelectionModel::selectedRows checks every row
    // against every range and keeps a set of the rows seen, which takes a tenth of a second
    // for 100,000 rows. The list has one column, so a selected cell is a selected row.
    std::vector<int> rows;
    if (selectionModel() != nullptr) {
        // Selection ranges whose parent is valid, and invalid ones, are skipped.
        for (const QItemSelectionRange& range : selectionModel()->selection()) {
            if (!range.isValid() || range.parent().isValid()) {
                continue;
            }
            for (int row = range.top(); row <= range.bottom(); ++row) {
                rows.push_back(row);
            }
        }
    }
    // Sorting and removing duplicates gives each row once, in order, even where ranges overlap.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Selected rows in row order, separated by blank lines; needs a model to be set.
QString THitListView::SelectedText() const
{
    QStringList parts;
    for (const int row : SelectedRows()) {
        parts.append(fModel->RowText(row));
    }
    return parts.join(QStringLiteral("\n\n"));
}

int THitListView::horizontalOffset() const
{
    // The rows themselves never move sideways; the scroll bar moves only the alignment texts.
    return 0;
}

// One click on a scroll bar arrow moves four characters: 7.8 pixels per character gives 31.
void THitListView::updateGeometries()
{
    QListView::updateGeometries();
    const QFontMetricsF metrics(fAlignmentFont);
    horizontalScrollBar()->setSingleStep(std::max(
        1, static_cast<int>(std::lround(4 * metrics.horizontalAdvance(QLatin1Char('M'))))));
}

// A sideways scroll only repaints, because the delegate reads the scroll position itself; passing
// aDx on would shift the rows' pixels as well.
void THitListView::scrollContentsBy(int aDx, int aDy)
{
    if (aDx != 0) {
        viewport()->update();
    }
    QListView::scrollContentsBy(0, aDy);
}

// -1 when the point is over no row, over the placeholder or outside the row's button.
int THitListView::ButtonRowAt(const QPoint& aPosition) const
{
    const QModelIndex index = indexAt(aPosition);
    if (!index.isValid() || !index.data(THitListModel::IsHitRole).toBool()) {
        return -1;
    }
    return THitListDelegate::SearchButtonRect(visualRect(index)).contains(aPosition) ? index.row()
                                                                                     : -1;
}

void THitListView::UpdateRow(int aRow)
{
    // Ignores -1 and rows that no longer exist, so callers can pass a stale hovered or pressed
    // row.
    if (aRow >= 0 && fModel != nullptr && aRow < fModel->rowCount()) {
        viewport()->update(visualRect(fModel->index(aRow)));
    }
}

void THitListView::mousePressEvent(QMouseEvent* aEvent)
{
    // Only the left button on a row's button is taken over; every other press goes to the list and
    // may change the selection.
    const int row = ButtonRowAt(aEvent->position().toPoint());
    if (row >= 0 && aEvent->button() == Qt::LeftButton) {
        // A press on a button belongs to the button: the selection stays as it is.
        fPressedRow = row;
        UpdateRow(row);
        aEvent->accept();
        return;
    }
    QListView::mousePressEvent(aEvent);
}

void THitListView::mouseDoubleClickEvent(QMouseEvent* aEvent)
{
    // A double click on a button counts as a second press, so its release also emits
    // SearchButtonClicked.
    if (ButtonRowAt(aEvent->position().toPoint()) >= 0) {
        mousePressEvent(aEvent);
        return;
    }
    QListView::mouseDoubleClickEvent(aEvent);
}

void THitListView::mouseMoveEvent(QMouseEvent* aEvent)
{
    const int hovered = ButtonRowAt(aEvent->position().toPoint());
    if (hovered != fHoveredRow) {
        const int old = fHoveredRow;
        fHoveredRow = hovered;
        UpdateRow(old);
        UpdateRow(hovered);
    }
    // While a button is held, the list gets no moves, so no drag selection starts.
    if (fPressedRow >= 0) {
        aEvent->accept();
        return;
    }
    QListView::mouseMoveEvent(aEvent);
}

void THitListView::mouseReleaseEvent(QMouseEvent* aEvent)
{
    // The click counts only if the mouse is released over the same row's button; either way the
    // press ends and MouseUp is not emitted.
    if (fPressedRow >= 0) {
        const int row = fPressedRow;
        fPressedRow = -1;
        UpdateRow(row);
        aEvent->accept();
        if (ButtonRowAt(aEvent->position().toPoint()) == row) {
            emit SearchButtonClicked(row);
        }
        return;
    }
    QListView::mouseReleaseEvent(aEvent);
    emit MouseUp();
}

void THitListView::leaveEvent(QEvent* aEvent)
{
    // Clears the hover highlight when the mouse leaves the list.
    const int old = fHoveredRow;
    fHoveredRow = -1;
    UpdateRow(old);
    QListView::leaveEvent(aEvent);
}

void THitListView::keyPressEvent(QKeyEvent* aEvent)
{
    // Copy is always consumed, even with nothing selected, so the list does not handle it further.
    if (aEvent->matches(QKeySequence::Copy)) {
        if (fModel != nullptr && !SelectedRows().empty()) {
            QApplication::clipboard()->setText(SelectedText());
        }
        aEvent->accept();
        return;
    }
    // Modifier keys alone do not emit KeyDown; all keys still reach the list for navigation.
    switch (aEvent->key()) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
        break;
    default:
        emit KeyDown(aEvent->key(), aEvent->modifiers());
        break;
    }
    QListView::keyPressEvent(aEvent);
}
