/*
 * Shows progress reports on standard error, formatted by verbosity and by whether that stream is a
 * terminal. Off a terminal each text becomes a line; Normal drops aligning texts and lets
 * index-reading lines through at most once a second. On a terminal, index-reading reports with a
 * fraction become a 30-column bar and aligning texts a status line, both through Redraw. Any other
 * report first calls EndLine. fLineShown ties Redraw to EndLine, and the destructor closes a line
 * left open.
 */
#include "cli/CliProgress.h"

#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
constexpr auto ReadingLineInterval = std::chrono::seconds(1);

} // namespace

TProgressPrinter::TProgressPrinter(bool aTerminal, TVerbosity aVerbosity)
    : fTerminal(aTerminal)
    , fVerbosity(aVerbosity)
{
}

bool TProgressPrinter::WantsCandidateTexts() const
{
    // Only Verbose, or Normal on a terminal where the status line shows them, reads aligning
    // texts.
    return fVerbosity == TVerbosity::Verbose || (fVerbosity == TVerbosity::Normal && fTerminal);
}

TProgressPrinter::~TProgressPrinter()
{
    EndLine();
}

void TProgressPrinter::SetDatabase(const std::string& aName)
{
    fDatabase = ExtractFileName(aName);
}

void TProgressPrinter::Show(const TProgress& aProgress)
{
    if (fVerbosity == TVerbosity::Quiet) {
        return;
    }
    const std::string& aText = aProgress.Text;
    if (!fTerminal) {
        if (fVerbosity == TVerbosity::Normal) {
            if (aProgress.Stage == TProgressStage::Aligning) {
                return;
            }
            if (aProgress.Stage == TProgressStage::IndexReading) {
                const auto now = std::chrono::steady_clock::now();
                // The first reading line always passes; later ones need one second since the last
                // line shown.
                if (fReadingLineShown && now - fLastReadingLine < ReadingLineInterval) {
                    return;
                }
                fLastReadingLine = now;
                fReadingLineShown = true;
            }
        }
        std::cerr << aText << '\n';
        return;
    }
    if (aProgress.Stage == TProgressStage::IndexReading && aProgress.HasFraction()) {
        // The bar keeps the report's time stamp in front.
        const auto stampEnd = aText.find("] ");
        // A text like "[00:12] reading" yields "[00:12] "; a text not starting with '[' gets no
        // stamp.
        const std::string stamp = !aText.empty() && aText[0] == '[' && stampEnd != std::string::npos
                                      ? aText.substr(0, stampEnd + 2)
                                      : std::string();
        constexpr int Width = 30;
        const double percent = std::min(aProgress.Fraction, 1.0) * 100;
        // Fraction 0.42 gives 42%, and 42/100*30+0.5 = 13.1, so 13 '#' and 17 spaces, labelled "
        // 42.0%". Fractions above 1 show as 100%.
        const int filled = std::clamp(static_cast<int>(percent / 100 * Width + 0.5), 0, Width);
        char number[16];
        std::snprintf(number, sizeof number, "%5.1f%%", percent);
        Redraw(stamp + "Indexing " + fDatabase + " [" +
                   std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(Width - filled), ' ') + "] " + number,
               false);
        return;
    }
    if (aProgress.Stage == TProgressStage::Aligning) {
        Redraw(aText, false);
        return;
    }
    // Ends any bar first so the phase line does not overwrite it.
    EndLine();
    std::cerr << aText << '\n' << std::flush;
}

void TProgressPrinter::Redraw(const std::string& aLine, bool aForce)
{
    const auto now = std::chrono::steady_clock::now();
    // An unforced redraw within 100 ms of the last is dropped, not deferred; the first draw always
    // passes because fLineShown starts false.
    if (!aForce && fLineShown && now - fLastDraw < RedrawInterval) {
        return;
    }
    fLastDraw = now;
    // '\r' returns to the line's start and "\x1b[K" erases what a longer earlier line left behind.
    std::cerr << '\r' << aLine << "\x1b[K" << std::flush;
    fLineShown = true;
}

void TProgressPrinter::EndLine()
{
    if (fLineShown) {
        std::cerr << '\n' << std::flush;
        fLineShown = false;
    }
}
