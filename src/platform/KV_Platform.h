#pragma once

#include "platform/KV_Errors.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// Stand-ins for the services that the core asks of its host program. The core never prints,
// never shows a window and never pumps an event loop itself: it calls these hooks, and the host
// (the desktop app or varnelle-cli) installs its own implementations at start-up.

using TMessageHook = std::function<void(const std::string& aText)>;
using TProcessMessagesHook = std::function<void()>;

// Shows a message to the user and returns when it has been acknowledged (the desktop app shows a
// modal box). The default writes the text and a line end to standard error.
void ShowMessage(const std::string& aText);
void SetShowMessageHook(TMessageHook aHook);

// Lets the host handle its pending events during long work on its own thread. Default: nothing.
void ProcessMessages();
void SetProcessMessagesHook(TProcessMessagesHook aHook);

// A short warning sound for failures that are not worth a message. Default: nothing.
void Beep();
void SetBeepHook(std::function<void()> aHook);

// Restores every hook to its default; tests use it to leave no hook behind.
void ResetPlatformHooks();

// Measures elapsed time on the monotonic clock. Created stopped at zero; Start after Stop goes
// on counting from the time already measured.
class TStopwatch
{
public:
    void Start();
    void Stop();
    void Reset();
    bool IsRunning() const { return fRunning; }
    std::chrono::milliseconds Elapsed() const;

private:
    bool fRunning = false;
    std::chrono::steady_clock::time_point fStartedAt{};
    std::chrono::steady_clock::duration fAccumulated{};
};

// "[" + hours, minutes, seconds, milliseconds formatted "%.2dh:%.2dm:%.2ds:%.3dms" + "] ".
// Whole days are not shown: the hours are those of the last started day.
std::string FormatTimeStamp(std::chrono::milliseconds aElapsed);

// The product version, for example "1.1.0.0".
std::string ProductVersion();

// Number conversions of user input, with std::from_chars: the C locale (which the desktop app
// sets to the user's) never changes a result. The whole text must be the number; blanks around
// it are allowed; a value out of the type's range is not a number. Failures throw TFormatError with
// the platform's messages:
// "'" + text + "' ist kein gültiger Integerwert" and "'" + text + "' ist kein gültiger
// Gleitkommawert".
int32_t StrToInt(std::string_view aText);
int64_t StrToInt64(std::string_view aText);
// aDecimalSeparator is the user's locale separator; a point is not accepted in its place.
double StrToFloat(std::string_view aText, char aDecimalSeparator = '.');
