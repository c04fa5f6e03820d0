// POSIX named shared memory: the host's side of SharedCpuMemoryPosix.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "pm-host/segments.h"
#include "pm/runtime/log.h"
#include "pm/runtime/syscall.h"

namespace pmhost {

std::string SegmentSystemName(const std::string& name) { return "/" + name; }

void SegmentMapping::Reset() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

SegmentMapping SegmentMapping::Open(const std::string& name, std::uint64_t size) {
  SegmentMapping mapping;
  if (size == 0) {
    pm::Log(pm::LogType::Normal, "", "SegmentMapping::Open: '%s' with size 0\n", name.c_str());
    return mapping;
  }
  // O_NONBLOCK: a FIFO put in place of a segment must not hold up the open
  // (it is refused below as not a shared-memory object).
  const int fd = pm::RetryEintr([&] { return ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0); });
  if (fd < 0) {
    pm::Log(pm::LogType::Normal, "", "SegmentMapping::Open: cannot open '%s': %s\n", name.c_str(),
            pm::ErrnoText(errno).c_str());
    return mapping;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    pm::Log(pm::LogType::Normal, "", "SegmentMapping::Open: cannot stat '%s': %s\n", name.c_str(),
            pm::ErrnoText(errno).c_str());
    ::close(fd);
    return mapping;
  }
  // Only the runner's own segments are read: the runner runs as this user
  // (the host starts it), and makes every segment new, owner-only, of exactly
  // the size its records give. An object of another user (one who made the
  // name first), of another kind or of another size is refused; reading past
  // the end of a smaller one would raise SIGBUS.
  const char* refusal = nullptr;
  if (!S_ISREG(info.st_mode)) {
    refusal = "is not a shared-memory object";
  } else if (info.st_uid != ::geteuid()) {
    refusal = "belongs to another user";
  } else if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != size) {
    refusal = "has another size";
  }
  if (refusal != nullptr) {
    pm::Log(pm::LogType::Normal, "", "SegmentMapping::Open: '%s' %s (owner %u, %lld bytes, the record says %llu)\n",
            name.c_str(), refusal, static_cast<unsigned>(info.st_uid), static_cast<long long>(info.st_size),
            static_cast<unsigned long long>(size));
    ::close(fd);
    return mapping;
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (data == MAP_FAILED) {
    pm::Log(pm::LogType::Normal, "", "SegmentMapping::Open: cannot map '%s': %s\n", name.c_str(),
            pm::ErrnoText(err).c_str());
    return mapping;
  }
  mapping.data_ = static_cast<const std::uint8_t*>(data);
  mapping.size_ = size;
  return mapping;
}

namespace {

// Reads through a mapping that its writer may truncate at any time. The
// checks in Open hold only at that moment: a segment cut short later (by the
// runner, or by whoever got hold of it) turns every read past its new end into
// SIGBUS, which would end the host. So mapped bytes are only ever read by one
// memcpy under a guard: a SIGBUS on this thread while the guard is set jumps
// back out of the copy, which then fails. Checking the size right before the
// copy would leave a window in which the fault still kills us; the guard has
// none. Nothing but memcpy runs under the guard (no lock, no allocation), so
// jumping out of it leaves nothing half done. A SIGBUS anywhere else goes to
// the disposition that was there before.
thread_local sigjmp_buf* tCopyGuard = nullptr;
struct sigaction gPreviousBusAction {};

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = tCopyGuard) {
    tCopyGuard = nullptr;
    ::siglongjmp(*guard, 1);
  }
  if ((gPreviousBusAction.sa_flags & SA_SIGINFO) != 0 && gPreviousBusAction.sa_sigaction != nullptr) {
    gPreviousBusAction.sa_sigaction(signal, info, context);
  } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
    gPreviousBusAction.sa_handler(signal);
  } else {
    // Back to the default: the faulting access runs again and ends the
    // process as it would have without us.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void InstallBusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPreviousBusAction);
  });
}

}  // namespace

bool SegmentMapping::CopyOut(std::uint64_t offset, std::uint64_t bytes, std::uint8_t* out) const {
  if (data_ == nullptr || offset > size_ || bytes > size_ - offset) return false;
  InstallBusGuard();
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) return false;  // the segment shrank under the copy
  tCopyGuard = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(out, data_ + offset, static_cast<std::size_t>(bytes));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tCopyGuard = nullptr;
  return true;
}

namespace {

// The names in `directory` that are memoryBase followed by digits.
std::vector<std::string> SegmentNames(const std::string& memoryBase, const std::string& directory) {
  std::vector<std::string> names;
  if (!ValidMemoryBase(memoryBase)) return names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= memoryBase.size() || name.compare(0, memoryBase.size(), memoryBase) != 0) continue;
    bool digits = true;
    for (std::size_t i = memoryBase.size(); i < name.size(); ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
    if (digits) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

int CountSegments(const std::string& memoryBase, const std::string& directory) {
  return static_cast<int>(SegmentNames(memoryBase, directory).size());
}

int RemoveSegments(const std::string& memoryBase, const std::string& directory) {
  int removed = 0;
  for (const std::string& name : SegmentNames(memoryBase, directory)) {
    if (::shm_unlink(("/" + name).c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      pm::Log(pm::LogType::Normal, "", "RemoveSegments: cannot remove '%s': %s\n", name.c_str(),
              pm::ErrnoText(errno).c_str());
    }
  }
  return removed;
}

}  // namespace pmhost
