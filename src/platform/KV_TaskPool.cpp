#include "platform/KV_TaskPool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_group.h>

struct TTaskPool::TGroup : tbb::task_group
{
};

TTaskPool::TTaskPool()
    : fGroup(std::make_unique<TGroup>())
{
}

TTaskPool::~TTaskPool()
{
    fGroup->wait();
}

void TTaskPool::Run(std::function<void()> aTask)
{
    {
        std::lock_guard lock(fMutex);
        ++fPending;
    }
    fGroup->run([this, task = std::move(aTask)] {
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(fMutex);
        if (error && !fFirstError) {
            fFirstError = error;
        }
        --fPending;
        fDone.notify_all();
    });
}

bool TTaskPool::WaitFor(std::chrono::milliseconds aTimeout)
{
    bool finished;
    {
        std::unique_lock lock(fMutex);
        finished = fDone.wait_for(lock, aTimeout, [this] { return fPending == 0; });
    }
    if (finished) {
        // The counter drops inside the task body; let the group finish its bookkeeping too.
        fGroup->wait();
        RethrowFirstError();
    }
    return finished;
}

bool TTaskPool::WaitForPending(std::size_t aAtMost, std::chrono::milliseconds aTimeout)
{
    std::unique_lock lock(fMutex);
    return fDone.wait_for(lock, aTimeout, [&] { return fPending <= aAtMost; });
}

void TTaskPool::Wait()
{
    fGroup->wait();
    RethrowFirstError();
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

struct TThreadLimit::TImpl
{
    explicit TImpl(std::size_t aThreads)
        : Control(tbb::global_control::max_allowed_parallelism, aThreads)
    {
    }
    tbb::global_control Control;
};

TThreadLimit::TThreadLimit(std::size_t aThreads)
{
    if (aThreads > 0) {
        fImpl = std::make_unique<TImpl>(aThreads);
    }
}

TThreadLimit::~TThreadLimit() = default;
