#pragma once

#include <functional>
#include <string>

// Ctrl-C (SIGINT) and SIGTERM in varnelle-cli. A signal only sets a flag; the commands notice it
// through the core's cancel roads (TKVQuery::Cancel, the pending-message hook that the index
// build and every lock wait call) and end with 128 + the signal's number. A watchdog thread
// makes the promise hard: when nothing has acknowledged the signal within a short grace time, it
// removes the registered temporary file, says so on standard error and ends the process with
// the same exit code. SIGPIPE is ignored, so a closed pipe shows up as a write error (EPIPE).

// Thrown from the pending-message hook to unwind work that the user interrupted.
struct TInterrupted
{
};

// Installs the handlers, ignores SIGPIPE, starts the watchdog and installs a pending-message hook
// that throws TInterrupted once a signal has come. Call once, before any other thread starts.
void InstallSignalHandlers();

// The signal that arrived (SIGINT or SIGTERM), 0 while none has.
int InterruptSignal();
bool Interrupted();
// 130 after SIGINT, 143 after SIGTERM.
int InterruptExitCode();
// "interrupted" or "terminated", for the one line that the command prints.
std::string InterruptText();

// Tells the watchdog that the program has seen the signal and is ending on its own road.
void AcknowledgeInterrupt();

// Called from the watchdog's thread as soon as a signal has come, for example TKVQuery::Cancel;
// empty: none. The function must be safe to call from another thread.
void SetInterruptAction(std::function<void()> aAction);

// Temporary files that the watchdog removes when it has to end the process itself.
void AddInterruptCleanupFile(const std::string& aFileName);
void RemoveInterruptCleanupFile(const std::string& aFileName);

// Waits until aFileDescriptor is ready for aEvents (poll(2) flags) or a signal has come, checking
// for the signal every few milliseconds. False when a signal came first.
bool WaitReadyOrInterrupted(int aFileDescriptor, short aEvents);
