// The exported C interface of the loopback runtime. Every entry point accepts
// null handles and pointers and never lets an exception out.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ndi-loopback/receiver.h"
#include "ndi-loopback/registry.h"
#include "ndi-loopback/sender.h"
#include "pm/runtime/export.h"
#include "pm/runtime/log.h"
#include "ndi/ndi_abi.h"

#define NDILB_EXPORT extern "C" PM_EXPORT

namespace ndilb {
namespace {

// A finder lists the registry on demand; it has no thread of its own.
class Finder {
 public:
  // How often find_wait_for_sources looks at the registry.
  static constexpr int kPollMs = 50;

  // Re-reads the registry on each call and rebuilds sources_ from entries_, so the returned
  // array's name and URL pointers point into entries_ and stay valid only until the next Current
  // on this finder. It also stores the list in seen_, so a later Wait reports only changes made
  // after this call. An empty registry gives null and a count of 0.
  const ndi_source* Current(std::uint32_t* count) {
    entries_ = ListRegistry();
    seen_ = entries_;
    sources_.clear();
    for (const RegistryEntry& e : entries_) sources_.push_back(ndi_source{e.name.c_str(), e.url.c_str()});
    if (count != nullptr) *count = static_cast<std::uint32_t>(sources_.size());
    return sources_.empty() ? nullptr : sources_.data();
  }

  // Compares a fresh registry list with seen_ every kPollMs, or sooner when the deadline is
  // nearer. It returns true at the first difference and stores that list; otherwise it returns
  // false once timeout_ms has passed. Example: with a timeout of 120 it checks at about 0, 50, 100
  // and 120 ms, then returns false. A timeout of 0 still makes one comparison.
  bool Wait(std::uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::vector<RegistryEntry> now = ListRegistry();
      if (now != seen_) {
        seen_ = std::move(now);
        return true;
      }
      // The time left is measured after the registry read, so a slow read counts against the
      // deadline.
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(kPollMs)));
    }
  }

 private:
  std::vector<RegistryEntry> entries_;  // backs sources_ until the next Current
  // One ndi_source per entry of entries_, with pointers borrowed from that entry's strings;
  // Current rebuilds it whole.
  std::vector<ndi_source> sources_;
  // Wait compares the whole vector with a fresh list, so a change in order, name or URL each
  // counts as a change.
  std::vector<RegistryEntry> seen_;     // the list as last seen by either call
};

// Runs f and returns its result. Any exception is logged and turned into fallback, so no exception
// crosses the C boundary.
template <class R, class F>
R Guard(R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    pm::Log(pm::LogType::Normal, "", "ndi-loopback: %s", e.what());
  } catch (...) {
    pm::LogText("", "ndi-loopback: unknown exception\n");
  }
  return fallback;
}

// Lets a void callable go through Guard by returning a dummy 0, which is discarded.
template <class F>
void GuardVoid(F&& f) noexcept {
  Guard(0, [&] {
    f();
    return 0;
  });
}

// Turns an opaque handle back into the object that NDIlib_recv_create_v2 or NDIlib_send_create
// made; the handle must come from the matching create call.
Receiver* R(void* p) { return static_cast<Receiver*>(p); }
Sender* S(void* p) { return static_cast<Sender*>(p); }

// Shared body of the PTZ entry points: a null receiver gives false, and so does an exception
// thrown while sending. The XML is built by the caller before this null check.
bool Ptz(void* receiver, const std::string& xml) {
  if (receiver == nullptr) return false;
  return Guard(false, [&] { return R(receiver)->SendPtz(xml); });
}

}  // namespace
}  // namespace ndilb

using ndilb::Guard;
using ndilb::GuardVoid;
using ndilb::PtzInteger;
using ndilb::PtzNumber;
using ndilb::PtzXml;

// Initialization always reports success, teardown does nothing, and any CPU is reported as
// supported.
NDILB_EXPORT bool NDIlib_initialize(void) { return true; }
NDILB_EXPORT void NDIlib_destroy(void) {}
NDILB_EXPORT const char* NDIlib_version(void) { return "ndi-loopback 1.0"; }
NDILB_EXPORT bool NDIlib_is_supported_CPU(void) { return true; }

