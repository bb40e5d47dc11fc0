#pragma once

#include "platform/KV_Progress.h"

#include <chrono>
#include <string>

// How much progress the command-line tool shows.
enum class TVerbosity
{
    Quiet,   // nothing (warnings and errors still reach standard error)
    Normal,  // phase lines off a terminal, a bar and a status line on one
    Verbose, // every text of the core, each on a line of its own off a terminal
};

// -q and --verbose as a verbosity.
inline TVerbosity VerbosityOf(bool aQuiet, bool aVerbose)
{
    return aQuiet ? TVerbosity::Quiet : aVerbose ? TVerbosity::Verbose : TVerbosity::Normal;
}

// Shows the core's progress reports on standard error. On a terminal the reports of an index
// build's reading stage become a bar (from their fraction) and those of the alignment stage one
// status line, both redrawn in place and at most ten times a second. Elsewhere (a file, a pipe)
// texts are written as lines of their own: at Normal only the phases (start, each database, the
// index build's share read at most once a second, each query's hit count), at Verbose every
// text, the alignment stage's per-candidate texts included.
class TProgressPrinter
{
public:
    TProgressPrinter(bool aTerminal, TVerbosity aVerbosity);

    // Whether anyone reads the alignment stage's per-candidate texts; when not, the search need
    // not make them.
    bool WantsCandidateTexts() const;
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
    TVerbosity fVerbosity;
    // When the last line of the index build's reading stage was written off a terminal.
    std::chrono::steady_clock::time_point fLastReadingLine{};
    bool fReadingLineShown = false;
    bool fLineShown = false;
    std::string fDatabase;
    std::chrono::steady_clock::time_point fLastDraw{};
};
