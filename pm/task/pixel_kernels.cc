/*
 * Row kernels for picture conversion. Each has an SSE2 form chosen at compile time and a plain
 * byte form for other builds; Widen3To4 is scalar in both. The vector loops use unaligned loads
 * and finish the remainder with byte loops, so results do not depend on pointer alignment or row
 * length. StreamCopy writes with non-temporal stores, which StreamFence orders before the bytes
 * are handed on.
 */
#include "pm/task/pixel_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pm::pixel {

void InterleaveUVScalar(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst,
                        std::int32_t pairs) {
  // A pair count of 0 or less writes nothing.
  for (std::int32_t i = 0; i < pairs; ++i) {
    dst[2 * i] = u[i];
    dst[2 * i + 1] = v[i];
  }
}

#if defined(__SSE2__)

bool HaveSse2() { return true; }

void InterleaveUVSse2(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst,
                      std::int32_t pairs) {
  std::int32_t i = 0;
  // Two steps of 8 pairs per round: 16 U and 16 V bytes in, 32 bytes out.
  for (; i + 16 <= pairs; i += 16) {
    const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    // unpacklo interleaves the low 8 bytes of the two registers, U first, giving u0 v0 u1 v1 up to
    // u7 v7; unpackhi does the same for bytes 8 to 15.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(uu, vv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(uu, vv));
  }
  // One step of 8 pairs: 8-byte loads, so nothing past the row is read.
  for (; i + 8 <= pairs; i += 8) {
    const __m128i uu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(uu, vv));
  }
  // The scalar loop finishes the last 0 to 7 pairs; e.g. 29 pairs run one 16-pair round, one
  // 8-pair step and 5 scalar pairs.
  InterleaveUVScalar(u + i, v + i, dst + 2 * i, pairs - i);
}

void InterleaveUV(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst, std::int32_t pairs) {
  InterleaveUVSse2(u, v, dst, pairs);
}

void StreamCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
  // Up to the destination's first 16-byte boundary, then 64 bytes per round.
  const std::size_t head = std::min<std::size_t>((16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15, bytes);
  std::memcpy(dst, src, head);
  std::size_t i = head;
  // After the head, dst + i is 16-byte aligned, as _mm_stream_si128 requires; src may stay
  // unaligned, so it is read with loadu.
  for (; i + 64 <= bytes; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  // The tail of under 64 bytes goes through memcpy with ordinary stores.
  std::memcpy(dst + i, src + i, bytes - i);
}

// sfence orders the streaming stores before later stores, which is why it is issued once after the
// last StreamCopy.
void StreamFence() { _mm_sfence(); }

void CopyOpaque4(const std::uint8_t* src, std::uint8_t* dst, std::int32_t pixels) {
  // Little-endian 32-bit lanes: the fourth byte of a pixel is the top byte.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::int32_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    // The OR sets each fourth byte to 0xFF and leaves the other three unchanged, 4 pixels per
    // round.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_or_si128(p, alpha));
  }
  // The last 0 to 3 pixels are done byte by byte with the same result.
  for (; i < pixels; ++i) {
    std::memcpy(dst + 4 * i, src + 4 * i, 3);
    dst[4 * i + 3] = 0xFF;
  }
}

#else

bool HaveSse2() { return false; }

void InterleaveUVSse2(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst,
                      std::int32_t pairs) {
  InterleaveUVScalar(u, v, dst, pairs);
}

void InterleaveUV(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* dst, std::int32_t pairs) {
  InterleaveUVScalar(u, v, dst, pairs);
}

void StreamCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) { std::memcpy(dst, src, bytes); }

void StreamFence() {}

void CopyOpaque4(const std::uint8_t* src, std::uint8_t* dst, std::int32_t pixels) {
  // The scalar form: 3 bytes copied, then the fourth set to 0xFF.
  for (std::int32_t i = 0; i < pixels; ++i) {
    std::memcpy(dst + 4 * i, src + 4 * i, 3);
    dst[4 * i + 3] = 0xFF;
  }
}

#endif

// Scalar in every build: the source stride is 3 bytes and the destination stride 4, with the
// fourth byte set to 0xFF.
void Widen3To4(const std::uint8_t* src, std::uint8_t* dst, std::int32_t pixels) {
  for (std::int32_t i = 0; i < pixels; ++i) {
    dst[4 * i] = src[3 * i];
    dst[4 * i + 1] = src[3 * i + 1];
    dst[4 * i + 2] = src[3 * i + 2];
    dst[4 * i + 3] = 0xFF;
  }
}

}  // namespace pm::pixel
