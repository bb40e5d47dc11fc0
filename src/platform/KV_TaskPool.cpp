#include "platform/KV_TaskPool.h"

#include <algorithm>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

namespace {

std::mutex gSettingsMutex;
std::size_t gWorkerThreads = 0;
std::unique_ptr<tbb::global_control> gParallelism;

std::size_t WorkerThreadsLocked()
{
    return gWorkerThreads > 0
               ? gWorkerThreads
               : static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

// The market must allow as many workers as an arena asks for: the waiting thread takes no
// slot, and one more keeps oneTBB from warning about a request above its limit.
void AllowWorkersLocked()
{
    gParallelism = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, WorkerThreadsLocked() + 2);
}

} // namespace

std::size_t WorkerThreads()
{
    std::lock_guard lock(gSettingsMutex);
    return WorkerThreadsLocked();
}

TThreadLimit::TThreadLimit(std::size_t aThreads)
{
    std::lock_guard lock(gSettingsMutex);
    fPrevious = gWorkerThreads;
    if (aThreads > 0) {
        gWorkerThreads = aThreads;
        AllowWorkersLocked();
    }
}

TThreadLimit::~TThreadLimit()
{
    std::lock_guard lock(gSettingsMutex);
    gWorkerThreads = fPrevious;
    AllowWorkersLocked();
}

// An arena of its own whose slots all go to workers: enqueued tasks always get a worker, even
// where the market would leave none (one core, or a limit of one thread).
struct TTaskPool::TArena
{
    TArena()
        : Arena(static_cast<int>(WorkerThreads()), 0)
    {
        Arena.initialize();
    }
    tbb::task_arena Arena;
};

TTaskPool::TTaskPool()
{
    {
        std::lock_guard lock(gSettingsMutex);
        if (!gParallelism) {
            AllowWorkersLocked();
        }
    }
    fArena = std::make_unique<TArena>();
}

TTaskPool::~TTaskPool()
{
    std::unique_lock lock(fMutex);
    fDone.wait(lock, [this] { return fPending == 0; });
}

#if defined(__SANITIZE_THREAD__)
// oneTBB is not built with ThreadSanitizer, which therefore cannot see that a task starts only
// after Run has queued it. These two calls tell it so in ThreadSanitizer builds.
extern "C" void __tsan_acquire(void* aAddress);
extern "C" void __tsan_release(void* aAddress);
#define VARNELLE_TSAN_HAND_OVER(aAddress) __tsan_release(aAddress)
#define VARNELLE_TSAN_TAKE_OVER(aAddress) __tsan_acquire(aAddress)
#else
#define VARNELLE_TSAN_HAND_OVER(aAddress)
#define VARNELLE_TSAN_TAKE_OVER(aAddress)
#endif

// What oneTBB queues for one task. oneTBB moves it into a task object of its own on the queuing
// thread; the move's last act hands everything written so far (the task object, this, and what
// the caller wrote before Run) over to the worker, which takes it over before it reads any of it.
class TTaskPool::TQueuedTask
{
public:
    TQueuedTask(TTaskPool& aPool, std::function<void()> aTask)
        : fPool(&aPool)
        , fTask(std::move(aTask))
    {
    }

    TQueuedTask(TQueuedTask&& aOther) noexcept
        : fPool(aOther.fPool)
        , fTask(std::move(aOther.fTask))
    {
        VARNELLE_TSAN_HAND_OVER(this);
    }

    TQueuedTask(const TQueuedTask&) = delete;
    TQueuedTask& operator=(const TQueuedTask&) = delete;
    TQueuedTask& operator=(TQueuedTask&&) = delete;
    ~TQueuedTask() = default;

    // oneTBB calls it as const; the task inside must still be released by the call.
    void operator()() const
    {
        VARNELLE_TSAN_TAKE_OVER(const_cast<TQueuedTask*>(this));
        std::exception_ptr error;
        try {
            fTask();
        } catch (...) {
            error = std::current_exception();
        }
        // The task and what it holds go before the count drops: oneTBB destroys this object
        // only after the call returns, by which time the pool's owner, or the whole process,
        // may have gone on.
        fTask = nullptr;
        fPool->Finished(error);
    }

private:
    TTaskPool* fPool;
    mutable std::function<void()> fTask;
};

void TTaskPool::Run(std::function<void()> aTask)
{
    {
        std::lock_guard lock(fMutex);
        ++fPending;
    }
    fArena->Arena.enqueue(TQueuedTask(*this, std::move(aTask)));
}

void TTaskPool::Finished(std::exception_ptr aError)
{
    // The last touch of the pool: once the count drops, a waiting destructor may go on.
    std::lock_guard lock(fMutex);
    if (aError && !fFirstError) {
        fFirstError = aError;
    }
    --fPending;
    fDone.notify_all();
}

bool TTaskPool::WaitFor(std::chrono::milliseconds aTimeout)
{
    bool finished;
    {
        std::unique_lock lock(fMutex);
        finished = fDone.wait_for(lock, aTimeout, [this] { return fPending == 0; });
    }
    if (finished) {
        RethrowFirstError();
    }
    return finished;
}

void TTaskPool::Wait()
{
    {
        std::unique_lock lock(fMutex);
        fDone.wait(lock, [this] { return fPending == 0; });
    }
    RethrowFirstError();
}

bool TTaskPool::WaitForPending(std::size_t aAtMost, std::chrono::milliseconds aTimeout)
{
    std::unique_lock lock(fMutex);
    return fDone.wait_for(lock, aTimeout, [&] { return fPending <= aAtMost; });
}

std::size_t TTaskPool::Pending() const
{
    std::lock_guard lock(fMutex);
    return fPending;
}

void TTaskPool::RethrowFirstError()
{
    std::exception_ptr error;
    {
        std::lock_guard lock(fMutex);
        std::swap(error, fFirstError);
    }
    if (error) {
        std::rethrow_exception(error);
    }
}
