// The hit list of a search tab under a large result: fills it with N hits of a query
// (as the engine hands them over after a search) and reports
// - the fill time: from handing the result to the panel until the list has painted;
// - the memory the list holds (resident memory after the fill minus before the result existed);
// - the time to paint one page while scrolling through the list, and to select all hits;
// - the time to sort the list by each key of the bar over it and to filter it (until painted),
//   the median of 5 runs each.
//
//   hitlist_bench [--hits 100000] [--read-length 150] [--query-length 500]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "sequence/KV_SequenceHandler.h"
#include "ui/KV_UiSettings.h"
#include "ui/QueryFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

double ResidentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Hits as a search of the query against reads gives them: the query with a few gap
// characters, each read (reverse complemented for half of them) with a few mismatches, shifted
// into the query's frame.
TQueryResult MakeHits(int aCount, std::size_t aReadLength, std::size_t aQueryLength)
{
    std::mt19937 random(5);
    static const char bases[] = "ACGT";
    std::string query(aQueryLength, 'A');
    for (char& c : query) {
        c = bases[random() % 4];
    }
    // One query string for all hits, as a search gives them.
    const auto sharedQuery = std::make_shared<const std::string>(query);
    TQueryResult hits;
    hits.reserve(static_cast<std::size_t>(aCount));
    for (int i = 0; i < aCount; ++i) {
        TQueryEntry hit;
        const std::size_t length = std::min(aReadLength, query.size());
        const std::size_t start = random() % (query.size() - length + 1);
        hit.DB_Name = "/data/run42/reads.fa";
        hit.DB_SeqId = i;
        hit.DB_FilePosition = static_cast<int64_t>(i) * 180;
        hit.DB_SampleName = "read_" + std::to_string(i) + " origin=" + std::to_string(start + 1);
        // The query with one gap.
        hit.Query = sharedQuery;
        hit.QueryGaps = {{static_cast<uint32_t>(start + length / 2), 1}};
        hit.Record = query.substr(start, length);
        for (int m = 0; m < 3; ++m) {
            hit.Record[random() % length] = bases[random() % 4];
        }
        hit.Offset1 = 0;
        hit.Offset2 = static_cast<uint32_t>(start);
        hit.Matches = static_cast<uint32_t>(length - 4);
        hit.Mismatches = 4;
        hit.GapCount1 = 1;
        hit.Identity = 100.0f * static_cast<float>(hit.Matches) / static_cast<float>(length + 1);
        hit.IsRevCompDirection = i % 2 == 1;
        hits.push_back(std::move(hit));
    }
    return hits;
}

} // namespace

