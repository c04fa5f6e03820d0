#pragma once
// TaskNDISource::PictureAllocator: the video allocator the NDI source sets on
// each receiver where the runtime has one, so that the runtime decodes each
// picture straight into a segment of the source's pool and the picture goes
// to the host without a copy.
//
// Alloc takes a buffer of the picture's format (UYVA: room for the alpha
// plane after the UYVY plane; the host is told of the UYVY plane only) and
// gives the runtime its memory and stride; it refuses when the pool is dry or
// for a FourCC the host is not given. The buffer stays outstanding until the
// runtime frees the picture: one that was sent by then belongs to its token,
// any other gives its segment back to the pool at that free.
//
// Threads: Alloc and Free run on the runtime's threads (Free also inside
// recv_free_video_v2 and recv_destroy on the receiver thread); Find on the
// receiver thread. mutex_ is a leaf: buffers are taken before it is locked
// and dropped after it is released, and nothing else is called under it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ndi/ndi_abi.h"
#include "pm/shm/formats.h"
#include "pm/task/buffers.h"

namespace TaskNDISource {

class PictureAllocator {
 public:
  // A buffer of `format` with `extraBytes` more room after its picture, or
  // null; must neither block nor call the host.
  using TakeBuffer = std::function<std::shared_ptr<pm::VideoBuffer>(const pm::VideoFormat& format,
                                                                    std::uint64_t extraBytes)>;

  explicit PictureAllocator(TakeBuffer take) : take_(std::move(take)) {}
  // Gives back what the runtime did not free (one log line).
  ~PictureAllocator();
  PictureAllocator(const PictureAllocator&) = delete;
  PictureAllocator& operator=(const PictureAllocator&) = delete;

  // The runtime's callbacks; `opaque` is the allocator.
  static bool Alloc(void* opaque, ndi_video_frame_v2* frame);
  static bool Free(void* opaque, const ndi_video_frame_v2* frame);

  // The outstanding buffer that holds a captured picture at its stride, or
  // null for a picture in the runtime's own memory.
  std::shared_ptr<pm::VideoBuffer> Find(const ndi_video_frame_v2& frame);
  std::size_t Outstanding();

  // The host format of a picture of this FourCC and size (code 0 for a FourCC
  // the host is not given) and the bytes it takes beyond that (UYVA's alpha).
  static pm::VideoFormat FormatOf(const ndi_video_frame_v2& frame, std::uint64_t* extraBytes = nullptr);

 private:
  struct Entry {
    std::shared_ptr<pm::VideoBuffer> buffer;
    std::int32_t stride = 0;
  };
  bool Allocate(ndi_video_frame_v2* frame);
  void Release(const ndi_video_frame_v2& frame);

  const TakeBuffer take_;
  std::mutex mutex_;  // guards outstanding_
  std::map<const std::uint8_t*, Entry> outstanding_;
};

}  // namespace TaskNDISource
