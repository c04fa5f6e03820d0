/*
 * Encodes and decodes the loopback wire format. Each encoder fills an EncodedHead with the 24-byte
 * header and the fixed info block; the caller writes the text and payload itself. The Decoder
 * moves through three stages: header, body (info plus text), then payload. WritableSpan names
 * where the next bytes go and Commit advances past them. HeaderDone checks every header field
 * before anything sized by them is allocated. BodyDone parses the info and picks where the payload
 * lands: a pooled buffer, pieces placed by the hook, or scratch_ when the bytes are thrown away.
 * Finished messages wait in ready_ for Pop.
 */
#include "ndi-loopback/wire.h"

#include <algorithm>
#include <cstring>

#include "ndi-loopback/picture.h"
#include "pm/runtime/little_endian.h"

namespace ndilb {
namespace {

using pm::LoadLe16;
using pm::LoadLe32;
using pm::LoadLe64;
using pm::StoreLe16;
using pm::StoreLe32;
using pm::StoreLe64;

// These reinterpret the unsigned bits, so 0xFFFFFFFF reads as -1; the encoders cast the other way.
std::int32_t LoadLeI32(const std::uint8_t* p) { return static_cast<std::int32_t>(LoadLe32(p)); }
std::int64_t LoadLeI64(const std::uint8_t* p) { return static_cast<std::int64_t>(LoadLe64(p)); }

// Zeroes the info block for the caller to fill and writes 0 at offset 12, the reserved field
// HeaderDone insists on. h.size is 24 plus the info size, for example 72 for Video, which fits the
// 88-byte array.
EncodedHead Head(MessageType type, std::uint32_t text_size, std::uint64_t payload_size) {
  EncodedHead h;
  const std::size_t info = InfoSize(type);
  StoreLe32(h.bytes, kWireMagic);
  StoreLe16(h.bytes + 4, static_cast<std::uint16_t>(type));
  StoreLe16(h.bytes + 6, static_cast<std::uint16_t>(info));
  StoreLe32(h.bytes + 8, text_size);
  StoreLe32(h.bytes + 12, 0);
  StoreLe64(h.bytes + 16, payload_size);
  std::memset(h.bytes + kHeaderSize, 0, info);
  h.size = kHeaderSize + info;
  return h;
}

}  // namespace

std::size_t InfoSize(MessageType type) {
  switch (type) {
    case MessageType::Hello: return 8;
    case MessageType::Tally: return 4;
    case MessageType::Metadata:
    case MessageType::ConnMetadata: return 8;
    case MessageType::Ready: return 4;
    case MessageType::Video: return 48;
    case MessageType::Audio: return 32;
  }
  // Unreachable for the named types; an unknown value gives 0.
  return 0;
}

DecoderLimits SenderSideLimits() {
  DecoderLimits l;
  // max_payload 0 makes any header announcing a payload fail on this side.
  l.allowed_types = TypeBit(MessageType::Hello) | TypeBit(MessageType::Tally) | TypeBit(MessageType::Metadata);
  l.max_text = 1u << 20;
  l.max_payload = 0;
  return l;
}

DecoderLimits ReceiverSideLimits() {
  DecoderLimits l;
  l.allowed_types = TypeBit(MessageType::Metadata) | TypeBit(MessageType::ConnMetadata) |
                    TypeBit(MessageType::Ready) | TypeBit(MessageType::Video) | TypeBit(MessageType::Audio);
  l.max_text = 1u << 20;
  // 16384 x 16384 x 4 bytes is exactly 2^30.
  l.max_payload = std::uint64_t{1} << 30;  // a 16384 x 16384 BGRA picture
  return l;
}

Buffer BufferPool::Acquire(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < free_.size(); ++i) {
      // Takes the first free buffer whose capacity is at least `size` and at most a quarter plus
      // 4096 bytes over it. This keeps a small request from tying up a huge buffer. For example,
      // size 8000 accepts capacities from 8000 to 14096.
      if (free_[i].capacity_ >= size && free_[i].capacity_ <= size + size / 4 + 4096) {
        Buffer b = std::move(free_[i]);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        // Only the logical size changes; capacity keeps the real allocation for later matching.
        b.size_ = size;
        return b;
      }
    }
  }
  // A zero size still allocates one byte, so the Buffer tests true while size() and capacity()
  // stay 0.
  return Buffer(std::make_unique_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size), size, size);
}

