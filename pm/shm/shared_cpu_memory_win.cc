/*
 * Windows CPU segments: Create or Open obtains a named mapping handle, MapFile maps the whole size
 * from offset 0, and Unmap releases the view, then the handle, and zeroes the descriptor's size.
 * Every failure path logs once and goes through Unmap, so a failed call leaves no handle, no view
 * and size 0.
 */
#include "pm/shm/shared_cpu_memory_win.h"

#include <windows.h>

#include <cstdint>

#include "pm/runtime/ids.h"
#include "pm/runtime/log.h"
#include "pm/shm/segment_log.h"

namespace pm {

std::shared_ptr<SharedCpuMemory> NewCpuSegment() { return SharedCpuMemoryWin::New(); }

SharedCpuMemoryWin::~SharedCpuMemoryWin() {
  Unmap();
  name_.clear();
}

bool SharedCpuMemoryWin::Create(const std::optional<std::string>& name, std::uint64_t size) {
  Unmap();
  descriptor.size = size;
  name_ = name ? *name : NewUuidString() + kPrivateSegmentSuffix;
  nameTaken = false;
  // A 6 GiB size (0x180000000) passes high 1 and low 0x80000000.
  mapping_ = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                  static_cast<DWORD>(size & 0xFFFFFFFFu), name_.c_str());
  // Read at once: the system reports an existing name through the last error even when it returns
  // a handle.
  const DWORD error = ::GetLastError();
  // A mapping of this name that exists already (someone else's, made first)
  // is handed back with error 183: it is never used.
  if (mapping_ != nullptr && error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mapping_);
    mapping_ = nullptr;
    nameTaken = true;
  }
  if (mapping_ == nullptr) {
    Log(LogType::Normal, "", segment_log::kCreateFailed, name_.c_str(), static_cast<int>(error));
    Unmap();
    return false;
  }
  return MapFile();
}

bool SharedCpuMemoryWin::Open(const std::string& name, std::uint64_t size) {
  Unmap();
  name_ = name;
  descriptor.size = size;
  mapping_ = ::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name_.c_str());
  if (mapping_ == nullptr) {
    Log(LogType::Normal, "", segment_log::kOpenFailed, name_.c_str(), static_cast<int>(::GetLastError()));
    Unmap();
    return false;
  }
  return MapFile();
}

bool SharedCpuMemoryWin::MapFile() {
  const std::uint64_t size = descriptor.size;
  // A size that SIZE_T cannot hold, possible in 32-bit builds, fails like a refused map.
  void* view = size > SIZE_MAX ? nullptr : ::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) {
    Log(LogType::Normal, "", segment_log::kMapFailed, static_cast<int>(::GetLastError()));
    Unmap();
    return false;
  }
  view_ = static_cast<std::uint8_t*>(view);
  return true;
}

void SharedCpuMemoryWin::Unmap() {
  if (view_ != nullptr) {
    ::UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  if (mapping_ != nullptr) {
    ::CloseHandle(mapping_);
    mapping_ = nullptr;
  }
  descriptor.size = 0;
}

}  // namespace pm
