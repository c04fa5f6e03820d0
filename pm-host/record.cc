/*
 * Turns one wire record of a queue into a QueueRecord, refusing anything whose picture or sound
 * would not fit the shared-memory segment it names. ParseRecord reads the token, checks length and
 * Fletcher sums, copies the packed record, then picks video or audio by the payload's code and
 * derives the frame's byte count. Every refusal returns false with a readable reason. CodeText
 * turns codes into text for those reasons.
 */
#include "pm-host/record.h"

#include <cstring>
#include <limits>

#include "pm/runtime/little_endian.h"

namespace pmhost {

namespace {

bool IsPictureCode(std::uint32_t code) {
  return code == pm::kCode2vuy || code == pm::kCodeYuvs || code == pm::kCodeNV12 || code == pm::kCodeRgba;
}

bool IsSampleCode(std::uint32_t code) { return code == pm::kCodeFl32 || code == pm::kCodeSowt; }

}  // namespace

// The high byte comes first, and bytes outside printable ASCII show as '?', so 0x41424344 gives
// "ABCD".
std::string CodeText(std::uint32_t code) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(code >> (24 - 8 * i));
    if (c >= 0x20 && c < 0x7F) text[static_cast<std::size_t>(i)] = static_cast<char>(c);
  }
  return text;
}

// `out` is reset first, so nothing from an earlier record survives a failure.
bool ParseRecord(const std::uint8_t* wire, std::size_t length, QueueRecord* out, std::string* reason) {
  *out = QueueRecord{};
  if (wire == nullptr || length < pm::kQueueTokenBytes) {
    *reason = "record of " + std::to_string(length) + " bytes has no token";
    return false;
  }
  // The token is stored before the length check, so a record of the wrong size still reports its
  // token.
  out->token = pm::LoadLe32(wire);
  if (length != pm::kQueueWireRecordBytes) {
    *reason = "record of " + std::to_string(length) + " bytes instead of 64";
    return false;
  }
  const std::uint8_t* recordBytes = wire + pm::kQueueTokenBytes;
  // Only records whose Fletcher sums over the bytes after the token are both zero pass.
  const pm::FletcherSums sums = pm::Fletcher16(recordBytes, pm::kQueueRecordBytes);
  if (sums.sum1 != 0 || sums.sum2 != 0) {
    *reason = "check sums " + std::to_string(sums.sum1) + "/" + std::to_string(sums.sum2) + " instead of 0/0";
    return false;
  }
  pm::PackedQueueRecord record;
  // The bytes are copied into an aligned PackedQueueRecord rather than read in place.
  std::memcpy(&record, recordBytes, sizeof record);
  out->descriptor = record.descriptor;
  const pm::BufferDescriptor& d = out->descriptor;
  if (d.type != pm::kCpuMemoryType) {
    *reason = "segment type " + CodeText(d.type) + " is not a CPU segment";
    return false;
  }
  if (d.size == 0 || d.size > kMaxSegmentBytes) {
    *reason = "segment size " + std::to_string(d.size) + " out of range";
    return false;
  }
  // The head is read before the code is known; its media time and code are shared by both kinds.
  const auto head = pm::PayloadAs<pm::PayloadHead>(record);
  out->mediaTime = head.mediaTime;
  const std::uint32_t code = head.code;

  if (IsPictureCode(code)) {
    out->kind = RecordKind::Video;
    out->video = pm::PayloadAs<pm::VideoPayload>(record).format;
    const pm::VideoFormat& f = out->video;
    if (f.width <= 0 || f.height <= 0) {
      *reason = "picture of " + std::to_string(f.width) + "x" + std::to_string(f.height);
      return false;
    }
    const std::uint64_t minimumStride = static_cast<std::uint64_t>(pm::DefaultStride(f));
    // A stride of 0 in the descriptor means the format's default row length.
    const std::uint64_t stride = d.stride == 0 ? minimumStride : d.stride;
    if (stride < minimumStride) {
      *reason = "stride " + std::to_string(stride) + " shorter than a row of " + std::to_string(minimumStride);
      return false;
    }
    // The one size rule of the formats; 0 when the picture cannot be held.
    const std::uint64_t bytes = stride > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                    ? 0
                                    : static_cast<std::uint64_t>(pm::FrameSize(f, static_cast<std::int32_t>(stride)));
    // This covers both a stride above INT32_MAX and a picture that FrameSize cannot hold.
    if (bytes == 0) {
      *reason = CodeText(code) + " picture of " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                " at stride " + std::to_string(stride) + " is larger than any segment";
      return false;
    }
    if (bytes > d.size) {
      *reason = CodeText(code) + " picture of " + std::to_string(bytes) + " bytes in a segment of " +
                std::to_string(d.size);
      return false;
    }
    // The cast cannot lose bits, because the stride is at most INT32_MAX by now.
    out->stride = static_cast<std::uint32_t>(stride);
    out->frameBytes = bytes;
    return true;
  }
  if (IsSampleCode(code)) {
    out->kind = RecordKind::Audio;
    const auto audio = pm::PayloadAs<pm::AudioPayload>(record);
    out->audio.code = code;
    out->samples = audio.samples;
    out->audio.sampleRate = audio.sampleRate;
    out->audio.channels = audio.channels;
    // Read as a signed byte, a channel count above 127 turns negative and is refused below.
    const auto channels = static_cast<std::int8_t>(audio.channels);
    if (out->samples <= 0 || out->audio.sampleRate == 0 || channels <= 0) {
      *reason = "sound of " + std::to_string(out->samples) + " samples, " + std::to_string(channels) +
                " channels at " + std::to_string(out->audio.sampleRate) + " Hz";
      return false;
    }
    // For example, 1024 samples of 2 channels at 4 bytes a sample need 8192 bytes, which the
    // segment's size must reach.
    const std::uint64_t bytes = static_cast<std::uint64_t>(out->samples) * static_cast<std::uint64_t>(channels) *
                                static_cast<std::uint64_t>(pm::BytesPerSample(code));
    if (bytes > d.size) {
      *reason = "sound of " + std::to_string(bytes) + " bytes in a segment of " + std::to_string(d.size);
      return false;
    }
    out->frameBytes = bytes;
    return true;
  }
  *reason = "unknown code " + CodeText(code);
  return false;
}

}  // namespace pmhost
