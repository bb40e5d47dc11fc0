// The picture of the hits above the hit list under a large result: fills a search tab with N hits
// spread over a query and reports, each until painted,
// - the fill: from handing the result to the panel until the list and the picture have painted
//   (the bars are stacked then);
// - one paint of the picture, and one while the bar's filter changes (the bars stacked anew);
// - a stretch dragged over the picture (the list limited to it) and cleared again;
// - saving the picture as PNG and as SVG;
// medians of several runs where one run is short.
//
//   overview_bench [--hits 166870] [--read-length 150] [--query-length 5000]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "ui/HitOverview.h"
#include "ui/KV_UiSettings.h"
#include "ui/QueryFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Hits as a search of reads against the query gives them: reads from anywhere on the query,
// both strands, identities from 90 to 100 %.
TQueryResult MakeHits(int aCount, std::size_t aReadLength, std::size_t aQueryLength)
{
    std::mt19937 random(5);
    static const char bases[] = "ACGT";
    std::string query(aQueryLength, 'A');
    for (char& c : query) {
        c = bases[random() % 4];
    }
    const auto sharedQuery = std::make_shared<const std::string>(query);
    const std::size_t length = std::min(aReadLength, query.size());
    TQueryResult hits;
    hits.reserve(static_cast<std::size_t>(aCount));
    for (int i = 0; i < aCount; ++i) {
        TQueryEntry hit;
        const std::size_t start = random() % (query.size() - length + 1);
        hit.DB_Name = "/data/run42/reads.fa";
        hit.DB_SeqId = i;
        hit.DB_SampleName = "read_" + std::to_string(i);
        hit.Query = sharedQuery;
        hit.Record = query.substr(start, length);
        hit.Offset2 = static_cast<uint32_t>(start);
        hit.Matches = static_cast<uint32_t>(length);
        hit.Identity = 90.0f + static_cast<float>(random() % 1001) / 100.0f;
        hit.IsRevCompDirection = i % 2 == 1;
        hits.push_back(std::move(hit));
    }
    return hits;
}

double Milliseconds(const QElapsedTimer& aTimer)
{
    return static_cast<double>(aTimer.nsecsElapsed()) / 1e6;
}

double Median(int aRuns, const std::function<void(int)>& aStep)
{
    std::vector<double> runs;
    for (int run = 0; run < aRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        aStep(run);
        runs.push_back(Milliseconds(timer));
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int count = 166'870;
    std::size_t readLength = 150;
    std::size_t queryLength = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--hits") == 0) {
            count = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--read-length") == 0) {
            readLength = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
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

    TQueryFrame1 panel;
    panel.resize(1200, 900);
    panel.show();
    QApplication::processEvents();
    THitOverview* overview = panel.QueryOverview;
    const auto paintAll = [&] {
        overview->repaint();
        panel.QueryResultListBox->viewport()->repaint();
    };

    TQueryResult hits = MakeHits(count, readLength, queryLength);
    QElapsedTimer timer;
    timer.start();
    panel.FillHitList(std::move(hits), true, 0);
    QApplication::processEvents();
    paintAll();
    const double fillMs = Milliseconds(timer);

    const double paintMs = Median(21, [&](int) { overview->repaint(); });
    const double filterMs = Median(5, [&](int aRun) {
        panel.StrandBox->setCurrentIndex(aRun % 2 == 0 ? 2 : 0);
        paintAll();
    });
    panel.StrandBox->setCurrentIndex(0);
    const auto middle = static_cast<int64_t>(queryLength / 2);
    const double rangeMs = Median(5, [&](int aRun) {
        overview->SetRange({middle + aRun, middle + aRun + 100});
        paintAll();
    });
    const int inRange = panel.QueryResultModel->rowCount();
    const double clearMs = Median(5, [&](int) {
        overview->SetRange({middle, middle + 100});
        overview->ClearRange();
        paintAll();
    });

    QTemporaryDir folder;
    double pngMs = 0;
    double svgMs = 0;
    QString error;
    timer.start();
    bool saved = overview->SavePicture(folder.filePath(QStringLiteral("hits.png")), &error);
    pngMs = Milliseconds(timer);
    timer.start();
    saved = overview->SavePicture(folder.filePath(QStringLiteral("hits.svg")), &error) && saved;
    svgMs = Milliseconds(timer);
    if (!saved) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    std::printf("hits                       %d (query %zu bases, reads %zu bases)\n",
                panel.QueryResultModel->HitCount(), queryLength, readLength);
    std::printf("rows                       %d stacked, %d drawn, %zu hits not drawn\n",
                overview->StackedRows(), overview->DrawnRows(), overview->HiddenHits());
    std::printf("fill until painted         %.1f ms\n", fillMs);
    std::printf("paint the picture          %.2f ms (median of 21, %dx%d)\n", paintMs,
                overview->width(), overview->height());
    std::printf("strand filter, restacked   %.1f ms (median of 5, list and picture painted)\n",
                filterMs);
    std::printf("drag a stretch of 100      %.1f ms (median of 5; %d hits in it)\n", rangeMs,
                inRange);
    std::printf("show all again             %.1f ms (median of 5, with setting the stretch)\n",
                clearMs);
    std::printf("save PNG                   %.1f ms (%lld bytes)\n", pngMs,
                static_cast<long long>(QFileInfo(folder.filePath("hits.png")).size()));
    std::printf("save SVG                   %.1f ms (%lld bytes)\n", svgMs,
                static_cast<long long>(QFileInfo(folder.filePath("hits.svg")).size()));
    return 0;
}
