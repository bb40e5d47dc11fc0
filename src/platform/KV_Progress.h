#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// Progress and stop requests of long operations (an index build, a search): both are plain
// values that the caller hands in, so that no front end parses texts or throws through a hook.

// What a progress report measures.
enum class TProgressStage
{
    Note,         // a step begins or ends; the text says which
    IndexReading, // the database is read into a new index: Fraction of its bytes read
    Aligning,     // candidates are aligned; the text stays until the next report
};

// One progress report. Text is the line the user is shown (the desktop app's label, the
// command-line tool's status line); Stage and Fraction are for bars and decisions.
struct TProgress
{
    TProgressStage Stage = TProgressStage::Note;
    // 0 to 1 where the stage measures how far it is; negative where it does not.
    double Fraction = -1;
    std::string Text;
    // While aligning: the candidates taken up so far and all candidates found so far, of every
    // database of the search; both 0 in the other stages.
    uint64_t Aligned = 0;
    uint64_t Candidates = 0;

    bool HasFraction() const { return Fraction >= 0; }
    // Callbacks that only show the text take a report as its text.
    operator const std::string&() const { return Text; }
};

// The receiving side of a stop request: a small value, copied into every operation that should
// stop with it. A default token never asks to stop. Any thread may ask at any time; the
// operation sees the request the next time it looks, which long loops do often.
class TStopToken
{
public:
    TStopToken() = default;

    bool StopRequested() const noexcept
    {
        return fFlag != nullptr && fFlag->load(std::memory_order_relaxed);
    }

private:
    friend class TStopSource;
    explicit TStopToken(std::shared_ptr<const std::atomic<bool>> aFlag)
        : fFlag(std::move(aFlag))
    {
    }

    std::shared_ptr<const std::atomic<bool>> fFlag;
};

// The asking side. RequestStop only stores to an atomic, so a signal handler may call it.
class TStopSource
{
public:
    TStopSource()
        : fFlag(std::make_shared<std::atomic<bool>>(false))
    {
    }

    void RequestStop() noexcept { fFlag->store(true, std::memory_order_relaxed); }
    bool StopRequested() const noexcept { return fFlag->load(std::memory_order_relaxed); }
    TStopToken Token() const { return TStopToken(fFlag); }

private:
    std::shared_ptr<std::atomic<bool>> fFlag;
};

// Unwinds an operation whose token asked it to stop, from deep inside it to the function that
// turns it into a value (a build that did not finish, a search that returns what it has). Not an
// error: the front ends never show it.
class TStopRequested : public std::exception
{
public:
    const char* what() const noexcept override { return "stopped on request"; }
};

// Throws TStopRequested when aToken asks to stop.
inline void ThrowIfStopRequested(const TStopToken& aToken)
{
    if (aToken.StopRequested()) {
        throw TStopRequested();
    }
}