int main(int argc, char** argv)
{
    int count = 100'000;
    std::size_t readLength = 150;
    std::size_t queryLength = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--hits") == 0) {
            count = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--read-length") == 0) {
            readLength = static_cast<std::size_t>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--query-length") == 0) {
            queryLength = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // The panel remembers folders and thresholds: keep them out of the user's settings.
    QTemporaryDir settingsFolder;
    UseSettingsFile(settingsFolder.filePath(QStringLiteral("bench.ini")));
    InitializeLookUpTables();

    TQueryFrame1 panel;
    panel.resize(1200, 800);
    panel.show();
    QApplication::processEvents();
    const double before = ResidentMegabytes();

    TQueryResult hits = MakeHits(count, readLength, queryLength);
    const double withResult = ResidentMegabytes();

    QElapsedTimer timer;
    timer.start();
    panel.FillHitList(std::move(hits), true, 0);
    panel.QueryResultListBox->viewport()->repaint();
    QApplication::processEvents();
    const double fillMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const double afterFill = ResidentMegabytes();

    // Scrolling: one page at a time through the first 300 pages, painted at once.
    QScrollBar* bar = panel.QueryResultListBox->verticalScrollBar();
    double worstPage = 0;
    timer.start();
    int pages = 0;
    for (; pages < 300 && bar->value() < bar->maximum(); ++pages) {
        QElapsedTimer page;
        page.start();
        bar->setValue(bar->value() + bar->pageStep());
        panel.QueryResultListBox->viewport()->repaint();
        worstPage = std::max(worstPage, static_cast<double>(page.nsecsElapsed()) / 1e6);
    }
    const double pageMs = static_cast<double>(timer.nsecsElapsed()) / 1e6 / std::max(1, pages);
    // Sideways through the alignments.
    QScrollBar* sideways = panel.QueryResultListBox->horizontalScrollBar();
    timer.start();
    int steps = 0;
    for (; steps < 100 && sideways->value() < sideways->maximum(); ++steps) {
        sideways->setValue(sideways->value() + sideways->singleStep());
        panel.QueryResultListBox->viewport()->repaint();
    }
    const double sidewaysMs = static_cast<double>(timer.nsecsElapsed()) / 1e6 / std::max(1, steps);

    timer.start();
    QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(panel.QueryResultListBox, &selectAll);
    panel.QueryResultListBox->viewport()->repaint();
    const double selectMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // Counted now: every order and filter of the bar below makes new rows and clears the
    // selection.
    const std::size_t selected = panel.QueryResultListBox->SelectedRows().size();
    const double afterUse = ResidentMegabytes();

    // The bar: every order, then filters, as the user sets them; each until painted.
    const auto median = [&](const std::function<void(int)>& aStep) {
        std::vector<double> runs;
        for (int run = 0; run < 5; ++run) {
            QElapsedTimer step;
            step.start();
            aStep(run);
            panel.QueryResultListBox->viewport()->repaint();
            runs.push_back(static_cast<double>(step.nsecsElapsed()) / 1e6);
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    };
    std::vector<std::pair<QString, double>> barTimes;
    for (int order = 1; order < panel.SortBox->count(); ++order) {
        barTimes.emplace_back(QStringLiteral("sort by ") + panel.SortBox->itemText(order),
                              median([&](int) {
                                  panel.SortBox->setCurrentIndex(0);
                                  panel.SortBox->setCurrentIndex(order);
                              }));
    }
    panel.SortBox->setCurrentIndex(0);
    barTimes.emplace_back(QStringLiteral("filter min. identity"), median([&](int aRun) {
                              panel.FilterMinIdentity->setText(aRun % 2 ? QStringLiteral("97")
                                                                        : QStringLiteral("95"));
                          }));
    panel.FilterMinIdentity->clear();
    barTimes.emplace_back(QStringLiteral("filter reverse strand"), median([&](int aRun) {
                              panel.StrandBox->setCurrentIndex(aRun % 2 ? 0 : 2);
                          }));
    panel.StrandBox->setCurrentIndex(0);
    barTimes.emplace_back(QStringLiteral("filter read name"), median([&](int aRun) {
                              panel.FilterName->setText(aRun % 2 ? QStringLiteral("origin=1")
                                                                 : QStringLiteral("_42"));
                          }));

    std::printf("hits                     %d (query %zu bases, reads %zu bases)\n",
                panel.QueryResultModel->HitCount(), queryLength, readLength);
    std::printf("fill until painted       %.1f ms\n", fillMs);
    std::printf("list memory after fill   %.1f MB (resident: %.1f before the result, %.1f with "
                "the result, %.1f after the fill)\n",
                afterFill - before, before, withResult, afterFill);
    std::printf("list memory after use    %.1f MB (after scrolling and selecting all)\n",
                afterUse - before);
    std::printf("page while scrolling     %.2f ms on average, %.2f ms at most (%d pages)\n", pageMs,
                worstPage, pages);
    std::printf("sideways scroll step     %.2f ms (%d steps)\n", sidewaysMs, steps);
    std::printf("select all (Ctrl+A)      %.1f ms, %zu selected\n", selectMs, selected);
    for (const auto& [what, ms] : barTimes) {
        std::printf("%-24s %.1f ms (median of 5)\n", qPrintable(what), ms);
    }
    return 0;
}
