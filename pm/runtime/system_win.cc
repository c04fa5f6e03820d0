/*
 * Windows versions of the process-level services, each a thin wrapper over one or two system calls
 * whose failure maps to a fixed fallback: null, no output, "Windows error", 0, false or
 * "localhost". The command line is split with the system's own rules, and each wide argument is
 * converted to UTF-8. ProgramArguments falls back to argv when that split yields nothing.
 */
#include <windows.h>
// windows.h before shellapi.h
#include <shellapi.h>

#include <cstring>

#include "pm/runtime/log.h"
#include "pm/runtime/system.h"

namespace pm {

void* FindProgramExport(const char* name) {
  HMODULE program = ::GetModuleHandleW(nullptr);
  if (program == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(program, name));
}

void WriteDefaultLogLine(const char* line) { ::OutputDebugStringA(line); }

void WriteToStderr(const char* text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  std::size_t length = std::strlen(text);
  while (length > 0) {
    // WriteFile takes a DWORD count, so long text goes out in 1 GiB pieces; a failed or empty
    // write drops the rest.
    const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!::WriteFile(err, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

std::string SystemErrorText(int code) {
  char text[512] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  // A failed FormatMessageA returns 0, which leaves the message empty and brings in the fallback
  // text. System texts end in a line break, which is trimmed below, so "Text.\r\n" for code 5
  // becomes "Text. (5)".
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return (message.empty() ? std::string("Windows error") : message) + " (" + std::to_string(code) + ")";
}

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Any other failure, such as an id that names no process, counts as ended.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to look at
  // An ended process can still be opened for a while: its exit code says.
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

double ProcessCpuSeconds(int pid) {
  if (pid <= 0) return 0;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return 0;
  FILETIME created{}, ended{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(process, &created, &ended, &kernel, &user);
  ::CloseHandle(process);
  if (!ok) return 0;
  auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  // Both FILETIMEs count 100 ns units: kernel 5,000,000 plus user 15,000,000 give 2.0 seconds.
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

std::string HostName() {
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof host;
  if (!::GetComputerNameA(host, &size) || host[0] == '\0') return "localhost";
  return host;
}

std::vector<std::string> SplitCommandLine(const wchar_t* line) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(line, &count);
  if (wide == nullptr) {
    Log(LogType::Normal, "", "CommandLineToArgvW failed: %s\n",
        SystemErrorText(static_cast<int>(::GetLastError())).c_str());
    return {};
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    std::string& text = arguments.emplace_back();
    // With a length of -1 the count includes the terminating zero, so n is 1 for an empty argument
    // and 0 when conversion fails. Either case keeps an empty string in its slot, so positions
    // still match the command line.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
      text.resize(static_cast<std::size_t>(n));
      ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
      // Drops the converted terminating zero: "ab" gives n = 3, and two bytes are kept.
      text.resize(static_cast<std::size_t>(n - 1));
    }
  }
  ::LocalFree(wide);
  return arguments;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments = SplitCommandLine(::GetCommandLineW());
  if (arguments.empty()) return {argv, argv + argc};
  return arguments;
}

}  // namespace pm
