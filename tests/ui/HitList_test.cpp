/*
 * Checks how the hit list draws alignments: which leading columns of a line stay pinned as label
 * and position, that substitution and gap columns get readable tints in light and dark palettes,
 * and that the pinned part stays still while the sequence scrolls sideways. Hits come from
 * MismatchHit and LongHit and are shown through TList, which pairs a THitListModel with a
 * THitListView. Cell and Background turn a line and column into a pixel of a viewport grab, so the
 * tests read colours off what was actually rendered and compare them with Contrast and Near.
 */
#include "ui/HitList.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QScrollBar>
#include <QtTest>
#include <cmath>
#include <memory>
#include <string>

namespace {

// ACGTACGTAC against ACCTAC-TAC: a substitution in the third column, a gap in the seventh.
TQueryEntry MismatchHit()
{
    TQueryEntry hit;
    hit.DB_SampleName = "read_1";
    // Column 2 (G against C) and column 6 (G against the gap) are the two that differ, and they
    // are the columns the tint test expects coloured; 8 of 10 matching columns gives identity 80.
    hit.SetAlignedQuery("ACGTACGTAC");
    hit.SetAlignedRecord("ACCTAC-TAC");
    hit.Identity = 80;
    hit.Matches = 8;
    hit.Mismatches = 2;
    hit.GapCount2 = 1;
    return hit;
}

// 300 bases against themselves with one substitution at index 60 of the alignment.
TQueryEntry LongHit()
{
    std::string query;
    for (int i = 0; i < 300; ++i) {
        // The base depends only on the index, so the sequence is the same on every run without a
        // random source; for example i = 6 gives (42 + 1) % 4 = 3, which picks 'T'.
        query += "ACGT"[(i * 7 + i / 5) % 4];
    }
    std::string record = query;
    // Whatever base sits at index 60, the record gets a different one, so exactly one column
    // differs; after the 15 pinned columns it is drawn at line column 75, the column the scroll
    // test samples.
    record[60] = query[60] == 'A' ? 'C' : 'A';
    TQueryEntry hit;
    hit.DB_SampleName = "read_2";
    hit.SetAlignedQuery(query);
    hit.SetAlignedRecord(record);
    // 299 of 300 columns match, hence 99.67.
    hit.Identity = 99.67f;
    hit.Matches = 299;
    hit.Mismatches = 1;
    return hit;
}

// Both themes start from the application palette; the light one sets only Base and Text, and the
// dark one also sets Mid.
QPalette Theme(bool aDark)
{
    QPalette palette = QApplication::palette();
    if (aDark) {
        palette.setColor(QPalette::Base, QColor(30, 30, 34));
        palette.setColor(QPalette::Text, QColor(235, 235, 235));
        palette.setColor(QPalette::Mid, QColor(90, 90, 90));
    } else {
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, Qt::black);
    }
    return palette;
}

