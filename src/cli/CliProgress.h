#pragma once

#include "platform/KV_Progress.h"

#include <chrono>
#include <string>

// Shows the core's progress reports on standard error. On a terminal the reports of an index
// build's reading stage become a bar (from their fraction) and those of the alignment stage one
// status line, both redrawn in place and at most ten times a second; elsewhere (a file, a pipe)
// every text is written as a line of its own.
class TProgressPrinter
{
public:
    TProgressPrinter(bool aTerminal, bool aQuiet);
    ~TProgressPrinter();
    TProgressPrinter(const TProgressPrinter&) = delete;
    TProgressPrinter& operator=(const TProgressPrinter&) = delete;

    // The database whose index is being built, for the bar's label.
    void SetDatabase(const std::string& aName);
    void Show(const TProgress& aProgress);
    // Ends a status line or bar so that the next output starts on a line of its own.
    void EndLine();

private:
    void Redraw(const std::string& aLine, bool aForce);

    bool fTerminal;
    bool fQuiet;
    bool fLineShown = false;
    std::string fDatabase;
    std::chrono::steady_clock::time_point fLastDraw{};
};
