/*
 * Carries a source's and a discovery's calls to the host: each notification method builds a JSON
 * payload, and Notify stamps the source id on it and sends it on the dispatcher without waiting
 * for a reply. Buffer requests draw shared-memory segments from the producer's pool. A free
 * segment is reused first, and a new one is made only while the creation counter is under its
 * limit. The segment is wrapped in a SourceVideoBuffer or SourceAudioBuffer whose release lambda
 * holds the producer weakly. Sending hands the segment's hold to the producer's queue record; a
 * buffer never sent, or whose send is refused, gives its hold back when destroyed.
 */
#include "pm/task/callbacks.h"

#include <utility>

#include "pm/ipc/dispatcher.h"
#include "pm/protocol/words.h"
#include "pm/runtime/check.h"
#include "pm/runtime/ids.h"
#include "pm/runtime/json.h"
#include "pm/runtime/log.h"
#include "pm/shm/queue_record.h"
#include "pm/shm/shared_memory.h"
#include "pm/queue/shared_memory_queue.h"

namespace pm {
namespace {

using Json = nlohmann::json;
using namespace protocol;
using ReleaseSegment = std::function<void(const std::shared_ptr<SharedMemory>&)>;

// A video buffer over one segment of the source's queue. Unsent, it gives its
// segment's hold back when destroyed; sent, the hold travels with the record.
// A pinned one (TakeVideoBuffer) has a second hold, given back when it is
// destroyed, sent or not: its memory may be written until then.
class SourceVideoBuffer final : public VideoBuffer {
 public:
  SourceVideoBuffer(ReleaseSegment release, const VideoFormat& format, std::shared_ptr<SharedMemory> segment)
      : releaseSegment(std::move(release)), format(format), segment(std::move(segment)) {}
  // The two checks are independent. A pinned buffer never sent gives back two holds here, while a
  // sent pinned one gives back only the pin, since the record carries the other. A null
  // releaseSegment gives back nothing.
  ~SourceVideoBuffer() override {
    if (!sent && releaseSegment) releaseSegment(segment);
    if (pinned && releaseSegment) releaseSegment(segment);
  }

  // Locks the segment for its base pointer and stride and lays the planes out over that memory;
  // this method does not unlock, which is left to the caller through UnmapData.
  VideoPlanes Planes() override {
    const auto [data, stride] = segment->Lock();
    return LayoutPlanes(format, data, stride);
  }
  std::pair<std::uint8_t*, std::int32_t> MapData() override { return segment->Lock(); }
  void UnmapData() override { segment->Unlock(); }
  VideoFormat Format() const override { return format; }

  ReleaseSegment releaseSegment;
  const VideoFormat format;
  const std::shared_ptr<SharedMemory> segment;
  // Set by SendVideoBuffer before the send and cleared again if the producer refuses the record;
  // it decides whether the destructor returns the segment's hold.
  bool sent = false;
  // Set only by TakeVideoBuffer, which adds the extra hold that this flag makes the destructor
  // return.
  bool pinned = false;
};

class SourceAudioBuffer final : public AudioBuffer {
 public:
  SourceAudioBuffer(ReleaseSegment release, const AudioFormat& format, std::shared_ptr<SharedMemory> segment,
                    std::int32_t sampleCount)
      : releaseSegment(std::move(release)), format(format), segment(std::move(segment)), sampleCount(sampleCount) {}
  ~SourceAudioBuffer() override {
    if (!sent && releaseSegment) releaseSegment(segment);
  }

  AudioFormat Format() const override { return format; }
  std::int32_t SampleCount() const override { return sampleCount; }
  // Uses the same signed channel byte as RequestAudioBuffer's size check, so it matches the size
  // the segment was chosen for; e.g. 2 channels, 480 samples and 4 bytes per sample give 3840.
  std::int64_t ByteSize() const override {
    return std::int64_t{static_cast<std::int8_t>(format.channels)} * sampleCount * BytesPerSample(format.code);
  }
  // The fill callback runs while the segment is locked and gets the base and ByteSize(). A null
  // base or an empty callback skips it, and the segment is unlocked in every case.
  void Fill(std::function<void(void*, std::int64_t)> fill) override {
    const auto mapped = segment->Lock();
    if (mapped.first != nullptr && fill) fill(mapped.first, ByteSize());
    segment->Unlock();
  }