// The WCAG contrast ratio of two colours, 1 to 21.
double Contrast(const QColor& aColour1, const QColor& aColour2)
{
    // Relative luminance: each channel is linearised, then the three are weighted 0.2126, 0.7152
    // and 0.0722.
    const auto luminance = [](const QColor& aColour) {
        const auto channel = [](double c) {
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(aColour.redF()) + 0.7152 * channel(aColour.greenF()) +
               0.0722 * channel(aColour.blueF());
    };
    // Adding 0.05 to both keeps the ratio finite for black and bounds it: white against black
    // gives 1.05 / 0.05 = 21, and equal colours give 1.
    const double a = luminance(aColour1) + 0.05;
    const double b = luminance(aColour2) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

bool Near(const QColor& aColour1, const QColor& aColour2)
{
    // Each 8-bit channel may differ by up to 2, so a colour read back from a grab still matches
    // one computed from the palette when they are a step or two apart.
    return std::abs(aColour1.red() - aColour2.red()) <= 2 &&
           std::abs(aColour1.green() - aColour2.green()) <= 2 &&
           std::abs(aColour1.blue() - aColour2.blue()) <= 2;
}

// A shown list of aHits on aPalette.
struct TList
{
    explicit TList(TQueryResult aHits, const QPalette& aPalette = Theme(false))
    {
        // The model is attached and the palette set before the hits are loaded. At 1000 by 300 the
        // 300-column LongHit is wider than the viewport, which the scroll test needs.
        View.SetHitModel(&Model);
        View.setPalette(aPalette);
        View.resize(1000, 300);
        Model.SetHits(std::move(aHits), '.');
        View.show();
        // Lets the shown view lay out and paint before any test grabs it or measures cells.
        QApplication::processEvents();
    }

    // Only the viewport is grabbed, so image coordinates share their origin with visualRect and
    // Cell.
    QImage Grab() { return View.viewport()->grab().toImage(); }

    // Where column aColumn of alignment line aLine begins, at scroll aScroll.
    QPointF Cell(int aLine, int aColumn, int aScroll = 0) const
    {
        // Every column is taken to be one 'M' advance wide, and the box is always that of row 0,
        // so this locates cells of the first hit only; with an advance of 8 and no scroll, column
        // 15 lies 120 px right of the text origin.
        const QFontMetricsF metrics(View.CurrentAlignmentFont());
        const QRect box = THitListDelegate::AlignmentRect(View.visualRect(Model.index(0)));
        const QPointF origin = box.topLeft() + THitListDelegate::AlignmentTextOffset();
        return origin + QPointF(aColumn * metrics.horizontalAdvance(QLatin1Char('M')) - aScroll,
                                aLine * metrics.lineSpacing());
    }
    // The background at the top left of a cell, clear of the letter in it.
    QColor Background(const QImage& aImage, const QPointF& aCell) const
    {
        // Flooring and then stepping 2 px right and 1 px down keeps the sample inside the cell.
        const QPoint point(static_cast<int>(std::floor(aCell.x())) + 2,
                           static_cast<int>(std::floor(aCell.y())) + 1);
        // The grab is in device pixels, so the logical point is scaled by the image's
        // devicePixelRatio.
        return aImage.pixelColor(point * aImage.devicePixelRatio());
    }

    THitListModel Model;
    THitListView View;
};

} // namespace

class THitListTest : public QObject
{
    Q_OBJECT

private slots:
    void pinnedColumnsCoverLabelAndFirstPosition_data();
    void pinnedColumnsCoverLabelAndFirstPosition();
    void differingColumnsAreTintedReadably_data();
    void differingColumnsAreTintedReadably();
    void labelsAndPositionsStayWhileTheSequenceScrolls();
};

void THitListTest::pinnedColumnsCoverLabelAndFirstPosition_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("pinned");
    // The 15 pinned columns are the label padded to 13 characters, the position and a space:
    // 'Query' plus eight spaces makes 13 characters, '3' is the 14th and the space the 15th.
    QTest::newRow("query") << "Query        3 GT-ACG      7" << 15;
    QTest::newRow("marks") << QString::fromUtf8("Fit            ||\u25CF|||") << 15;
    QTest::newRow("hit starting with a gap") << "Hit          1 -TTACG      6" << 15;
    // 'Query', three spaces, seven digits and a space make 16 columns, one more than the usual 15.
    QTest::newRow("seven digits") << "Query   1234567 ACGT 1234570" << 16;
    QTest::newRow("negative position") << "Hit         -2 ACGT      1" << 15;
    // With no position or sequence, only the label's 5 characters are pinned.
    QTest::newRow("label alone") << "Query" << 5;
}

void THitListTest::pinnedColumnsCoverLabelAndFirstPosition()
{
    QFETCH(QString, line);
    QFETCH(int, pinned);
    QCOMPARE(THitListDelegate::PinnedColumns(line), pinned);
}

void THitListTest::differingColumnsAreTintedReadably_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light theme") << false;
    QTest::newRow("dark theme") << true;
}

