// How the window behaves while a search tab works, typically while it first builds the index of
// a large database: runs one search in a search tab and reports
// - how often the progress line changed (the longest time without a new text);
// - how long the UI thread went without turning its event loop (a 5 ms timer measures the
//   latency of every turn), which is what a user feels as a frozen window.
//
//   responsiveness_bench QUERY.fa DATABASE.fa
//
// Delete DATABASE.kvidx first to measure an index build. Runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise.

#include "sequence/KV_SequenceHandler.h"
#include "ui/KV_QtPlatform.h"
#include "ui/KV_UiSettings.h"
#include "ui/QueryFrame.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: responsiveness_bench QUERY.fa DATABASE.fa\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // The panel remembers folders and thresholds: keep them out of the user's settings.
    QTemporaryDir settingsFolder;
    UseSettingsFile(settingsFolder.filePath(QStringLiteral("bench.ini")));
    InitializeLookUpTables();
    InstallQtPlatformHooks();
    SetMessagePresenter(
        [](const QString& aText) { std::fprintf(stderr, "message: %s\n", qPrintable(aText)); });

    TQueryFrame1 panel;
    panel.resize(1000, 700);
    panel.show();
    panel.QuerySequenceEdit->setText(QString::fromLocal8Bit(argv[1]));
    panel.AddDatabase(QString::fromLocal8Bit(argv[2]));

    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 worstTick = 0;
    qint64 lastChange = 0;
    qint64 worstChange = 0;
    QString worstChangeText;
    int changes = 0;
    QString lastText;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstTick = std::max(worstTick, now - lastTick);
        lastTick = now;
        if (panel.ProgressLabel->text() != lastText) {
            if (now - lastChange > worstChange) {
                worstChange = now - lastChange;
                worstChangeText = lastText;
            }
            lastText = panel.ProgressLabel->text();
            lastChange = now;
            ++changes;
        }
    });
    QObject::connect(&panel, &TQueryFrame1::WorkFinished, &app, &QApplication::quit);

    clock.start();
    ticker.start();
    panel.QueryButtonClick();
    if (panel.Working()) {
        QApplication::exec();
    }
    const qint64 total = clock.elapsed();

    std::printf("search with its index build  %.1f s\n", static_cast<double>(total) / 1000);
    std::printf("progress line                %d texts seen, at most %lld ms without a new one "
                "(after \"%s\")\n",
                changes, static_cast<long long>(worstChange), qPrintable(worstChangeText));
    std::printf("UI event loop                at most %lld ms between two turns (5 ms timer)\n",
                static_cast<long long>(worstTick));
    std::printf("last text                    %s\n", qPrintable(panel.ProgressLabel->text()));
    std::printf("hits                         %d\n", panel.QueryResultModel->rowCount());
    return 0;
}