void BufferPool::Release(Buffer buffer) {
  if (!buffer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps the free list at keep_ entries by evicting the front, which is the longest-held entry.
  if (free_.size() >= keep_) free_.erase(free_.begin());  // the oldest goes
  free_.push_back(std::move(buffer));
}

Decoder::Decoder(DecoderLimits limits, std::shared_ptr<BufferPool> pool, PictureHook hook)
    : limits_(limits), pool_(std::move(pool)), hook_(std::move(hook)) {
  // Without a shared pool, the decoder uses a private one that keeps two buffers.
  if (!pool_) pool_ = std::make_shared<BufferPool>(2);
}

// Only the first reason is kept. Resetting current_ and target_ drops any owner, which releases a
// placed picture's allocation. shrink_to_fit asks to give back the body's memory.
bool Decoder::Fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  current_ = Message{};
  target_ = PictureTarget{};
  body_.clear();
  body_.shrink_to_fit();
  return false;
}

std::span<std::uint8_t> Decoder::WritableSpan() {
  if (failed()) return {};
  switch (stage_) {
    // The unfilled tail of the 24-byte header array.
    case Stage::Header: return {header_ + have_, kHeaderSize - have_};
    case Stage::Body: return {body_.data() + have_, body_.size() - have_};
    case Stage::Payload: {
      // No placed pieces, so the bytes go into the pooled payload buffer at offset have_.
      if (piece_ >= target_.pieces.size()) {
        return {current_.payload.data() + have_, current_.payload.size() - have_};
      }
      const PictureTarget::Piece& p = target_.pieces[piece_];
      if (p.to != nullptr) return {p.to + have_, p.size - have_};
      // A piece with no destination is read through scratch_ in chunks of at most 64 KiB,
      // overwriting them. A 200000-byte piece takes spans of 65536, 65536, 65536 and 3392 bytes.
      return {scratch_.data(), std::min(p.size - have_, scratch_.size())};
    }
  }
  return {};
}

// n must not exceed the last span's size; once a stage is complete, this moves on to the next
// stage.
bool Decoder::Commit(std::size_t n) {
  if (failed()) return false;
  have_ += n;
  switch (stage_) {
    case Stage::Header:
      if (have_ < kHeaderSize) return true;
      return HeaderDone();
    case Stage::Body:
      if (have_ < body_.size()) return true;
      return BodyDone();
    case Stage::Payload:
      // With pieces, have_ counts bytes of the current piece, and NextPieces decides when to
      // advance or finish.
      if (!target_.pieces.empty()) {
        NextPieces();
        return true;
      }
      if (have_ < current_.payload.size()) return true;
      Finish();
      return true;
  }
  return true;
}

// Loops because one chunk may cover several stages or several messages, and each copy is capped at
// the current span.
bool Decoder::Feed(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    std::span<std::uint8_t> span = WritableSpan();
    // An empty span happens only after a failure.
    if (span.empty()) return false;
    const std::size_t n = std::min(size, span.size());
    std::memcpy(span.data(), p, n);
    if (!Commit(n)) return false;
    p += n;
    size -= n;
  }
  return !failed();
}

bool Decoder::HeaderDone() {
  if (LoadLe32(header_) != kWireMagic) return Fail("bad magic");
  const std::uint16_t type = LoadLe16(header_ + 4);
  // Rejects values of 32 and above before the shift, so 1u << type stays defined. A type under 32
  // that is not allowed has no bit set.
  if (type >= 32 || (limits_.allowed_types & (1u << type)) == 0) {
    return Fail("unexpected message type " + std::to_string(type));
  }
  type_ = static_cast<MessageType>(type);
  info_size_ = LoadLe16(header_ + 6);
  // All checks come before body_.resize, so a bad length never causes an allocation.
  if (info_size_ != InfoSize(type_)) return Fail("bad info size " + std::to_string(info_size_));
  if (LoadLe32(header_ + 12) != 0) return Fail("reserved field not zero");
  text_size_ = LoadLe32(header_ + 8);
  if (text_size_ > limits_.max_text) return Fail("text of " + std::to_string(text_size_) + " bytes is too long");
  payload_size_ = LoadLe64(header_ + 16);
  const bool has_payload = type_ == MessageType::Video || type_ == MessageType::Audio;
  if (!has_payload && payload_size_ != 0) return Fail("payload on a message that has none");
  if (payload_size_ > limits_.max_payload) {
    return Fail("payload of " + std::to_string(payload_size_) + " bytes is too long");
  }
  current_ = Message{};
  current_.type = type_;
  body_.resize(info_size_ + text_size_);
  have_ = 0;
  stage_ = Stage::Body;
  if (body_.empty()) return BodyDone();
  return true;
}