  ReleaseSegment releaseSegment;
  const AudioFormat format;
  const std::shared_ptr<SharedMemory> segment;
  const std::int32_t sampleCount;
  bool sent = false;
};

}  // namespace

// The producer is made here, but its queue is started only by OpenBufferQueue.
SourceCallbacks::SourceCallbacks(std::shared_ptr<RpcDispatcher> dispatcher, std::string sourceId,
                                 std::shared_ptr<Clock> clock)
    : producer_(std::make_shared<SharedMemoryQueueProducer>()),
      dispatcher_(std::move(dispatcher)),
      sourceId_(std::move(sourceId)),
      clock_(std::move(clock)) {}

SourceCallbacks::~SourceCallbacks() = default;

// Every notification passes through here. The source id is written under the unique-id key,
// replacing any value the payload had there. The request has no completion callback, so its result
// is never seen, and without a dispatcher the notification is dropped.
void SourceCallbacks::Notify(const char* command, Json payload) {
  payload[key::kUniqueId] = sourceId_;
  if (dispatcher_) dispatcher_->RpcRequest(command, payload, kNotificationTimeoutMs, {});
}

void SourceCallbacks::UpdateMaximumLatencySeconds(double seconds) {
  Notify(notification::kUpdateMaximumLatencySeconds, {{key::kMaximumLatencySeconds, seconds}});
}

void SourceCallbacks::SetFixedLatencySeconds(double seconds) {
  Notify(notification::kSetFixedLatencySeconds, {{key::kFixedLatencySeconds, seconds}});
}

void SourceCallbacks::UpdateConfiguration(const std::string& configJson) {
  // The configuration text is parsed, so the host gets a JSON value rather than a string; the
  // second argument names this call site to the parser.
  Notify(notification::kUpdateConfiguration, {{key::kConfig, pmjson::Parse(configJson, "UpdateConfiguration")}});
}

void SourceCallbacks::UpdateGui(std::string guiJson, std::vector<std::string> widgets) {
  Json payload = Json::object();
  payload[key::kGui] = pmjson::Parse(guiJson, "UpdateGui");
  payload[key::kWidgets] = Json::array();
  // Widgets are moved into the array one by one, keeping their order.
  for (auto& widget : widgets) payload[key::kWidgets].push_back(std::move(widget));
  Notify(notification::kUpdateGui, std::move(payload));
}

void SourceCallbacks::UpdateProduction(std::uint32_t produces) {
  Notify(notification::kUpdateProduction, {{key::kProduces, produces}});
}

void SourceCallbacks::TimestampReset() {
  // The clock is reset before the host is told, so any time read after the notice is sent already
  // follows the reset.
  clock_.Reset();
  Notify(notification::kTimestampReset, Json::object());
}

void SourceCallbacks::UpdateBuildOutDuration(std::int64_t ticks) {
  Notify(notification::kUpdateBuildOutDuration, {{key::kDuration, ticks}});
}

void SourceCallbacks::UpdatePtzCommandSuite(const std::string& suite, const std::string& model) {
  Notify(notification::kUpdatePtzCommandSuite, {{key::kSuite, suite}, {key::kModel, model}});
}

void SourceCallbacks::UpdateConnectionState(std::int32_t state) {
  Notify(notification::kUpdateConnectionState, {{key::kState, state}});
}

void SourceCallbacks::TriggerShutdown() { Notify(notification::kTriggerShutdown, Json::object()); }

void SourceCallbacks::OpenBufferQueue(std::shared_ptr<RpcDispatcher> dispatcher, const std::string& sourceId) {
  // Zeroing the counters and clearing both at-limit flags gives the new queue its full limits, and
  // its first dry pool is logged again; each call makes a new short id.
  videoBufferCount_ = 0;
  audioBufferCount_ = 0;
  videoAtLimit_ = false;
  audioAtLimit_ = false;
  producer_->StartQueue(std::move(dispatcher), sourceId, NewShortId(), {});
}

std::shared_ptr<VideoBuffer> SourceCallbacks::RequestVideoBuffer(const VideoFormat& format,
                                                                 std::uint32_t minimumStride) {
  // getSegment(true) only reuses a free segment, and getSegment(false) makes a new one.
  // Uncompressed formats go to the producer's video allocator with the stride floor. JPEG needs a
  // byte size and is served with a CPU segment sized by it.
  const auto getSegment = [&](bool reuseOnly) -> std::shared_ptr<SharedMemory> {
    if (format.code != kCodeJpeg) return producer_->AllocateVideoBuffer(format, minimumStride, reuseOnly);
    if (format.byteSize == 0) {
      LogText("", "Compressed buffer must have bytesize\n");
      return nullptr;
    }
    std::shared_ptr<SharedMemory> segment;
    if (reuseOnly) {
      segment = producer_->FindFreeBuffer(format.byteSize);
    } else {
      // Making a new compressed segment first deletes the smallest free one.
      producer_->DeleteSmallestFreeBuffer();
      segment = producer_->AllocateCpuBuffer(format.byteSize);
    }
    // A compressed picture is treated as one byte row, so its stride is set to 1.
    if (segment) segment->descriptor.stride = 1;
    return segment;
  };

  std::shared_ptr<SharedMemory> segment = getSegment(true);
  // A JPEG request without a byte size has already logged and would fail the same way when making
  // a segment, so it returns before taking a place under the limit.
  if (!segment && format.code == kCodeJpeg && format.byteSize == 0) return nullptr;
  // Only when reuse fails does a new segment count against the video limit.
  if (!segment) segment = NewVideoSegment([&] { return getSegment(false); });
  if (!segment) return nullptr;
  return VideoBufferOver(format, std::move(segment));
}

std::shared_ptr<VideoBuffer> SourceCallbacks::TakeVideoBuffer(const VideoFormat& format, std::uint64_t extraBytes) {
  // Compressed formats are refused here, since making a compressed segment deletes a free one.
  if (format.code == kCodeJpeg) return nullptr;
  // A stride floor of 0 leaves the stride to the allocator; extraBytes asks for room after the
  // picture.
  std::shared_ptr<SharedMemory> segment = producer_->AllocateVideoBuffer(format, 0, true, extraBytes);
  if (!segment) {
    segment = NewVideoSegment([&] { return producer_->AllocateVideoBuffer(format, 0, false, extraBytes); });
  }
  if (!segment) return nullptr;
  // Only CPU segments are handed out here; any other kind goes back to the pool and null is
  // returned.
  if (segment->descriptor.type != kCpuMemoryType) {
    producer_->ReturnBuffer(segment);
    return nullptr;
  }
  // The second hold: whoever fills the memory (an NDI runtime) may still
  // hold it after the picture was sent and its token came back, so the
  // segment is not handed out again until the buffer goes.
  segment->inUse += 1;
  std::shared_ptr<VideoBuffer> buffer = VideoBufferOver(format, std::move(segment));
  // The cast holds because VideoBufferOver always makes a SourceVideoBuffer; the flag makes its
  // destructor return the hold added above.
  static_cast<SourceVideoBuffer*>(buffer.get())->pinned = true;
  return buffer;
}

std::shared_ptr<SharedMemory> SourceCallbacks::NewVideoSegment(
    const std::function<std::shared_ptr<SharedMemory>()>& make) {
  // A place under the limit is taken before the segment is made, so that two
  // threads cannot both pass the limit.
  std::int32_t count = videoBufferCount_.load();
  // compare_exchange_weak reloads count on failure, spurious ones included, and the loop retries
  // while count is under the limit. It ends either having added one or with count at or past the
  // limit. E.g. with limit 240 and two threads both reading 239, one swap succeeds and the other
  // reloads 240 and stops.
  while (count < maxVideoBuffers_.load() && !videoBufferCount_.compare_exchange_weak(count, count + 1)) {
  }
  if (count >= maxVideoBuffers_.load()) {
    // exchange returns the previous flag, so only the first refusal since the last grant logs.
    if (!videoAtLimit_.exchange(true)) {  // once per onset, as for audio
      Log(LogType::Normal, "", "SourceCallbacks: '%s': all %d video segments in use\n", sourceId_.c_str(),
          maxVideoBuffers_.load());
    }
    return nullptr;
  }
  std::shared_ptr<SharedMemory> segment = make();
  // A failed make gives back the place reserved above, so the count covers only segments that were
  // made.
  if (!segment) videoBufferCount_ -= 1;
  return segment;
}

std::shared_ptr<VideoBuffer> SourceCallbacks::VideoBufferOver(const VideoFormat& format,
                                                              std::shared_ptr<SharedMemory> segment) {
  // The pool hands out only segments that hold the picture at their stride.
  PM_DCHECK(segment->descriptor.type != kCpuMemoryType ||
            segment->Size() >= static_cast<std::uint64_t>(
                                   FrameSize(format, static_cast<std::int32_t>(segment->descriptor.stride))));
  // Any granted video buffer, reused or new, clears the flag, so the next dry spell logs again.
  videoAtLimit_ = false;
  // The release lambda keeps only a weak reference: a buffer outliving the producer then returns
  // nothing rather than keeping the producer alive.
  std::weak_ptr<SharedMemoryQueueProducer> producer = producer_;
  auto release = [producer](const std::shared_ptr<SharedMemory>& s) {
    if (auto p = producer.lock()) p->ReturnBuffer(s);
  };
  return std::make_shared<SourceVideoBuffer>(std::move(release), format, std::move(segment));
}

std::shared_ptr<AudioBuffer> SourceCallbacks::RequestAudioBuffer(const AudioFormat& format,
                                                                 std::int32_t sampleCount) {
  // The channel byte is signed where sizes are computed: 128 to 255 channels
  // give a negative size, which is refused like 0. The product is formed in
  // 64 bits, so it cannot overflow, and a size beyond one segment is refused.
  const std::int64_t size =
      std::int64_t{static_cast<std::int8_t>(format.channels)} * BytesPerSample(format.code) * sampleCount;
  if (size <= 0 || size > kMaxSegmentBytes) return nullptr;

  std::shared_ptr<SharedMemory> segment = producer_->FindFreeBuffer(static_cast<std::uint64_t>(size));
  // Reuse comes first. A new segment is made only under the audio limit and counted only if made.
  // A miss at the limit falls to the else branch, which logs once until a grant clears the flag.
  if (!segment && audioBufferCount_ < maxAudioBuffers_) {
    segment = producer_->AllocateCpuBuffer(static_cast<std::uint64_t>(size));
    if (segment) ++audioBufferCount_;
  } else if (!segment && !audioAtLimit_) {
    // Once per onset: the host holds every segment (it stopped returning
    // tokens); the source's own log tells each refused frame.
    audioAtLimit_ = true;
    Log(LogType::Normal, "", "SourceCallbacks: '%s': all %d audio segments in use\n", sourceId_.c_str(),
        maxAudioBuffers_);
  }
  if (!segment) return nullptr;
  audioAtLimit_ = false;
  std::weak_ptr<SharedMemoryQueueProducer> producer = producer_;
  auto release = [producer](const std::shared_ptr<SharedMemory>& s) {
    if (auto p = producer.lock()) p->ReturnBuffer(s);
  };
  return std::make_shared<SourceAudioBuffer>(std::move(release), format, std::move(segment), sampleCount);
}

void SourceCallbacks::SendVideoBuffer(std::int64_t mediaTime, std::shared_ptr<VideoBuffer> buffer) {
  auto* video = dynamic_cast<SourceVideoBuffer*>(buffer.get());
  // Buffers of any other type are ignored without sending.
  if (video == nullptr) return;
  // An outstanding lock is only logged; the send goes ahead.
  if (video->segment->IsLocked()) LogText("", "Source has outstanding mapping while sending buffer\n");
  VideoPayload payload;
  payload.mediaTime = mediaTime;
  payload.format = video->format;
  // Set before the send and undone on refusal, so the destructor returns the hold exactly when the
  // record did not take it.
  video->sent = true;
  // A refused record keeps its hold with the buffer, which gives it back.
  if (!producer_->SendBuffer(video->segment, payload)) video->sent = false;
}

void SourceCallbacks::SendAudioBuffer(std::int64_t mediaTime, std::shared_ptr<AudioBuffer> buffer) {
  auto* audio = dynamic_cast<SourceAudioBuffer*>(buffer.get());
  if (audio == nullptr) return;
  AudioPayload payload;
  payload.mediaTime = mediaTime;
  payload.code = audio->format.code;
  payload.samples = audio->sampleCount;
  payload.sampleRate = audio->format.sampleRate;
  payload.channels = audio->format.channels;
  // The clock advances by the sample count before the send, whether or not the producer accepts
  // the record.
  clock_.AudioSent(audio->sampleCount);
  audio->sent = true;
  if (!producer_->SendBuffer(audio->segment, payload)) audio->sent = false;
}

DiscoveryCallbacks::DiscoveryCallbacks(std::shared_ptr<RpcDispatcher> dispatcher)
    : dispatcher_(std::move(dispatcher)) {}

void DiscoveryCallbacks::SourceAvailable(const SourceInfo& info) {
  Json payload = {
      {key::kUniqueId, info.uniqueId},
      {key::kName, info.name},
      {key::kCategories, info.categories},
      {key::kAnalyticsSubType, info.analyticsSubType},
      {key::kAnalyticsTertiaryType, info.analyticsTertiaryType},
      {key::kProduces, info.produces},
      {key::kConfig, pmjson::Parse(info.config, "SourceAvailable")},
      {key::kMaximumLatencySeconds, info.maximumLatencySeconds},
  };
  // The url key is added only when the discovery knows one, so the host sees it absent rather than
  // empty.
  if (!info.url.empty()) payload[key::kUrl] = info.url;
  if (dispatcher_) dispatcher_->RpcRequest(notification::kSourceAvailable, payload, kNotificationTimeoutMs, {});
}

void DiscoveryCallbacks::SourceUnavailable(const std::string& uniqueId) {
  Json payload = {{key::kUniqueId, uniqueId}};
  if (dispatcher_) dispatcher_->RpcRequest(notification::kSourceUnavailable, payload, kNotificationTimeoutMs, {});
}

}  // namespace pm
