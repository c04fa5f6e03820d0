#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pm-runner/stop_signal.h"
#include "pm/runtime/log.h"
#include "pm/runtime/system.h"

namespace pmrunner {
namespace {

// Lock: g_mutex guards g_stop and g_ended; nothing is called with it held.
std::mutex g_mutex;
std::condition_variable g_wake;
bool g_stop = false;
bool g_ended = false;
// Set by NotifyFinished. A system event rather than a condition variable:
// the handler may still wait on it while main returns and the program's
// objects are destroyed; the handle is left to the process's end.
HANDLE g_finished = nullptr;

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = true;
  }
  g_wake.notify_all();
  // After Ctrl-C and Ctrl-Break the process goes on once this returns; after
  // the console's close, a logoff or a shutdown the system ends it then. So
  // for those, hold the system off until main has ended in order (the
  // watchdog ends the process after kStopLimit if it does not).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(g_finished, static_cast<DWORD>(std::chrono::milliseconds(kStopLimit).count()));
  }
  return TRUE;  // handled: the runner ends in order
}

}  // namespace

bool InstallStopHandlers() {
  g_finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_finished == nullptr) {
    pm::Log(pm::LogType::Normal, "", "pm-runner: CreateEvent failed: %s\n",
            pm::SystemErrorText(static_cast<int>(::GetLastError())).c_str());
    return false;
  }
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    pm::Log(pm::LogType::Normal, "", "pm-runner: SetConsoleCtrlHandler failed: %s\n",
            pm::SystemErrorText(static_cast<int>(::GetLastError())).c_str());
    return false;
  }
  return true;
}

void NotifyEnded() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ended = true;
  }
  g_wake.notify_all();
}

void NotifyFinished() {
  if (g_finished != nullptr) ::SetEvent(g_finished);
}

Wake WaitForWake() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_wake.wait(lock, [] { return g_stop || g_ended; });
  if (g_stop) return Wake::kStop;
  g_ended = false;
  return Wake::kEnded;
}

struct StopSignalsBlocked::Saved {};

StopSignalsBlocked::StopSignalsBlocked() = default;
StopSignalsBlocked::~StopSignalsBlocked() = default;

}  // namespace pmrunner