void THitListTest::differingColumnsAreTintedReadably()
{
    QFETCH(bool, dark);
    const QPalette palette = Theme(dark);
    const QColor base = palette.color(QPalette::Base);
    const QColor text = palette.color(QPalette::Text);
    const QColor substitution = THitListDelegate::MismatchBackground(palette);
    const QColor gap = THitListDelegate::GapBackground(palette);
    // The theme's text stays readable on both, and both stand out from the ground and from each
    // other.
    QVERIFY2(Contrast(text, substitution) >= 4.5, qPrintable(substitution.name()));
    QVERIFY2(Contrast(text, gap) >= 4.5, qPrintable(gap.name()));
    QVERIFY(!Near(substitution, base) && !Near(gap, base) && !Near(substitution, gap));

    TList list({MismatchHit()}, palette);
    const QString alignment =
        list.Model.data(list.Model.index(0), THitListModel::AlignmentRole).toString();
    // The Hit line ends at 9 because the gap column holds no base, and the Fit line marks columns
    // 2 and 6 with U+25CF.
    QCOMPARE(alignment, QString::fromUtf8("Query        1 ACGTACGTAC     10\n"
                                          "Fit            ||\u25CF|||\u25CF|||\n"
                                          "Hit          1 ACCTAC-TAC      9"));
    const QImage image = list.Grab();
    // Sequence column i lies at line column 15 + i. Columns 2 and 6 must be tinted on all three
    // lines, and the sampled equal columns must keep the Base colour.
    for (const int line : {0, 1, 2}) {
        const auto at = [&](int aIndex) {
            return list.Background(image, list.Cell(line, 15 + aIndex));
        };
        QVERIFY2(Near(at(2), substitution), qPrintable(at(2).name()));
        QVERIFY2(Near(at(6), gap), qPrintable(at(6).name()));
        for (const int same : {0, 1, 3, 9}) {
            QVERIFY2(Near(at(same), base),
                     qPrintable(QStringLiteral("%1 at %2").arg(at(same).name()).arg(same)));
        }
        // The label is not tinted.
        QVERIFY(Near(list.Background(image, list.Cell(line, 0)), base));
    }
}

void THitListTest::labelsAndPositionsStayWhileTheSequenceScrolls()
{
    TList list({LongHit()});
    const QPalette palette = list.View.palette();
    QScrollBar* bar = list.View.horizontalScrollBar();
    // A positive maximum shows the 300 columns do not fit, so the view can scroll at all.
    QVERIFY(bar->maximum() > 0);
    const QFontMetricsF metrics(list.View.CurrentAlignmentFont());
    const qreal charWidth = metrics.horizontalAdvance(QLatin1Char('M'));
    const QImage still = list.Grab();
    // The substitution (column 75 of the lines) in place before scrolling.
    QVERIFY(Near(list.Background(still, list.Cell(0, 75)),
                 THitListDelegate::MismatchBackground(palette)));

    // Scrolled so far that the substitution would lie under the labels.
    const int scroll = static_cast<int>(std::lround(65 * charWidth));
    // Scrolling by 65 columns would put the substitution at column 10, inside the 15 pinned
    // columns; the value must be within range, since setValue clamps it.
    QVERIFY(scroll <= bar->maximum());
    bar->setValue(scroll);
    QApplication::processEvents();
    const QImage scrolled = list.Grab();
    const qreal ratio = still.devicePixelRatio();
    const QPointF first = list.Cell(0, 0);
    const QPointF pinnedEnd = list.Cell(3, 15);
    int ink = 0;
    for (int y = static_cast<int>(first.y()); y < static_cast<int>(pinnedEnd.y()); ++y) {
        for (int x = static_cast<int>(first.x()); x < static_cast<int>(pinnedEnd.x()) - 1; ++x) {
            const QPoint point = QPoint(x, y) * ratio;
            // Every pixel of the pinned area must match the unscrolled grab exactly.
            QCOMPARE(scrolled.pixel(point), still.pixel(point));
            ink += Near(still.pixelColor(point), palette.color(QPalette::Base)) ? 0 : 1;
        }
    }
    // Counting pixels that are not Base proves the compared area holds drawn labels, so the match
    // is not just between two empty backgrounds.
    QVERIFY(ink > 50);
    // Behind them the sequence has moved: the substitution went left by the scroll, or under
    // the labels; at 30 columns it lies right of them.
    bar->setValue(static_cast<int>(std::lround(30 * charWidth)));
    QApplication::processEvents();
    const QImage moved = list.Grab();
    // After a scroll of 30 columns the substitution at line column 75 is drawn at 45, and column
    // 75 now shows plain Base.
    QVERIFY(Near(list.Background(moved, list.Cell(0, 45)),
                 THitListDelegate::MismatchBackground(palette)));
    QVERIFY(Near(list.Background(moved, list.Cell(0, 75)), palette.color(QPalette::Base)));
    // What is copied stays the text as it is.
    QVERIFY(list.Model.RowText(0).contains(QStringLiteral("Query        1 ")));
}

QTEST_MAIN(THitListTest)
#include "HitList_test.moc"
