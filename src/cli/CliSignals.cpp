#include "cli/CliSignals.h"

#include "platform/KV_Platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace {

// Long enough for every cancel road of the core to unwind, short enough that the whole command
// ends within a second of the signal.
constexpr auto GraceTime = std::chrono::milliseconds(700);
constexpr int PollMilliseconds = 20;

std::atomic<int> gSignal{0};
std::atomic<bool> gAcknowledged{false};
// The handler wakes the watchdog through this pipe: writing is async-signal-safe.
int gWakeRead = -1;
int gWakeWrite = -1;
std::thread::id gMainThread;

std::mutex gMutex;
std::function<void()> gAction;
// A set: a split registers and removes thousands of parts one by one.
std::unordered_set<std::string> gCleanupFiles;

extern "C" void OnSignal(int aSignal)
{
    int expected = 0;
    if (gSignal.compare_exchange_strong(expected, aSignal)) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(gWakeWrite, &byte, 1);
        errno = saved;
    }
}

void WriteStderr(const std::string& aText)
{
    std::size_t done = 0;
    while (done < aText.size()) {
        const ssize_t put = ::write(STDERR_FILENO, aText.data() + done, aText.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

void Watchdog()
{
    char byte = 0;
    while (::read(gWakeRead, &byte, 1) < 0 && errno == EINTR) {
    }
    {
        // Under the lock: the owner of the action cannot end while it runs.
        const std::lock_guard lock(gMutex);
        if (gAction) {
            gAction();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + GraceTime;
    while (std::chrono::steady_clock::now() < deadline) {
        if (gAcknowledged) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (gAcknowledged) {
        return;
    }
    {
        const std::lock_guard lock(gMutex);
        for (const std::string& name : gCleanupFiles) {
            ::unlink(name.c_str());
        }
    }
    WriteStderr("varnelle-cli: " + InterruptText() + "\n");
    ::_exit(InterruptExitCode());
}

} // namespace

void InstallSignalHandlers()
{
    gMainThread = std::this_thread::get_id();
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
        gWakeRead = wake[0];
        gWakeWrite = wake[1];
        ::fcntl(gWakeWrite, F_SETFL, O_NONBLOCK);
        std::thread(Watchdog).detach();
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call of the main thread returns with EINTR and looks again.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    SetProcessMessagesHook([] {
        // Only the main thread unwinds: no exception may cross a worker thread.
        if (Interrupted() && std::this_thread::get_id() == gMainThread) {
            AcknowledgeInterrupt();
            throw TInterrupted();
        }
    });
}

int InterruptSignal()
{
    return gSignal;
}

bool Interrupted()
{
    return gSignal != 0;
}

int InterruptExitCode()
{
    return 128 + gSignal;
}

std::string InterruptText()
{
    return gSignal == SIGTERM ? "terminated" : "interrupted";
}

void AcknowledgeInterrupt()
{
    gAcknowledged = true;
}

void SetInterruptAction(std::function<void()> aAction)
{
    const std::lock_guard lock(gMutex);
    gAction = std::move(aAction);
}

void AddInterruptCleanupFile(const std::string& aFileName)
{
    const std::lock_guard lock(gMutex);
    gCleanupFiles.insert(aFileName);
}

void RemoveInterruptCleanupFile(const std::string& aFileName)
{
    const std::lock_guard lock(gMutex);
    gCleanupFiles.erase(aFileName);
}

bool WaitReadyOrInterrupted(int aFileDescriptor, short aEvents)
{
    while (!Interrupted()) {
        pollfd entry{aFileDescriptor, aEvents, 0};
        const int ready = ::poll(&entry, 1, PollMilliseconds);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // the caller's own read or write reports the error
        }
    }
    return false;
}