// The creation settings are ignored; every finder lists the whole registry.
NDILB_EXPORT void* NDIlib_find_create_v2(const ndi_find_create*) {
  return Guard<void*>(nullptr, [] { return static_cast<void*>(new ndilb::Finder()); });
}
// Deleting null does nothing, so a null finder is accepted here without a check.
NDILB_EXPORT void NDIlib_find_destroy(void* finder) {
  GuardVoid([&] { delete static_cast<ndilb::Finder*>(finder); });
}
NDILB_EXPORT const ndi_source* NDIlib_find_get_current_sources(void* finder, std::uint32_t* count) {
  // *count is zeroed first, so the caller reads 0 when the finder is null or when Current throws
  // before writing it.
  if (count != nullptr) *count = 0;
  if (finder == nullptr) return nullptr;
  return Guard<const ndi_source*>(nullptr, [&] { return static_cast<ndilb::Finder*>(finder)->Current(count); });
}
NDILB_EXPORT bool NDIlib_find_wait_for_sources(void* finder, std::uint32_t timeout_ms) {
  if (finder == nullptr) return false;
  return Guard(false, [&] { return static_cast<ndilb::Finder*>(finder)->Wait(timeout_ms); });
}

// The Receiver constructor starts its network thread. If construction throws, the caller gets null
// and no handle.
NDILB_EXPORT void* NDIlib_recv_create_v2(const ndi_recv_create* settings) {
  if (settings == nullptr) return nullptr;
  return Guard<void*>(nullptr, [&] { return static_cast<void*>(new ndilb::Receiver(*settings)); });
}
NDILB_EXPORT void NDIlib_recv_destroy(void* receiver) {
  GuardVoid([&] { delete ndilb::R(receiver); });
}
NDILB_EXPORT int NDIlib_recv_get_no_connections(void* receiver) {
  return receiver == nullptr ? 0 : ndilb::R(receiver)->Connections();
}
// A null receiver reports no frame rather than an error; an exception reports kNdiFrameError.
NDILB_EXPORT std::int32_t NDIlib_recv_capture_v2(void* receiver, ndi_video_frame_v2* video, ndi_audio_frame_v2* audio,
                                                 ndi_metadata_frame* metadata, std::uint32_t timeout_ms) {
  if (receiver == nullptr) return kNdiFrameNone;
  return Guard<std::int32_t>(kNdiFrameError,
                             [&] { return ndilb::R(receiver)->Capture(video, audio, metadata, timeout_ms); });
}
// The receiver finds the held frame by its data pointer, so the frame passed here must carry the
// data pointer that Capture filled in.
NDILB_EXPORT void NDIlib_recv_free_video_v2(void* receiver, const ndi_video_frame_v2* video) {
  if (receiver == nullptr || video == nullptr) return;
  GuardVoid([&] { ndilb::R(receiver)->FreeVideo(*video); });
}
NDILB_EXPORT void NDIlib_recv_free_audio_v2(void* receiver, const ndi_audio_frame_v2* audio) {
  if (receiver == nullptr || audio == nullptr) return;
  GuardVoid([&] { ndilb::R(receiver)->FreeAudio(*audio); });
}
NDILB_EXPORT void NDIlib_recv_free_metadata(void* receiver, const ndi_metadata_frame* metadata) {
  if (receiver == nullptr || metadata == nullptr) return;
  GuardVoid([&] { ndilb::R(receiver)->FreeMetadata(*metadata); });
}
NDILB_EXPORT bool NDIlib_recv_set_tally(void* receiver, const ndi_tally* tally) {
  if (receiver == nullptr || tally == nullptr) return false;
  return Guard(false, [&] { return ndilb::R(receiver)->SetTally(*tally); });
}
NDILB_EXPORT bool NDIlib_recv_send_metadata(void* receiver, const ndi_metadata_frame* metadata) {
  if (receiver == nullptr || metadata == nullptr) return false;
  return Guard(false, [&] { return ndilb::R(receiver)->SendMetadata(*metadata); });
}

// NDI_LOOPBACK_NO_VIDEO_ALLOCATOR=1 makes the runtime one without a video
// allocator, as the vendor's standard Windows library is: the call is taken
// and nothing more, and every picture arrives in the runtime's memory (a
// symbol cannot be hidden from a lookup by name, so the task finds it and
// takes its copy path for each such picture).
NDILB_EXPORT void NDIlib_recv_set_video_allocator(void* receiver, void* opaque,
                                                  bool (*alloc)(void*, ndi_video_frame_v2*),
                                                  bool (*free)(void*, const ndi_video_frame_v2*)) {
  // When the allocator is not hidden, the pair goes to the receiver. The receiver keeps it only if
  // both callbacks are non-null, and clears it otherwise.
  if (receiver == nullptr) return;
  const char* hidden = std::getenv("NDI_LOOPBACK_NO_VIDEO_ALLOCATOR");
  // Only the exact value "1" hides the allocator; "true" or "01" leave it in use.
  if (hidden != nullptr && std::strcmp(hidden, "1") == 0) return;
  GuardVoid([&] { ndilb::R(receiver)->SetVideoAllocator(opaque, alloc, free); });
}

