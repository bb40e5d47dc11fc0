#include "platform/KV_Platform.h"

#include "KV_Version.h"

#include <cstdio>
#include <iostream>
#include <mutex>

namespace {

// Hooks are installed once at start-up, but tests swap them while pool threads may still run:
// a mutex keeps a swap from tearing a std::function that another thread is copying.
std::mutex gHookMutex;
TMessageHook gMessageHook;
TProcessMessagesHook gProcessMessagesHook;
std::function<void()> gBeepHook;

template <typename THook>
THook CopyHook(const THook& aHook)
{
    std::lock_guard lock(gHookMutex);
    return aHook;
}

} // namespace

void ShowMessage(const std::string& aText)
{
    if (auto hook = CopyHook(gMessageHook)) {
        hook(aText);
        return;
    }
    std::cerr << aText << '\n' << std::flush;
}

void SetShowMessageHook(TMessageHook aHook)
{
    std::lock_guard lock(gHookMutex);
    gMessageHook = std::move(aHook);
}

void ProcessMessages()
{
    if (auto hook = CopyHook(gProcessMessagesHook)) {
        hook();
    }
}

void SetProcessMessagesHook(TProcessMessagesHook aHook)
{
    std::lock_guard lock(gHookMutex);
    gProcessMessagesHook = std::move(aHook);
}

void Beep()
{
    if (auto hook = CopyHook(gBeepHook)) {
        hook();
    }
}

void SetBeepHook(std::function<void()> aHook)
{
    std::lock_guard lock(gHookMutex);
    gBeepHook = std::move(aHook);
}

void ResetPlatformHooks()
{
    std::lock_guard lock(gHookMutex);
    gMessageHook = nullptr;
    gProcessMessagesHook = nullptr;
    gBeepHook = nullptr;
}

void TStopwatch::Start()
{
    if (!fRunning) {
        fStartedAt = std::chrono::steady_clock::now();
        fRunning = true;
    }
}

void TStopwatch::Stop()
{
    if (fRunning) {
        fAccumulated += std::chrono::steady_clock::now() - fStartedAt;
        fRunning = false;
    }
}

void TStopwatch::Reset()
{
    fRunning = false;
    fAccumulated = {};
}

std::chrono::milliseconds TStopwatch::Elapsed() const
{
    auto total = fAccumulated;
    if (fRunning) {
        total += std::chrono::steady_clock::now() - fStartedAt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

std::string FormatTimeStamp(std::chrono::milliseconds aElapsed)
{
    const long long total = aElapsed.count() < 0 ? 0 : aElapsed.count();
    const int hours = static_cast<int>(total / 3'600'000 % 24);
    const int minutes = static_cast<int>(total / 60'000 % 60);
    const int seconds = static_cast<int>(total / 1'000 % 60);
    const int millis = static_cast<int>(total % 1'000);
    char text[48];
    std::snprintf(text, sizeof text, "[%.2dh:%.2dm:%.2ds:%.3dms] ", hours, minutes, seconds,
                  millis);
    return text;
}

std::string ProductVersion()
{
    return VARNELLE_VERSION;
}
