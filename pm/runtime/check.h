#pragma once
// PM_DCHECK(condition): an assumption the code rests on (a token found in its
// map, a segment large enough for its picture, a state the loop cannot be
// in). In the sanitizer and fuzz builds (PM_DEBUG_CHECKS) a false condition
// logs one line naming it and its place and aborts, so that the suites stop
// at the broken assumption instead of at its consequences. Elsewhere it
// compiles to nothing and its condition is not evaluated; the code around it
// must still behave safely when the assumption fails.

namespace pm {

[[noreturn]] void DebugCheckFailed(const char* condition, const char* file, int line);

}  // namespace pm

#if defined(PM_DEBUG_CHECKS)
#define PM_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::pm::DebugCheckFailed(#condition, __FILE__, __LINE__))
#else
#define PM_DCHECK(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
