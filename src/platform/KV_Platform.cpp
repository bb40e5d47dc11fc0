/*
 * Routes the host's services (showing a message, pumping events, beeping) through std::function
 * hooks that one mutex guards. It also measures work on the steady clock and parses numbers that
 * users type. Each service copies its hook under the lock and calls the copy after releasing it,
 * so a hook that blocks or installs another hook never holds the mutex. StrToInt narrows
 * StrToInt64's result, and StrToFloat rewrites its text into plain form before std::from_chars
 * reads it.
 */
#include "platform/KV_Platform.h"

#include "KV_Version.h"

#include <charconv>
#include <climits>
#include <cstdint>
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

// Callers run the copy only after this lock is released.
template <typename THook> THook CopyHook(const THook& aHook)
{
    std::lock_guard lock(gHookMutex);
    return aHook;
}

} // namespace

void ShowMessage(const std::string& aText)
{
    // An empty hook tests false, which selects the standard-error default.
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
    // Starting while running does nothing, so the running stretch is never lost.
    if (!fRunning) {
        fStartedAt = std::chrono::steady_clock::now();
        fRunning = true;
    }
}

void TStopwatch::Stop()
{
    if (fRunning) {
        // Adds the stretch since Start; stopping while stopped does nothing.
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
    // Includes the running stretch without stopping; duration_cast truncates to whole
    // milliseconds.
    if (fRunning) {
        total += std::chrono::steady_clock::now() - fStartedAt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

std::string FormatTimeStamp(std::chrono::milliseconds aElapsed)
{
    // Negative input counts as 0. Example: 90,061,001 ms is 25 h, shown as 1 h, giving
    // "[01h:01m:01s:001ms] ".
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

namespace {

std::string_view TrimBlanks(std::string_view aText)
{
    // Only spaces and tabs count as blanks, so a trailing line end makes the parse fail. An
    // all-blank text becomes empty and fails as well.
    const auto first = aText.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = aText.find_last_not_of(" \t");
    return aText.substr(first, last - first + 1);
}

[[noreturn]] void NotAnInteger(std::string_view aText)
{
    throw TFormatError("'" + std::string(aText) + "' ist kein gültiger Integerwert");
}

} // namespace

int64_t StrToInt64(std::string_view aText)
{
    std::string_view text = TrimBlanks(aText);
    // std::from_chars takes a minus but no plus, and no blanks after the sign.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would pass, since std::from_chars accepts the "-5" left after
        // the plus.
        if (!text.empty() && text[0] == '-') {
            NotAnInteger(aText);
        }
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects trailing text such as "12a" and values beyond int64_t, which std::from_chars reports
    // as out of range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        NotAnInteger(aText);
    }
    return value;
}

int32_t StrToInt(std::string_view aText)
{
    const int64_t value = StrToInt64(aText);
    // For example, "2147483648" parses as int64_t but fails here with the same message.
    if (value < INT32_MIN || value > INT32_MAX) {
        NotAnInteger(aText);
    }
    return static_cast<int32_t>(value);
}

double StrToFloat(std::string_view aText, char aDecimalSeparator)
{
    const std::string_view text = TrimBlanks(aText);
    auto fail = [&]() -> double {
        throw TFormatError("'" + std::string(aText) + "' ist kein gültiger Gleitkommawert");
    };
    // Check the shape first: sign, digits, one separator, digits, optional exponent. What
    // std::from_chars then reads is this text with a point as its separator and without a plus.
    std::string plain;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        if (text[i] == '-') {
            plain += '-';
        }
        ++i;
    }
    std::size_t digits = 0;
    // The digits are counted over both sides of the separator, so with ',' "5," and ",5" pass, but
    // "," alone fails. Example: "-1,5e3" becomes "-1.5e3", which reads as -1500.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        plain += text[i++];
        ++digits;
    }
    // With ',' as the separator, a point stops the scan here, and the end check below rejects it.
    if (i < text.size() && text[i] == aDecimalSeparator) {
        plain += '.';
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            plain += text[i++];
            ++digits;
        }
    }
    if (digits == 0) {
        return fail();
    }
    // An exponent needs at least one digit: "1e" and "1e+" fail.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        plain += text[i++];
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
            plain += text[i++];
        }
        std::size_t exponentDigits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            plain += text[i++];
            ++exponentDigits;
        }
        if (exponentDigits == 0) {
            return fail();
        }
    }
    if (i != text.size()) {
        return fail();
    }
    // std::from_chars never consults the C locale, which the desktop app sets to the user's.
    double value = 0;
    // Still fails on values out of range, such as "1e999".
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (error != std::errc() || end != plain.data() + plain.size()) {
        return fail();
    }
    return value;
}
