/*
 * POSIX versions of the process-level services: program exports through the global symbol search,
 * stderr writes, errno text, the process id, liveness and CPU time read through ReadProcStat, the
 * host name, and argv as given.
 */
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pm/runtime/proc_stat.h"
#include "pm/runtime/syscall.h"
#include "pm/runtime/system.h"

namespace pm {

void* FindProgramExport(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

void WriteDefaultLogLine(const char* line) { WriteToStderr(line); }

void WriteToStderr(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t n = RetryEintr([&] { return ::write(STDERR_FILENO, text, length); });
    // Zero, or an error other than EINTR such as a closed stderr, ends the write and drops the
    // rest.
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

std::string SystemErrorText(int code) { return ErrnoText(code); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // Only ESRCH proves the process is absent; EPERM means it exists but belongs to another user.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A killed child that its parent has not reaped yet still answers kill().
  ProcStat stat;
  // When the stat record cannot be read, the kill answer stands and the process counts as alive.
  return !(ReadProcStat(pid, &stat) && (stat.state == 'Z' || stat.state == 'X'));
}

double ProcessCpuSeconds(int pid) {
  ProcStat stat;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!ReadProcStat(pid, &stat) || ticks <= 0) return 0;
  // Ticks divided by ticks per second: 250 ticks at 100 per second give 2.5 seconds.
  return static_cast<double>(stat.userTicks + stat.systemTicks) / static_cast<double>(ticks);
}

std::string HostName() {
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so even a truncated name stays
  // terminated.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace pm
