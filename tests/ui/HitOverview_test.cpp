/*
 * Exercises THitOverview, which draws every hit as a bar along query coordinates inside a
 * TQueryFrame1 panel next to its hit list. Tests build hits with SimpleHit or the seeded
 * RandomHits and hand them to a panel through Panel. They then read the geometry back through XOf,
 * BarRect, HitAt, Coverage and the row counters, or act as the user with clicks, Drag and keys and
 * check the list model's QueryRange, rows and selection. Each test runs between init and cleanup,
 * which give it a fresh temporary folder and message recorder under the C locale. Saving is
 * checked for PNG, for SVG and for a path that cannot be written.
 */
#include "KV_UiTestSupport.h"
#include "ui/HitList.h"
#include "ui/HitOverview.h"
#include "ui/QueryFrame.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <memory>
#include <random>

using namespace uitest;

namespace {

// A hit of aLength query bases from aStart (0-based) on a query of aQuery, ungapped.
TQueryEntry SimpleHit(const std::shared_ptr<const std::string>& aQuery,
                      int64_t aStart,
                      int64_t aLength,
                      bool aReverse,
                      float aIdentity,
                      int64_t aId)
{
    // The record is an exact copy of the query stretch, so the hit has no gaps; the identity
    // passed in is stored as given and need not agree with it. With aStart 14 and aLength 5 the
    // record is query bases 14 to 18.
    TQueryEntry hit;
    hit.DB_Name = "/data/reads.fa";
    hit.DB_SeqId = aId;
    // DB_SeqId and the name carry the index, which the drag test uses to tell which hits the list
    // shows.
    hit.DB_SampleName = "read_" + std::to_string(aId);
    hit.Query = aQuery;
    hit.Record =
        aQuery->substr(static_cast<std::size_t>(aStart), static_cast<std::size_t>(aLength));
    hit.Offset2 = static_cast<uint32_t>(aStart);
    hit.Identity = aIdentity;
    hit.Matches = static_cast<uint32_t>(aLength);
    hit.IsRevCompDirection = aReverse;
    return hit;
}

// aCount hits of 40 to 120 bases at random places of a query of 1,000 bases, both strands,
// identities from 90 to 100 %.
TQueryResult RandomHits(int aCount, unsigned aSeed = 7)
{
    // The query is drawn from the generator before any hit, so with the same seed the first hit is
    // always the same; pictureIsSaved relies on RandomHits(1) giving the same first hit as
    // RandomHits(150).
    std::mt19937 random(aSeed);
    const auto query = std::make_shared<const std::string>(RandomBases(random, 1000));
    TQueryResult hits;
    for (int i = 0; i < aCount; ++i) {
        // Lengths run from 40 to 120 and starts up to 1000 - length, so every hit ends inside the
        // query; a length of 120 leaves starts 0 to 880.
        const int64_t length = 40 + static_cast<int64_t>(random() % 81);
        const int64_t start = static_cast<int64_t>(random() % (1000 - length + 1));
        hits.push_back(SimpleHit(query, start, length, random() % 2 == 1,
                                 90.0f + static_cast<float>(random() % 1001) / 100.0f, i));
    }
    return hits;
}

void Drag(QWidget* aWidget, const QPoint& aFrom, const QPoint& aTo)
{
    // The moves are sent as QMouseEvents with the left button among the held buttons, in four
    // equal steps, so the widget sees a drag in progress; from x 100 to x 200 they land at 125,
    // 150, 175 and 200.
    QTest::mousePress(aWidget, Qt::LeftButton, Qt::NoModifier, aFrom);
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = aFrom + (aTo - aFrom) * step / 4;
        QMouseEvent move(QEvent::MouseMove, at, aWidget->mapToGlobal(at), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(aWidget, &move);
    }
    QTest::mouseRelease(aWidget, Qt::LeftButton, Qt::NoModifier, aTo);
}

} // namespace

class THitOverviewTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void barSpansItsQueryCoordinates_data();
    void barSpansItsQueryCoordinates();
    void barsStackWithoutOverlapAndCoverageCountsEveryHit();
    void deepStacksAreCappedAndCounted();
    void clickOnABarSelectsAndScrollsToItsHit();
    void dragFiltersTheListUntilCleared();
    void followsTheBarsFilter();
    void pictureIsSaved_data();
    void pictureIsSaved();
    void savingToAMissingFolderFailsWithItsName();

private:
    std::unique_ptr<TQueryFrame1> Panel(TQueryResult&& aHits);

    std::unique_ptr<QTemporaryDir> fTemp;
    std::unique_ptr<TMessageRecorder> fMessages;
};

void THitOverviewTest::init()
{
    // Each test gets its own folder, which is removed when cleanup resets it.
    fTemp = std::make_unique<QTemporaryDir>();
    QVERIFY(fTemp->isValid());
    fMessages = std::make_unique<TMessageRecorder>();
    // The C locale fixes number formatting, such as the counts in the hit label, whatever the
    // machine's locale.
    QLocale::setDefault(QLocale::c());
}

void THitOverviewTest::cleanup()
{
    // Releases the two in the reverse order of init.
    fMessages.reset();
    fTemp.reset();
}

std::unique_ptr<TQueryFrame1> THitOverviewTest::Panel(TQueryResult&& aHits)
{
    // A fixed size makes the bar geometry the same from run to run; processEvents lays the panel
    // out before the test reads positions.
    auto panel = std::make_unique<TQueryFrame1>();
    panel->resize(1000, 800);
    panel->show();
    panel->FillHitList(std::move(aHits), true, 0);
    QApplication::processEvents();
    return panel;
}

void THitOverviewTest::barSpansItsQueryCoordinates_data()
{
    QTest::addColumn<QString>("alignedQuery");
    QTest::addColumn<int>("offset1");
    QTest::addColumn<QString>("alignedRecord");
    QTest::addColumn<int>("offset2");
    QTest::addColumn<int>("localStart");
    QTest::addColumn<int>("localEnd");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("end");

    // The query has 40 bases, so a span ending at 40 reaches its end.
    const QString query = QStringLiteral("ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT");
    QTest::newRow("from the query's start")
        << query << 0 << QStringLiteral("ACGTACGTAC") << 0 << 0 << 0 << 0 << 10;
    QTest::newRow("in the middle")
        << query << 0 << QStringLiteral("GTACG") << 14 << 0 << 0 << 14 << 19;
    QTest::newRow("to the query's end")
        << query << 0 << QStringLiteral("ACGTACGT") << 32 << 0 << 0 << 32 << 40;
    // Columns 8 to 14 hold query bases 8 to 10 and 11 to 13: a gap in the query between them.
    QTest::newRow("gap in the query") << QStringLiteral("ACGTACGTAC-GTACGTACGTAC") << 0
                                      << QStringLiteral("TACGTAC") << 7 << 0 << 0 << 7 << 13;
    // The record's first five columns lie before query base 0 (offset1 5), so only the last 10 of
    // its 15 columns fall on the query: 0 to 10.
    QTest::newRow("record hanging over the query's start")
        << QStringLiteral("ACGTACGTACGTACGTACGT") << 5 << QStringLiteral("GGGGGACGTACGTAC") << 0
        << 0 << 0 << 0 << 10;
    // A local stretch from 6 to 15 narrows the bar to 5 to 15: the start is shifted down by one
    // and the end kept as it is.
    QTest::newRow("local stretch")
        << query << 0 << QStringLiteral("ACGTACGTACGTACGTACGTACGT") << 0 << 6 << 15 << 5 << 15;
}

