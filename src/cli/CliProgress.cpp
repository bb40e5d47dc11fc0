#include "cli/CliProgress.h"

#include "sequence/KV_FileHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);

// Texts that say a step is under way; the last one stays visible until something else comes.
bool IsRunningText(const std::string& aBody)
{
    return aBody.rfind("Checking alignments", 0) == 0 || aBody.rfind("Processing ", 0) == 0;
}

} // namespace

TProgressPrinter::TProgressPrinter(bool aTerminal, bool aQuiet)
    : fTerminal(aTerminal)
    , fQuiet(aQuiet)
{
}

TProgressPrinter::~TProgressPrinter()
{
    EndLine();
}

void TProgressPrinter::SetDatabase(const std::string& aName)
{
    fDatabase = ExtractFileName(aName);
}

void TProgressPrinter::Show(const std::string& aText)
{
    if (fQuiet) {
        return;
    }
    if (!fTerminal) {
        std::cerr << aText << '\n';
        return;
    }
    const auto stampEnd = aText.find("] ");
    const bool stamped = !aText.empty() && aText[0] == '[' && stampEnd != std::string::npos;
    const std::string body = stamped ? aText.substr(stampEnd + 2) : aText;
    const std::string stamp = aText.substr(0, aText.size() - body.size());
    if (body.rfind("Indexing ", 0) == 0) {
        constexpr int Width = 30;
        const double percent = std::atof(body.c_str() + 9);
        const int filled = std::clamp(static_cast<int>(percent / 100 * Width + 0.5), 0, Width);
        char number[16];
        std::snprintf(number, sizeof number, "%5.1f%%", percent);
        Redraw(stamp + "Indexing " + fDatabase + " [" +
                   std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(Width - filled), ' ') + "] " + number,
               false);
        return;
    }
    if (IsRunningText(body)) {
        Redraw(aText, false);
        return;
    }
    EndLine();
    std::cerr << aText << '\n' << std::flush;
}

void TProgressPrinter::Redraw(const std::string& aLine, bool aForce)
{
    const auto now = std::chrono::steady_clock::now();
    if (!aForce && fLineShown && now - fLastDraw < RedrawInterval) {
        return;
    }
    fLastDraw = now;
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
