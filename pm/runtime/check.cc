/*
 * Logs the failed PM_DCHECK condition with its file and line, then aborts the process.
 */
#include "pm/runtime/check.h"

#include <cstdlib>

#include "pm/runtime/log.h"

namespace pm {

void DebugCheckFailed(const char* condition, const char* file, int line) {
  Log(LogType::Normal, "", "check failed: %s at %s:%d\n", condition, file, line);
  std::abort();
}

}  // namespace pm
