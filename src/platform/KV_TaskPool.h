#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

// The number of worker threads that a task pool uses: one per core unless a TThreadLimit says
// otherwise.
std::size_t WorkerThreads();

// Sets the number of worker threads of the task pools created while it lives (0 leaves the
// number as it is). Process-wide: made once at start-up by the front ends.
class TThreadLimit
{
public:
    explicit TThreadLimit(std::size_t aThreads);
    ~TThreadLimit();
    TThreadLimit(const TThreadLimit&) = delete;
    TThreadLimit& operator=(const TThreadLimit&) = delete;

private:
    std::size_t fPrevious;
};

// A group of independent tasks on oneTBB worker threads, with waits that can time out so that
// the waiting thread can do other work (hand-overs, progress) between slices. The waiting thread
// never runs tasks itself, and at least one worker always runs them, also with one thread or on
// one core.
//
// A task must not throw; if one does, the first exception is kept and rethrown by WaitFor or
// Wait on the thread that waits, so no exception crosses a thread unseen.
class TTaskPool
{
public:
    TTaskPool();
    // Waits for every task still queued or running: no task outlives the pool.
    ~TTaskPool();
    TTaskPool(const TTaskPool&) = delete;
    TTaskPool& operator=(const TTaskPool&) = delete;

    // Queues aTask; it starts as soon as a worker is free.
    void Run(std::function<void()> aTask);

    // Waits at most aTimeout for every task run so far; true when none is left.
    bool WaitFor(std::chrono::milliseconds aTimeout);

    // Waits until every task run so far has finished.
    void Wait();

    // Waits at most aTimeout until no more than aAtMost tasks are queued or running; true when
    // that is so. Lets a producer keep the work in flight, and its memory, bounded.
    bool WaitForPending(std::size_t aAtMost, std::chrono::milliseconds aTimeout);

    std::size_t Pending() const;

private:
    class TQueuedTask;
    void Finished(std::exception_ptr aError);
    void RethrowFirstError();

    struct TArena;
    std::unique_ptr<TArena> fArena;
    mutable std::mutex fMutex;
    std::condition_variable fDone;
    std::size_t fPending = 0;
    std::exception_ptr fFirstError;
};