void THitOverviewTest::barSpansItsQueryCoordinates()
{
    QFETCH(QString, alignedQuery);
    QFETCH(int, offset1);
    QFETCH(QString, alignedRecord);
    QFETCH(int, offset2);
    QFETCH(int, localStart);
    QFETCH(int, localEnd);
    QFETCH(int, first);
    QFETCH(int, end);

    TQueryEntry hit;
    hit.SetAlignedQuery(alignedQuery.toStdString());
    hit.Offset1 = static_cast<uint32_t>(offset1);
    hit.SetAlignedRecord(alignedRecord.toStdString());
    hit.Offset2 = static_cast<uint32_t>(offset2);
    hit.Identity = 95;
    // A local start of 0 leaves the hit without a local stretch.
    if (localStart > 0) {
        hit.IsLocal = true;
        hit.LocalStart1 = static_cast<uint32_t>(localStart);
        hit.LocalEnd1 = static_cast<uint32_t>(localEnd);
    }
    // Spans are half-open, first inclusive and end exclusive, as the row for a 10-base record from
    // 0, giving 0 to 10, shows.
    QCOMPARE(THitListModel::QuerySpan(hit), (TQuerySpan{first, end}));

    // A second hit over the whole query pins the scale: the ruler runs over the full length.
    TQueryEntry whole;
    // whole shares the query and takes all of it as its record, so the scale reaches both ends
    // whatever stretch the tested hit covers.
    whole.Query = hit.Query;
    whole.Record = *hit.Query;
    whole.Identity = 100;
    auto panel = Panel({hit, whole});
    const THitOverview& overview = *panel->QueryOverview;
    QVERIFY(overview.isVisible());
    const QRectF plot = overview.PlotRect();
    // Base 0 maps to the plot's left edge and the query length to its right edge.
    QCOMPARE(overview.XOf(0), plot.left());
    QVERIFY(std::abs(overview.XOf(static_cast<double>(hit.Query->size())) -
                     (plot.left() + plot.width())) < 1e-9);
    const QRectF bar = overview.BarRect(0);
    QVERIFY(!bar.isEmpty());
    // The bar's edges must land on the x of its first and end positions within 0.01 px; on failure
    // the message prints both pairs.
    QVERIFY2(std::abs(bar.left() - overview.XOf(first)) < 0.01 &&
                 std::abs(bar.right() - overview.XOf(end)) < 0.01,
             qPrintable(QStringLiteral("bar %1 to %2, query %3 to %4 at %5 to %6")
                            .arg(bar.left())
                            .arg(bar.right())
                            .arg(first)
                            .arg(end)
                            .arg(overview.XOf(first))
                            .arg(overview.XOf(end))));
    // HitAt at the bar's centre must give back the hit that BarRect was asked for.
    QCOMPARE(overview.HitAt(bar.center()), int64_t{0});
    // The two overlap, so they lie in different rows.
    QVERIFY(!overview.BarRect(1).intersects(bar));
}

void THitOverviewTest::barsStackWithoutOverlapAndCoverageCountsEveryHit()
{
    const TQueryResult hits = RandomHits(150);
    auto panel = Panel(TQueryResult(hits));
    const THitOverview& overview = *panel->QueryOverview;
    // 150 hits fit in the drawn rows, so none are hidden.
    QCOMPARE(overview.HiddenHits(), std::size_t{0});
    std::vector<QRectF> bars;
    for (uint32_t i = 0; i < hits.size(); ++i) {
        bars.push_back(overview.BarRect(i));
        QVERIFY(!bars.back().isEmpty());
        // Each bar must be non-empty and map back to its own index through HitAt.
        QCOMPARE(overview.HitAt(bars.back().center()), int64_t{i});
    }
    // All 11,175 pairs of the 150 bars are checked for overlap.
    for (std::size_t a = 0; a < bars.size(); ++a) {
        for (std::size_t b = a + 1; b < bars.size(); ++b) {
            QVERIFY2(!bars[a].intersects(bars[b]),
                     qPrintable(QStringLiteral("%1 and %2").arg(a).arg(b)));
        }
    }
    // Coverage, checked base by base against a plain count.
    for (int64_t position = 0; position < 1000; ++position) {
        int count = 0;
        for (const TQueryEntry& hit : hits) {
            // Position p is covered when the hit's span overlaps [p, p + 1).
            count += THitListModel::QuerySpan(hit).Overlaps({position, position + 1}) ? 1 : 0;
        }
        QCOMPARE(overview.Coverage(position), count);
    }
    // The scale starts at the lowest identity, whole-numbered.
    float lowest = 100;
    for (const TQueryEntry& hit : hits) {
        lowest = std::min(lowest, hit.Identity);
    }
    // The minimum is the floor of the lowest identity: 90.37 gives 90.
    QCOMPARE(overview.ScaleMinimum(), std::floor(static_cast<double>(lowest)));
    // Higher identity gives a lighter colour on the same scale.
    QVERIFY(THitOverview::IdentityColour(100, 90).lightness() >
            THitOverview::IdentityColour(90, 90).lightness());
}

