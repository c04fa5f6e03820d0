/*
 * A file is first written under a hidden temporary name beside its target, then renamed over it.
 */
#include <filesystem>
#include <system_error>

#include "pm-host/files.h"
#include "pm/runtime/ids.h"
#include "pm/runtime/log.h"
#include "pm/runtime/system.h"

namespace pmhost {

std::string TemporaryNameFor(const std::string& path) {
  const std::filesystem::path p(path);
  // For /out/run.json in process 42 this gives /out/.run.json.42-ID.part, where ID is a fresh
  // short id.
  const std::string name = "." + p.filename().string() + "." + std::to_string(pm::CurrentProcessId()) + "-" +
                           pm::NewShortId() + ".part";
  return (p.parent_path() / name).string();
}

bool PutInPlace(const std::string& temporary, const std::string& path) {
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (!error) return true;
  pm::Log(pm::LogType::Normal, "", "pm-host: cannot put '%s' in place: %s\n", path.c_str(), error.message().c_str());
  // The removal reuses error, so its own failure goes unreported.
  std::filesystem::remove(temporary, error);
  return false;
}

}  // namespace pmhost