NDILB_EXPORT bool NDIlib_recv_ptz_is_supported(void* receiver) {
  return receiver != nullptr && ndilb::R(receiver)->PtzSupported();
}
NDILB_EXPORT bool NDIlib_recv_ptz_recall_preset(void* receiver, int preset, float speed) {
  // Each PTZ call builds one ntk_ptz_ element with attributes in the order listed. Example:
  // recall_preset(3, 0.5) sends <ntk_ptz_recall_preset index="3" speed="0.500000"/>.
  return ndilb::Ptz(receiver, PtzXml("recall_preset", {PtzInteger("index", preset), PtzNumber("speed", speed)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_store_preset(void* receiver, int preset) {
  return ndilb::Ptz(receiver, PtzXml("store_preset", {PtzInteger("index", preset)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_pan_tilt(void* receiver, float pan, float tilt) {
  return ndilb::Ptz(receiver, PtzXml("pan_tilt", {PtzNumber("pan", pan), PtzNumber("tilt", tilt)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_pan_tilt_speed(void* receiver, float pan_speed, float tilt_speed) {
  return ndilb::Ptz(receiver,
                    PtzXml("pan_tilt_speed", {PtzNumber("pan_speed", pan_speed), PtzNumber("tilt_speed", tilt_speed)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_zoom(void* receiver, float zoom) {
  return ndilb::Ptz(receiver, PtzXml("zoom", {PtzNumber("zoom", zoom)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_focus(void* receiver, float focus) {
  // Manual focus sends mode="manual" ahead of the distance, because the list order is the
  // attribute order.
  return ndilb::Ptz(receiver, PtzXml("focus", {{"mode", "manual"}, PtzNumber("distance", focus)}));
}
// The vendor runtime calls the speed "distance" too.
NDILB_EXPORT bool NDIlib_recv_ptz_focus_speed(void* receiver, float focus_speed) {
  return ndilb::Ptz(receiver, PtzXml("focus_speed", {{"mode", "manual"}, PtzNumber("distance", focus_speed)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_auto_focus(void* receiver) {
  return ndilb::Ptz(receiver, PtzXml("focus", {{"mode", "auto"}}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_exposure_auto(void* receiver) {
  return ndilb::Ptz(receiver, PtzXml("exposure", {{"mode", "auto"}}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_exposure_manual(void* receiver, float level) {
  return ndilb::Ptz(receiver, PtzXml("exposure", {{"mode", "manual"}, PtzNumber("value", level)}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_white_balance_auto(void* receiver) {
  return ndilb::Ptz(receiver, PtzXml("white_balance", {{"mode", "auto"}}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_white_balance_indoor(void* receiver) {
  return ndilb::Ptz(receiver, PtzXml("white_balance", {{"mode", "indoor"}}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_white_balance_outdoor(void* receiver) {
  return ndilb::Ptz(receiver, PtzXml("white_balance", {{"mode", "outdoor"}}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_white_balance_oneshot(void* receiver) {
  return ndilb::Ptz(receiver, PtzXml("white_balance", {{"mode", "one_shot"}}));
}
NDILB_EXPORT bool NDIlib_recv_ptz_white_balance_manual(void* receiver, float red, float blue) {
  return ndilb::Ptz(receiver, PtzXml("white_balance", {{"mode", "manual"}, PtzNumber("red", red), PtzNumber("blue", blue)}));
}

// Turns planar float audio into interleaved audio: sample s of channel c goes to dst->data[s *
// channels + c]. Example: 2 channels of 3 samples come out as L0 R0 L1 R1 L2 R2. dst->data must
// hold channels × samples floats. With no channels or no samples, dst is left unchanged.
NDILB_EXPORT void NDIlib_util_audio_to_interleaved_32f_v2(const ndi_audio_frame_v2* src,
                                                          ndi_audio_frame_interleaved_32f* dst) {
  if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return;
  const int channels = src->no_channels;
  const int samples = src->no_samples;
  if (channels <= 0 || samples <= 0) return;
  // A stride of 0 or less means the channels lie back to back, samples × 4 bytes apart.
  const std::size_t stride = src->channel_stride_in_bytes > 0 ? static_cast<std::size_t>(src->channel_stride_in_bytes)
                                                              : static_cast<std::size_t>(samples) * sizeof(float);
  const auto* base = reinterpret_cast<const std::uint8_t*>(src->data);
  for (int c = 0; c < channels; ++c) {
    const auto* in = reinterpret_cast<const float*>(base + stride * static_cast<std::size_t>(c));
    float* out = dst->data + c;
    for (int s = 0; s < samples; ++s) out[static_cast<std::size_t>(s) * static_cast<std::size_t>(channels)] = in[s];
  }
  // The header fields of dst are written only after every sample has been copied.
  dst->sample_rate = src->sample_rate;
  dst->no_channels = channels;
  dst->no_samples = samples;
  dst->timecode = src->timecode;
}

NDILB_EXPORT void* NDIlib_send_create(const ndi_send_create* settings) {
  if (settings == nullptr) return nullptr;
  // Create hands back a unique_ptr; release gives ownership to the caller until
  // NDIlib_send_destroy deletes it. A null result from Create passes through as null.
  return Guard<void*>(nullptr, [&] { return static_cast<void*>(ndilb::Sender::Create(*settings).release()); });
}
NDILB_EXPORT void NDIlib_send_destroy(void* sender) {
  GuardVoid([&] { delete ndilb::S(sender); });
}
NDILB_EXPORT void NDIlib_send_send_video_v2(void* sender, const ndi_video_frame_v2* video) {
  if (sender == nullptr || video == nullptr) return;
  GuardVoid([&] { ndilb::S(sender)->SendVideo(*video); });
}
NDILB_EXPORT void NDIlib_send_send_audio_v2(void* sender, const ndi_audio_frame_v2* audio) {
  if (sender == nullptr || audio == nullptr) return;
  GuardVoid([&] { ndilb::S(sender)->SendAudio(*audio); });
}
NDILB_EXPORT void NDIlib_send_send_metadata(void* sender, const ndi_metadata_frame* metadata) {
  if (sender == nullptr || metadata == nullptr) return;
  GuardVoid([&] { ndilb::S(sender)->SendMetadata(*metadata); });
}
NDILB_EXPORT std::int32_t NDIlib_send_capture(void* sender, ndi_metadata_frame* metadata, std::uint32_t timeout_ms) {
  if (sender == nullptr) return kNdiFrameNone;
  // Same split as the receive side: a null sender gives no frame, and an exception gives
  // kNdiFrameError.
  return Guard<std::int32_t>(kNdiFrameError, [&] { return ndilb::S(sender)->Capture(metadata, timeout_ms); });
}
NDILB_EXPORT void NDIlib_send_free_metadata(void* sender, const ndi_metadata_frame* metadata) {
  if (sender == nullptr || metadata == nullptr) return;
  GuardVoid([&] { ndilb::S(sender)->FreeMetadata(*metadata); });
}
NDILB_EXPORT bool NDIlib_send_get_tally(void* sender, ndi_tally* tally, std::uint32_t timeout_ms) {
  if (sender == nullptr) return false;
  // The tally pointer is passed on as given, null included; only the sender handle is checked
  // here.
  return Guard(false, [&] { return ndilb::S(sender)->GetTally(tally, timeout_ms); });
}
NDILB_EXPORT int NDIlib_send_get_no_connections(void* sender, std::uint32_t timeout_ms) {
  if (sender == nullptr) return 0;
  // Reports 0 connections for a null sender or when the call throws.
  return Guard(0, [&] { return ndilb::S(sender)->GetConnections(timeout_ms); });
}
NDILB_EXPORT void NDIlib_send_add_connection_metadata(void* sender, const ndi_metadata_frame* metadata) {
  if (sender == nullptr || metadata == nullptr) return;
  GuardVoid([&] { ndilb::S(sender)->AddConnectionMetadata(*metadata); });
}
NDILB_EXPORT void NDIlib_send_clear_connection_metadata(void* sender) {
  if (sender == nullptr) return;
  GuardVoid([&] { ndilb::S(sender)->ClearConnectionMetadata(); });
}