void THitOverviewTest::deepStacksAreCappedAndCounted()
{
    // 20,000 hits pile up far deeper than the rows drawn.
    auto panel = Panel(RandomHits(20'000, 3));
    const THitOverview& overview = *panel->QueryOverview;
    // The stack needs more rows than MaxRows, while the drawn rows stay within it.
    QVERIFY(overview.StackedRows() > THitOverview::MaxRows);
    QVERIFY(overview.DrawnRows() > 0 && overview.DrawnRows() <= THitOverview::MaxRows);
    std::size_t drawn = 0;
    for (uint32_t i = 0; i < 20'000; ++i) {
        drawn += overview.BarRect(i).isEmpty() ? 0 : 1;
    }
    // A hit counts as hidden exactly when its bar rect is empty.
    QCOMPARE(overview.HiddenHits(), 20'000 - drawn);
    QVERIFY(overview.HiddenHits() > 0);
    // Painting the capped stack still yields a picture.
    QVERIFY(!panel->QueryOverview->grab().isNull());
}

void THitOverviewTest::clickOnABarSelectsAndScrollsToItsHit()
{
    auto panel = Panel(RandomHits(150));
    THitOverview* overview = panel->QueryOverview;
    THitListView* list = panel->QueryResultListBox;
    QSignalSpy chosen(overview, &THitOverview::HitChosen);
    // A hit far down the list.
    const uint32_t hit = 140;
    const QRectF bar = overview->BarRect(hit);
    // Clicking the bar's centre must emit HitChosen once, select row 140 and scroll the list until
    // that row's rect meets the viewport.
    QTest::mouseClick(overview, Qt::LeftButton, Qt::NoModifier, bar.center().toPoint());
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(list->SelectedRows(), std::vector<int>{140});
    const QRect row = list->visualRect(panel->QueryResultModel->index(140));
    QVERIFY(list->viewport()->rect().intersects(row));
    // With a row selected the export corner button shows.
    QVERIFY(!panel->ExportCornerButton->isHidden());

    // A click beside the bars selects nothing new.
    QTest::mouseClick(overview, Qt::LeftButton, Qt::NoModifier,
                      QPoint(overview->width() / 2, THitOverview::HeaderHeight + 2));
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(list->SelectedRows(), std::vector<int>{140});
}

void THitOverviewTest::dragFiltersTheListUntilCleared()
{
    const TQueryResult hits = RandomHits(150);
    auto panel = Panel(TQueryResult(hits));
    THitOverview* overview = panel->QueryOverview;
    const THitListModel& model = *panel->QueryResultModel;
    QSignalSpy changed(overview, &THitOverview::RangeChanged);
    // The drag runs along the middle of the rows area, between the x positions of bases 300 and
    // 420.
    const int y = static_cast<int>(overview->RowsRect().center().y());
    const QPoint from(static_cast<int>(std::lround(overview->XOf(300))), y);
    const QPoint to(static_cast<int>(std::lround(overview->XOf(420))), y);
    // The drag goes from base 420 back to 300, yet the range must come out with First at the left
    // end and End at the right.
    Drag(overview, to, from);
    // The intermediate moves add no signals: one drag gives one RangeChanged.
    QCOMPARE(changed.count(), 1);
    QVERIFY(model.QueryRange().has_value());
    const TQuerySpan range = *model.QueryRange();
    QCOMPARE(range.First, overview->PositionAt(from.x()));
    QCOMPARE(range.End, overview->PositionAt(to.x()));
    // Rounding to whole pixels may shift each end by up to 2 bases.
    QVERIFY(std::abs(range.First - 300) <= 2 && std::abs(range.End - 420) <= 2);

    std::vector<int64_t> expected;
    for (const TQueryEntry& hit : hits) {
        if (THitListModel::QuerySpan(hit).Overlaps(range)) {
            // DB_SeqId equals the hit's index, so this is the expected list in the original order,
            // limited to hits touching the stretch.
            expected.push_back(hit.DB_SeqId);
        }
    }
    std::vector<int64_t> shown;
    for (int row = 0; row < model.rowCount(); ++row) {
        shown.push_back(model.myrecord(row).DB_SeqId);
    }
    QCOMPARE(shown, expected);
    // The filter must keep some hits and drop others; this also guarantees that the search for an
    // outside hit below finds one.
    QVERIFY(expected.size() > 5 && expected.size() < hits.size());
    QCOMPARE(panel->HitCountLabel->text(), QStringLiteral("%1 of 150 hits").arg(expected.size()));
    QVERIFY(overview->ShowAllButton->isVisible());
    // All hits keep their bars; a click on one outside the stretch shows all and selects it.
    const auto outside = std::find_if(hits.begin(), hits.end(), [&](const TQueryEntry& aHit) {
        return !THitListModel::QuerySpan(aHit).Overlaps(range);
    });
    QVERIFY(!overview->BarRect(static_cast<uint32_t>(outside - hits.begin())).isEmpty());

    // The order of the bar applies within the stretch, and Esc shows all again, also past the
    // tab's own Esc.
    panel->SortBox->setCurrentIndex(1);
    QCOMPARE(model.rowCount(), static_cast<int>(expected.size()));
    overview->setFocus();
    // Esc, sent to the focused overview, clears the range and emits a second RangeChanged.
    QTest::keyClick(overview, Qt::Key_Escape);
    QCOMPARE(model.rowCount(), 150);
    QVERIFY(!model.QueryRange());
    QCOMPARE(changed.count(), 2);
    QVERIFY(!overview->ShowAllButton->isVisible());

    // Double-click and "Show all" clear as well; a click on a bar outside it too.
    Drag(overview, from, to);
    QCOMPARE(model.rowCount(), static_cast<int>(expected.size()));
    // A double-click beside the bars clears the stretch.
    QTest::mouseDClick(overview, Qt::LeftButton, Qt::NoModifier,
                       QPoint(overview->width() / 2, THitOverview::HeaderHeight + 2));
    QCOMPARE(model.rowCount(), 150);
    Drag(overview, from, to);
    QTest::mouseClick(overview->ShowAllButton, Qt::LeftButton);
    QCOMPARE(model.rowCount(), 150);
    Drag(overview, from, to);
    const auto index = static_cast<uint32_t>(outside - hits.begin());
    // Clicking a bar outside the stretch clears it and selects that hit, which is looked up by
    // DB_SeqId because the rows may have moved.
    QTest::mouseClick(overview, Qt::LeftButton, Qt::NoModifier,
                      overview->BarRect(index).center().toPoint());
    QCOMPARE(model.rowCount(), 150);
    QCOMPARE(model.myrecord(panel->QueryResultListBox->SelectedRows().at(0)).DB_SeqId,
             outside->DB_SeqId);
    // A new search starts without a stretch.
    Drag(overview, from, to);
    // New hits from another seed; the range left by the last drag must not carry over.
    panel->FillHitList(RandomHits(20, 9), true, 0);
    QVERIFY(!model.QueryRange());
    QCOMPARE(model.rowCount(), 20);
}

void THitOverviewTest::followsTheBarsFilter()
{
    const TQueryResult hits = RandomHits(150);
    auto panel = Panel(TQueryResult(hits));
    const THitOverview& overview = *panel->QueryOverview;
    // Strand index 2 leaves bars only for reverse-strand hits, as the loop checks hit by hit.
    panel->StrandBox->setCurrentIndex(2);
    int coveredAt500 = 0;
    for (uint32_t i = 0; i < hits.size(); ++i) {
        QCOMPARE(overview.BarRect(i).isEmpty(), !hits[i].IsRevCompDirection);
        if (hits[i].IsRevCompDirection && THitListModel::QuerySpan(hits[i]).Overlaps({500, 501})) {
            ++coveredAt500;
        }
    }
    // Coverage counts only the hits whose bars are shown.
    QCOMPARE(overview.Coverage(500), coveredAt500);
    // A filter that leaves nothing leaves an empty picture in place; clearing it fills it.
    QTest::keyClicks(panel->FilterName, QStringLiteral("nothing"));
    QVERIFY(overview.isVisible());
    QCOMPARE(overview.HiddenHits(), std::size_t{0});
    panel->FilterName->clear();
    // Both filters are undone before bar 0 is checked again.
    panel->StrandBox->setCurrentIndex(0);
    QVERIFY(!overview.BarRect(0).isEmpty());
    // No hits: no picture.
    panel->FillHitList({}, true, 0);
    QVERIFY(!overview.isVisible());
}

void THitOverviewTest::pictureIsSaved_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("svg");
    QTest::newRow("png") << "hits.png" << false;
    QTest::newRow("svg") << "hits.svg" << true;
    // The extension is matched regardless of case.
    QTest::newRow("svg in capitals") << "HITS.SVG" << true;
    // A file with any other extension is written as PNG.
    QTest::newRow("any other name is png") << "hits.picture" << false;
}

void THitOverviewTest::pictureIsSaved()
{
    QFETCH(QString, name);
    QFETCH(bool, svg);
    auto panel = Panel(RandomHits(150));
    const THitOverview& overview = *panel->QueryOverview;
    const QString file = fTemp->filePath(name);
    QString error;
    QVERIFY2(overview.SavePicture(file, &error), qPrintable(error));
    if (svg) {
        QSvgRenderer renderer(file);
        QVERIFY(renderer.isValid());
        // The SVG's viewBox equals the widget's size.
        QCOMPARE(renderer.viewBox(), QRect(QPoint(0, 0), overview.size()));
        // The bars are in it, in the colours of the scale.
        QFile text(file);
        QVERIFY(text.open(QIODevice::ReadOnly));
        const QByteArray content = text.readAll();
        QVERIFY(content.contains("<svg"));
        // The colour IdentityColour gives for 100 % on this scale must appear in the file's text.
        QVERIFY(content.contains(
            THitOverview::IdentityColour(100, overview.ScaleMinimum()).name().toLatin1()));
    } else {
        QImage image;
        QVERIFY(image.load(file, "PNG"));
        // The PNG is drawn at twice the widget's size, so the bar's centre is doubled before the
        // pixel is sampled.
        QCOMPARE(image.size(), overview.size() * 2);
        // Not blank: the top bar's colour is there.
        const QRectF bar = overview.BarRect(0);
        const QColor pixel = image.pixelColor((bar.center() * 2).toPoint());
        // RandomHits(1) with the default seed yields the same first hit as the panel's
        // RandomHits(150), so this is the colour for bar 0's identity.
        QCOMPARE(pixel.rgb(), THitOverview::IdentityColour(RandomHits(1).front().Identity,
                                                           overview.ScaleMinimum())
                                  .rgb());
    }
    // Nothing but the file itself is left in the folder.
    QCOMPARE(QDir(fTemp->path()).entryList(QDir::Files), QStringList{name});
}

void THitOverviewTest::savingToAMissingFolderFailsWithItsName()
{
    auto panel = Panel(RandomHits(10));
    // The folder 'missing' is never created, so saving into it must fail.
    const QString file = fTemp->filePath(QStringLiteral("missing/hits.png"));
    QString error;
    QVERIFY(!panel->QueryOverview->SavePicture(file, &error));
    // The error text must name the path that was asked for.
    QVERIFY2(error.contains(file), qPrintable(error));
}

QTEST_MAIN(THitOverviewTest)
#include "HitOverview_test.moc"
