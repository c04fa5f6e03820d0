#include <rpc.h>

#include <cstring>

#include "pm/runtime/ids.h"
#include "pm/runtime/log.h"

namespace pm {
namespace {
// UuidCreate's status when the UUID is unique only on this computer: good
// enough for names that never leave it.
constexpr RPC_STATUS kUuidLocalOnly = RPC_S_UUID_LOCAL_ONLY;

// A fresh UUID; false (logged) when the system made none, whose bytes are
// then whatever lay there.
bool Create(UUID* uuid) {
  const RPC_STATUS created = ::UuidCreate(uuid);
  if (created == RPC_S_OK || created == kUuidLocalOnly) return true;
  Log(LogType::Normal, "", "pm::NewUuid: UuidCreate failed with status %ld\n", static_cast<long>(created));
  return false;
}
}  // namespace

std::string NewUuidString() {
  UUID uuid;
  if (!Create(&uuid)) return {};
  RPC_CSTR text = nullptr;
  if (::UuidToStringA(&uuid, &text) != RPC_S_OK || text == nullptr) {
    LogText("", "pm::SharedMemory : Failed to allocate UUID.\n");
    return {};
  }
  std::string copy(reinterpret_cast<const char*>(text));
  ::RpcStringFreeA(&text);
  return copy;
}

std::string NewShortId() {
  UUID uuid;
  if (!Create(&uuid)) return {};
  std::uint8_t bytes[16];
  static_assert(sizeof uuid == sizeof bytes);
  std::memcpy(bytes, &uuid, sizeof bytes);  // the fields as they lie in memory
  return EncodeShortId(bytes);
}

}  // namespace pm
