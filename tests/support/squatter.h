#pragma once
// Segment names made first by someone else, as a squatter watching /dev/shm
// would: each created exclusively, open to all (mode 0666 whatever the umask)
// and of `bytes` bytes, by this process or by a child that has become another
// user (kOtherUser; that needs root). POSIX only.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pmtest {

constexpr uid_t kOtherUser = 65534;

// True when every name (with its leading '/') was made.
inline bool SquatSegments(const std::vector<std::string>& names, off_t bytes, bool asOtherUser) {
  const auto squat = [&] {
    for (const std::string& name : names) {
      const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
      const bool made = fd >= 0 && ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, bytes) == 0;
      if (fd >= 0) ::close(fd);
      if (!made) return false;
    }
    return true;
  };
  if (!asOtherUser) return squat();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::setuid(kOtherUser) == 0 && squat() ? 0 : 1);
  int status = -1;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
}

}  // namespace pmtest