bool Decoder::BodyDone() {
  const std::uint8_t* b = body_.data();
  Message& m = current_;
  switch (type_) {
    case MessageType::Hello:
      m.bandwidth = LoadLeI32(b);
      m.on_program = b[4] != 0;
      m.on_preview = b[5] != 0;
      break;
    case MessageType::Tally:
      m.on_program = b[0] != 0;
      m.on_preview = b[1] != 0;
      break;
    case MessageType::Metadata:
    case MessageType::ConnMetadata:
      m.timecode = LoadLeI64(b);
      break;
    case MessageType::Ready:
      m.ptz_supported = b[0] != 0;
      break;
    case MessageType::Video: {
      VideoInfo& v = m.video;
      v.xres = LoadLeI32(b);
      v.yres = LoadLeI32(b + 4);
      v.fourcc = LoadLe32(b + 8);
      v.frame_rate_N = LoadLeI32(b + 12);
      v.frame_rate_D = LoadLeI32(b + 16);
      const std::uint32_t aspect_bits = LoadLe32(b + 20);
      std::memcpy(&v.aspect, &aspect_bits, 4);
      v.frame_format = LoadLeI32(b + 24);
      v.line_stride = LoadLeI32(b + 28);
      v.timecode = LoadLeI64(b + 32);
      v.timestamp = LoadLeI64(b + 40);
      // The payload must be exactly the size the picture's fields imply. A zero from PictureBytes
      // means the fields describe no possible picture.
      const std::uint64_t expected = PictureBytes(v.fourcc, v.xres, v.yres, v.line_stride);
      if (expected == 0) return Fail("video frame with an impossible picture");
      if (expected != payload_size_) return Fail("video payload does not match its picture");
      break;
    }
    case MessageType::Audio: {
      AudioInfo& a = m.audio;
      a.sample_rate = LoadLeI32(b);
      a.channels = LoadLeI32(b + 4);
      a.samples = LoadLeI32(b + 8);
      if (LoadLeI32(b + 12) != 0) return Fail("reserved field not zero");
      a.timecode = LoadLeI64(b + 16);
      a.timestamp = LoadLeI64(b + 24);
      // Capping channels at kMaxAudioChannels keeps the 64-bit product small. For example, 2
      // channels x 480 samples x 4 gives a 3840-byte payload.
      if (a.sample_rate <= 0 || a.channels <= 0 || a.channels > kMaxAudioChannels || a.samples <= 0) {
        return Fail("audio frame with impossible values");
      }
      if (static_cast<std::uint64_t>(a.channels) * static_cast<std::uint64_t>(a.samples) * 4 != payload_size_) {
        return Fail("audio payload does not match its samples");
      }
      break;
    }
  }
  // The text follows the info in body_ and is copied out before body_ is cleared.
  m.text.assign(reinterpret_cast<const char*>(b) + info_size_, text_size_);
  body_.clear();
  have_ = 0;
  // A message without a payload is complete once its body is.
  if (payload_size_ == 0) {
    Finish();
    return true;
  }
  stage_ = Stage::Payload;
  have_ = 0;
  piece_ = 0;
  // Only a Video message consults the hook, and only when one was given; otherwise the payload
  // goes into a pooled buffer.
  target_ = type_ == MessageType::Video && hook_ ? hook_(m.video) : PictureTarget{};
  // A drop becomes a single throw-away piece covering the whole payload. It is read like any
  // piece, and NextPieces then discards the message.
  if (target_.drop) target_.pieces.assign(1, {nullptr, static_cast<std::size_t>(payload_size_)});
  if (target_.pieces.empty()) {
    m.payload = pool_->Acquire(payload_size_);
    return true;
  }
  std::uint64_t total = 0;
  for (const PictureTarget::Piece& p : target_.pieces) total += p.size;
  // If the sizes disagree, Fail clears target_ and releases the hook's owner.
  if (total != payload_size_) return Fail("placed pieces do not match the payload");
  // Created once, on the first placed or dropped picture, and reused after that.
  if (scratch_.empty()) scratch_.resize(64 * 1024);
  m.placed = target_.placed;
  m.placed_stride = target_.placed_stride;
  // The owner travels with the message, so the allocation lives until the message, or a Fail that
  // clears it, lets it go.
  m.owner = std::move(target_.owner);
  // Skips any leading zero-size pieces, which no Commit would ever step past.
  NextPieces();
  return true;
}

