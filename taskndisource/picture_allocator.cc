/*
 * Lends host pool buffers to the NDI runtime so it can decode pictures straight into them. The
 * runtime calls the static Alloc and Free with this object as the opaque pointer; Allocate takes a
 * buffer from take_ for the frame's format and records it in outstanding_ under its data pointer.
 * Release removes the entry, and Find lets the delivery path recover the buffer behind a frame.
 * Every use of the map happens under mutex_.
 */
#include "taskndisource/picture_allocator.h"

#include "pm/runtime/log.h"
#include "taskndisource/ndi_source.h"

namespace TaskNDISource {
namespace {

// Sides travel to the host as signed 16-bit values.
constexpr std::int32_t kMaxSide = 32767;

}  // namespace

// The map is swapped out under the lock, so the buffers are dropped and the count logged without
// holding it. Any entries still present are pictures the runtime allocated but never freed.
PictureAllocator::~PictureAllocator() {
  std::map<const std::uint8_t*, Entry> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(outstanding_);
  }
  if (!left.empty()) {
    pm::Log(pm::LogType::Normal, kLogTag, "the NDI runtime did not free %d pictures of its receiver",
            static_cast<int>(left.size()));
  }
}

pm::VideoFormat PictureAllocator::FormatOf(const ndi_video_frame_v2& frame, std::uint64_t* extraBytes) {
  pm::VideoFormat format;
  if (extraBytes != nullptr) *extraBytes = 0;
  // Zero, negative or over-32767 sides return a format with code 0, which Allocate treats as a
  // refusal.
  if (frame.xres <= 0 || frame.yres <= 0 || frame.xres > kMaxSide || frame.yres > kMaxSide) return format;
  if (frame.FourCC == kNdiFourCCUYVY || frame.FourCC == kNdiFourCCUYVA) {
    format.code = pm::kCode2vuy;
    // UYVA adds one alpha byte per pixel after the packed picture: 1920x1080 asks for 2,073,600
    // extra bytes.
    if (frame.FourCC == kNdiFourCCUYVA && extraBytes != nullptr) {
      *extraBytes = static_cast<std::uint64_t>(frame.xres) * static_cast<std::uint64_t>(frame.yres);
    }
  } else if (frame.FourCC == kNdiFourCCNV12) {
    format.code = pm::kCodeNV12;
  } else if (frame.FourCC == kNdiFourCCBGRA) {
    format.code = pm::kCodeRgba;
  } else {
    return format;
  }
  format.width = static_cast<std::int16_t>(frame.xres);
  format.height = static_cast<std::int16_t>(frame.yres);
  // Any frame format other than progressive is reported as kScanOther.
  format.scan = frame.frame_format_type == kNdiFrameFormatProgressive ? pm::kScanProgressive : pm::kScanOther;
  return format;
}

bool PictureAllocator::Alloc(void* opaque, ndi_video_frame_v2* frame) {
  return opaque != nullptr && frame != nullptr && static_cast<PictureAllocator*>(opaque)->Allocate(frame);
}

bool PictureAllocator::Free(void* opaque, const ndi_video_frame_v2* frame) {
  if (opaque == nullptr || frame == nullptr) return false;
  static_cast<PictureAllocator*>(opaque)->Release(*frame);
  return true;
}

bool PictureAllocator::Allocate(ndi_video_frame_v2* frame) {
  // The receiver is made without fields, so every picture is progressive
  // (a runtime need not fill the frame format in before decoding).
  ndi_video_frame_v2 progressive = *frame;
  progressive.frame_format_type = kNdiFrameFormatProgressive;
  std::uint64_t extra = 0;
  const pm::VideoFormat format = FormatOf(progressive, &extra);
  if (format.code == 0) return false;
  std::shared_ptr<pm::VideoBuffer> buffer = take_(format, extra);
  if (!buffer) return false;
  const auto [data, stride] = buffer->MapData();
  buffer->UnmapData();  // the segment stays mapped as long as it lives
  if (data == nullptr || stride <= 0) return false;
  frame->data = data;
  frame->line_stride_in_bytes = stride;
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry is keyed by the data pointer, so Release and Find can look it up from frame.data
  // alone.
  outstanding_[data] = Entry{std::move(buffer), stride};
  return true;
}

void PictureAllocator::Release(const ndi_video_frame_v2& frame) {
  Entry entry;  // dropped after the lock: an unsent buffer gives its segment back
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = outstanding_.find(frame.data);
    if (it != outstanding_.end()) {
      entry = std::move(it->second);
      outstanding_.erase(it);
    }
  }
  if (!entry.buffer) pm::LogText(kLogTag, "the NDI runtime freed a picture that was not allocated");
}

std::shared_ptr<pm::VideoBuffer> PictureAllocator::Find(const ndi_video_frame_v2& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = outstanding_.find(frame.data);
  // If the frame's stride differs from the stride that was handed out, the frame is not treated as
  // this pool's picture and the caller gets null.
  if (it == outstanding_.end() || it->second.stride != frame.line_stride_in_bytes) return nullptr;
  return it->second.buffer;
}

std::size_t PictureAllocator::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_.size();
}

}  // namespace TaskNDISource
