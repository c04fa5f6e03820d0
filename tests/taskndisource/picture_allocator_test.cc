// The video allocator's bookkeeping: what it asks the pool for, what it
// gives the runtime, and that each buffer is outstanding from Alloc to Free,
// with the runtime's thread and the receiver thread racing.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <tuple>
#include <vector>

#include "taskndisource/picture_allocator.h"

namespace {

using TaskNDISource::PictureAllocator;

// A pool buffer over plain memory; counts the buffers that went.
struct PoolBuffer : pm::VideoBuffer {
  PoolBuffer(const pm::VideoFormat& f, std::atomic<int>* gone) : format(f), memory(1 << 16), gone(gone) {}
  ~PoolBuffer() override { ++*gone; }
  pm::VideoPlanes Planes() override { return {}; }
  std::pair<std::uint8_t*, std::int32_t> MapData() override { return {memory.data(), pm::DefaultStride(format)}; }
  void UnmapData() override {}
  pm::VideoFormat Format() const override { return format; }
  const pm::VideoFormat format;
  std::vector<std::uint8_t> memory;
  std::atomic<int>* gone;
};

struct Pool {
  std::atomic<int> taken{0}, gone{0};
  std::uint64_t extra = 0;
  PictureAllocator::TakeBuffer Take() {
    return [this](const pm::VideoFormat& f, std::uint64_t extraBytes) {
      ++taken;
      extra = extraBytes;
      return std::make_shared<PoolBuffer>(f, &gone);
    };
  }
};

ndi_video_frame_v2 Picture(std::uint32_t fourcc, int xres) {
  return {xres, 4, fourcc, 30, 1, 0, kNdiFrameFormatInterleaved, 0, nullptr, 0, nullptr, 0};
}

TEST(PictureAllocator, GivesTheRuntimeASegmentOfThePicturesHostFormatAtItsStride) {
  // FourCC, width; host code (0: refused), stride, extra bytes (UYVA's alpha).
  const std::tuple<std::uint32_t, int, std::uint32_t, int, std::uint64_t> cases[] = {
      {kNdiFourCCUYVY, 64, pm::kCode2vuy, 128, 0}, {kNdiFourCCUYVA, 64, pm::kCode2vuy, 128, 256},
      {kNdiFourCCNV12, 64, pm::kCodeNV12, 64, 0},  {kNdiFourCCBGRA, 64, pm::kCodeRgba, 256, 0},
      {kNdiFourCCI420, 64, 0, 0, 0},               {kNdiFourCCUYVY, 32768, 0, 0, 0}};
  for (const auto& [fourcc, xres, code, stride, extra] : cases) {
    Pool pool;
    PictureAllocator allocator(pool.Take());
    ndi_video_frame_v2 frame = Picture(fourcc, xres);
    ASSERT_EQ(PictureAllocator::Alloc(&allocator, &frame), code != 0) << fourcc;
    if (code == 0) continue;
    EXPECT_EQ(std::make_tuple(frame.line_stride_in_bytes, pool.extra), std::make_tuple(stride, extra));
    const std::shared_ptr<pm::VideoBuffer> found = allocator.Find(frame);
    ASSERT_NE(found, nullptr);
    // The receiver is made without fields, whatever Alloc was told.
    EXPECT_EQ(std::make_tuple(found->Format().code, found->Format().width, found->Format().scan),
              std::make_tuple(code, xres, pm::kScanProgressive));
    frame.line_stride_in_bytes += 2;
    EXPECT_EQ(allocator.Find(frame), nullptr) << "not at the stride it was given";
  }
}

// The runtime's thread allocates and drops every third picture itself; the
// receiver thread finds the others and frees them, as capture and free do.
TEST(PictureAllocator, EachBufferStaysOutstandingUntilItsFreeWithTheThreadsRacing) {
  constexpr int kPictures = 300;
  Pool pool;
  int missing = 0;
  {
    PictureAllocator allocator(pool.Take());
    std::mutex mutex;  // guards captured
    std::deque<ndi_video_frame_v2> captured;
    std::atomic<bool> done{false};
    std::thread runtime([&] {
      for (int n = 0; n < kPictures; ++n) {
        ndi_video_frame_v2 frame = Picture(kNdiFourCCUYVY, 16);
        PictureAllocator::Alloc(&allocator, &frame);
        std::lock_guard<std::mutex> lock(mutex);
        if (n % 3 == 0) PictureAllocator::Free(&allocator, &frame);  // dropped
        if (n % 3 != 0) captured.push_back(frame);
      }
      done = true;
    });
    for (bool last = false; !last;) {
      last = done;
      std::unique_lock<std::mutex> lock(mutex);
      std::deque<ndi_video_frame_v2> batch;
      batch.swap(captured);
      lock.unlock();
      for (const ndi_video_frame_v2& frame : batch) {
        missing += allocator.Find(frame) == nullptr ? 1 : 0;
        PictureAllocator::Free(&allocator, &frame);
      }
    }
    runtime.join();
    EXPECT_EQ(allocator.Outstanding(), 0u);
  }
  EXPECT_EQ(std::make_tuple(missing, pool.taken.load(), pool.gone.load()), std::make_tuple(0, kPictures, kPictures));
}

}  // namespace