void Decoder::NextPieces() {
  // Zero-size pieces are passed over here as well.
  while (piece_ < target_.pieces.size() && have_ == target_.pieces[piece_].size) {
    ++piece_;
    have_ = 0;
  }
  if (piece_ < target_.pieces.size()) return;
  const bool drop = target_.drop;
  target_ = PictureTarget{};
  // A dropped picture leaves no message; the decoder simply expects the next header.
  if (drop) {
    current_ = Message{};
    stage_ = Stage::Header;
    have_ = 0;
  } else {
    Finish();
  }
}

void Decoder::Finish() {
  ready_.push_back(std::move(current_));
  current_ = Message{};
  stage_ = Stage::Header;
  have_ = 0;
}

std::optional<Message> Decoder::Pop() {
  if (ready_.empty()) return std::nullopt;
  Message m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

EncodedHead EncodeHello(std::int32_t bandwidth, bool program, bool preview) {
  EncodedHead h = Head(MessageType::Hello, 0, 0);
  StoreLe32(h.bytes + kHeaderSize, static_cast<std::uint32_t>(bandwidth));
  h.bytes[kHeaderSize + 4] = program ? 1 : 0;
  h.bytes[kHeaderSize + 5] = preview ? 1 : 0;
  return h;
}

EncodedHead EncodeTally(bool program, bool preview) {
  EncodedHead h = Head(MessageType::Tally, 0, 0);
  h.bytes[kHeaderSize] = program ? 1 : 0;
  h.bytes[kHeaderSize + 1] = preview ? 1 : 0;
  return h;
}

// Serves both Metadata and ConnMetadata; `type` decides which.
EncodedHead EncodeMetadata(MessageType type, std::int64_t timecode, std::uint32_t text_size) {
  EncodedHead h = Head(type, text_size, 0);
  StoreLe64(h.bytes + kHeaderSize, static_cast<std::uint64_t>(timecode));
  return h;
}

EncodedHead EncodeReady(bool ptz_supported) {
  EncodedHead h = Head(MessageType::Ready, 0, 0);
  h.bytes[kHeaderSize] = ptz_supported ? 1 : 0;
  return h;
}

EncodedHead EncodeVideo(const VideoInfo& v, std::uint32_t text_size, std::uint64_t payload_size) {
  EncodedHead h = Head(MessageType::Video, text_size, payload_size);
  std::uint8_t* b = h.bytes + kHeaderSize;
  StoreLe32(b, static_cast<std::uint32_t>(v.xres));
  StoreLe32(b + 4, static_cast<std::uint32_t>(v.yres));
  StoreLe32(b + 8, v.fourcc);
  StoreLe32(b + 12, static_cast<std::uint32_t>(v.frame_rate_N));
  StoreLe32(b + 16, static_cast<std::uint32_t>(v.frame_rate_D));
  // The float's bits are stored as they are, and BodyDone copies them back the same way.
  std::uint32_t aspect_bits = 0;
  std::memcpy(&aspect_bits, &v.aspect, 4);
  StoreLe32(b + 20, aspect_bits);
  StoreLe32(b + 24, static_cast<std::uint32_t>(v.frame_format));
  StoreLe32(b + 28, static_cast<std::uint32_t>(v.line_stride));
  StoreLe64(b + 32, static_cast<std::uint64_t>(v.timecode));
  StoreLe64(b + 40, static_cast<std::uint64_t>(v.timestamp));
  return h;
}

EncodedHead EncodeAudio(const AudioInfo& a, std::uint32_t text_size, std::uint64_t payload_size) {
  EncodedHead h = Head(MessageType::Audio, text_size, payload_size);
  std::uint8_t* b = h.bytes + kHeaderSize;
  StoreLe32(b, static_cast<std::uint32_t>(a.sample_rate));
  StoreLe32(b + 4, static_cast<std::uint32_t>(a.channels));
  StoreLe32(b + 8, static_cast<std::uint32_t>(a.samples));
  // The reserved word that BodyDone requires to be zero.
  StoreLe32(b + 12, 0);
  StoreLe64(b + 16, static_cast<std::uint64_t>(a.timecode));
  StoreLe64(b + 24, static_cast<std::uint64_t>(a.timestamp));
  return h;
}

}  // namespace ndilb
