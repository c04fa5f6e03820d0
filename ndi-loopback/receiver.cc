/*
 * Implements a receiver. A background thread connects to a sender over loopback TCP, writes a
 * hello, decodes incoming messages and queues them; the caller's thread takes them with Capture
 * and gives them back with the Free calls. mutex_ guards the queue, the held frames and the
 * allocator. write_mutex_ guards fd_ and every write, which the network thread shares with callers
 * sending tally, metadata and PTZ. Video is either read straight into memory from the caller's
 * allocator or converted into the delivered format. PTZ commands are built here as XML strings.
 */
#include "ndi-loopback/receiver.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "ndi-loopback/net.h"
#include "ndi-loopback/picture.h"
#include "ndi-loopback/registry.h"
#include "ndi-loopback/sender.h"
#include "pm/runtime/log.h"
#include "pm/runtime/thread_name.h"

namespace ndilb {
namespace {

constexpr int kSendTimeoutMs = 1000;
constexpr int kConnectTimeoutMs = 500;
// A writable span at least this large is read with one wait-all receive instead of non-blocking
// reads and polls.
constexpr std::size_t kBlockingReadBytes = 256 * 1024;

// Maps a frame type to its counter in queued_. Other types, such as status changes, give -1: they
// are not counted and are never dropped.
int Slot(std::int32_t type) {
  switch (type) {
    case kNdiFrameVideo: return 0;
    case kNdiFrameAudio: return 1;
    case kNdiFrameMetadata: return 2;
    default: return -1;
  }
}

int MaxOf(int slot) {
  return slot == 0 ? Receiver::kMaxVideo : slot == 1 ? Receiver::kMaxAudio : Receiver::kMaxMetadata;
}

}  // namespace

// "%f" gives six decimals, e.g. 0.25 becomes "0.250000".
PtzValue PtzNumber(const char* key, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%f", value);
  return {key, number};
}

PtzValue PtzInteger(const char* key, int value) { return {key, std::to_string(value)}; }

// Builds a self-closing element with its attributes in the given order; values go in as given.
// Example: ("zoom", {zoom 1}) gives <ntk_ptz_zoom zoom="1.000000"/>.
std::string PtzXml(const char* element, std::initializer_list<PtzValue> values) {
  std::string xml = std::string("<ntk_ptz_") + element;
  for (const PtzValue& v : values) xml += std::string(" ") + v.key + "=\"" + v.text + "\"";
  return xml + "/>";
}

Receiver::Receiver(const ndi_recv_create& settings)
    : name_(settings.source_to_connect_to.ndi_name != nullptr ? settings.source_to_connect_to.ndi_name : ""),
      url_(settings.source_to_connect_to.url_address != nullptr ? settings.source_to_connect_to.url_address : ""),
      bandwidth_(settings.bandwidth),
      color_format_(settings.color_format),
      pool_(std::make_shared<BufferPool>(4)) {
  // As with the vendor runtime, the first capture reports a status change
  // at once, before any connection; a later one comes with each connection
  // whose sender takes PTZ.
  auto created = std::make_unique<Item>();
  created->type = kNdiFrameStatusChange;
  Enqueue(std::move(created));
  // The thread starts last, after every member is set and the first status change is queued,
  // because Run uses them.
  thread_ = std::thread([this] { Run(); });
}

Receiver::~Receiver() {
  // stop_ is set before the wake and the shutdown, so a woken or unblocked Serve or Run sees it
  // and returns, and join can finish.
  stop_ = true;
  wake_.Wake();
  {
    // Serve publishes its socket before it looks at stop_, so either it sees
    // stop_ or this sees the socket.
    std::lock_guard<std::mutex> lock(write_mutex_);
    ShutdownSocket(fd_);
  }
  if (thread_.joinable()) thread_.join();
}

// An empty name never matches; the first registry entry with the same name gives the URL.
std::string Receiver::ListedUrl() const {
  if (name_.empty()) return {};
  for (const RegistryEntry& e : ListRegistry()) {
    if (e.name == name_) return e.url;
  }
  return {};
}

void Receiver::Run() {
  pm::SetThreadName("ndi-lb receiver");
  while (!stop_) {
    // As with the vendor runtime: the URL first, whoever listens there; when
    // nothing answers, the URL listed for the name (a sender that came back
    // may listen on a new port).
    SocketHandle fd = url_.empty() ? kNoSocket : ConnectTo(url_, kConnectTimeoutMs);
    if (fd == kNoSocket) {
      const std::string listed = ListedUrl();
      if (!listed.empty() && listed != url_) fd = ConnectTo(listed, kConnectTimeoutMs);
    }
    if (fd != kNoSocket) {
      Serve(fd);
      // Cleared after each connection, so metadata and PTZ sends fail until the next sender's
      // Ready.
      connected_ = false;
      ptz_ = false;
    }
    if (stop_) break;
    // Without a wake pair it sleeps the whole retry period. Otherwise a Wake, such as from a
    // failed write, starts the next attempt at once.
    if (!wake_.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    } else if (wake_.Wait(kRetryMs)) {
      wake_.Drain();
    }
  }
  pm::ClearThreadName();
}

void Receiver::Serve(SocketHandle fd) {
  namespace sys = pm::ip::sys;
  // The hello goes out under write_mutex_ before fd_ is published, so a tally change can only
  // follow the hello on the wire.
  TuneConnection(fd, kSendTimeoutMs);
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    EncodedHead hello = EncodeHello(bandwidth_, tally_.on_program, tally_.on_preview);
    Piece piece{hello.bytes, hello.size};
    if (!WriteAll(fd, &piece, 1)) {
      CloseSocket(fd);
      return;
    }
    fd_ = fd;
    broken_ = false;
  }
  // The placement callback lets a picture's bytes be read straight into allocator memory through
  // Place.
  Decoder decoder(ReceiverSideLimits(), pool_, [this](const VideoInfo& v) { return Place(v); });
  bool open = true;
  while (open && !stop_ && !broken_) {
    std::span<std::uint8_t> span = decoder.WritableSpan();
    // The rest of a large picture is read in one blocking call straight into
    // its buffer; the destructor shuts the socket down to end such a wait.
    const auto mode = span.size() >= kBlockingReadBytes ? sys::ReceiveMode::kWaitAll : sys::ReceiveMode::kDontWait;
    std::int64_t n = 0;
    pm::ip::LastSocketError error;
    do {
      n = sys::Receive(fd, span.data(), span.size(), mode);
      error = n < 0 ? pm::ip::LastSocketError::Read() : pm::ip::LastSocketError{};
    } while (n < 0 && error.Interrupted());
    // A receive of 0 means the sender closed the connection.
    if (n == 0) break;
    if (n < 0) {
      if (!error.WouldBlock()) break;
      // Nothing to read yet: waits up to 250 ms for the socket or the wake pair, then loops back,
      // so stop_ and broken_ are checked again.
      sys::PollEntry p[2] = {{fd, false, false}, {wake_.handle(), false, false}};
      if (sys::Poll(p, wake_.ok() ? 2 : 1, 250) > 0 && wake_.ok() && p[1].ready) wake_.Drain();
      continue;
    }
    if (!decoder.Commit(static_cast<std::size_t>(n))) {
      pm::Log(pm::LogType::Normal, "", "ndi-loopback: receiver of %s dropped its connection: %s",
              name_.empty() ? url_.c_str() : name_.c_str(), decoder.error().c_str());
      break;
    }
    // Takes every complete message out of the decoder after each commit; a skipped message is
    // dropped along with its unused item.
    while (auto message = decoder.Pop()) {
      auto item = std::make_unique<Item>();
      switch (message->type) {
        case MessageType::Video:
          if (bandwidth_ == kNdiBandwidthAudioOnly || bandwidth_ == kNdiBandwidthMetadataOnly) continue;
          if (!Deliverable(*message)) continue;
          item->type = kNdiFrameVideo;
          break;
        case MessageType::Audio:
          if (bandwidth_ == kNdiBandwidthMetadataOnly) continue;
          item->type = kNdiFrameAudio;
          break;
        case MessageType::Metadata:
        case MessageType::ConnMetadata:
          item->type = kNdiFrameMetadata;
          break;
        // A Ready marks the connection live and records PTZ support; only a sender that takes PTZ
        // yields a status change.
        case MessageType::Ready:
          ptz_ = message->ptz_supported;
          connected_ = true;
          if (!message->ptz_supported) continue;
          item->type = kNdiFrameStatusChange;
          break;
        default:
          continue;  // the decoder admits no other type
      }
      item->message = std::move(*message);
      Enqueue(std::move(item));
    }
  }
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    CloseSocket(fd);
    fd_ = kNoSocket;
  }
  // Frames of the connection that are still queued stay capturable.
}

void Receiver::SetVideoAllocator(void* opaque, AllocFn alloc, FreeFn free) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both callbacks are needed; if either is null, the allocator is cleared.
  allocator_ = alloc != nullptr && free != nullptr ? Allocator{opaque, alloc, free} : Allocator{};
}

Receiver::Allocator Receiver::CurrentAllocator() {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocator_;
}

// The owner's deleter calls free with the same frame, so the allocation is handed back when its
// last owner goes. That includes the failure return below, where owner is destroyed on the way
// out. A null pointer, or a stride that gives 0 bytes, is refused.
bool Receiver::Allocate(const Allocator& a, const VideoInfo& v, std::uint32_t fourcc, PictureTarget* target) {
  // As the vendor runtime fills it: the picture's fields, no memory yet.
  ndi_video_frame_v2 frame{v.xres, v.yres, fourcc, v.frame_rate_N, v.frame_rate_D, v.aspect, v.frame_format,
                           v.timecode, nullptr, 0, nullptr, v.timestamp};
  if (!a.alloc(a.opaque, &frame)) return false;
  std::shared_ptr<void> owner(frame.data, [a, frame](void*) { a.free(a.opaque, &frame); });
  if (frame.data == nullptr || PictureBytes(fourcc, v.xres, v.yres, frame.line_stride_in_bytes) == 0) {
    pm::Log(pm::LogType::Normal, "", "ndi-loopback: receiver of %s dropped a picture: the allocator gave no room for it",
            name_.empty() ? url_.c_str() : name_.c_str());
    return false;
  }
  target->placed = frame.data;
  target->placed_stride = frame.line_stride_in_bytes;
  target->owner = std::move(owner);
  return true;
}

// Gives an empty target, with no placement, when there is no allocator or when the picture will be
// converted; Deliverable handles those cases. drop is set when allocation fails. The pieces say
// where each byte of the picture goes, and null pieces skip the sender's padding.
PictureTarget Receiver::Place(const VideoInfo& v) {
  PictureTarget target;
  const Allocator a = CurrentAllocator();
  if (a.alloc == nullptr) return target;
  // Pictures that are converted are read first (BGRA and RGBA are delivered
  // by what their alpha bytes hold) and allocated by Deliverable.
  const bool as_sent = v.fourcc != kNdiFourCCBGRA && v.fourcc != kNdiFourCCRGBA &&
                       DeliveredFourCC(color_format_, v.fourcc == kNdiFourCCUYVA) == v.fourcc;
  if (!as_sent) return target;
  if (!Allocate(a, v, v.fourcc, &target)) {
    target.drop = true;
    return target;
  }
  const std::size_t row = static_cast<std::size_t>(DefaultStride(v.fourcc, v.xres));
  const std::size_t from = static_cast<std::size_t>(v.line_stride);
  const std::size_t to = static_cast<std::size_t>(target.placed_stride);
  const std::size_t rows = static_cast<std::size_t>(v.yres);
  // Equal strides copy the picture as one piece.
  if (from == to) {
    target.pieces.push_back({target.placed, static_cast<std::size_t>(PictureBytes(v.fourcc, v.xres, v.yres, v.line_stride))});
    return target;
  }
  // Row by row at the allocator's stride; the sender's padding is dropped.
  for (std::size_t y = 0; y < rows; ++y) {
    // Example: rows of 200 bytes at a sender stride of 256 and an allocator stride of 208 give a
    // 200-byte piece at placed + y × 208, then a 56-byte skip.
    target.pieces.push_back({target.placed + y * to, row});
    if (from > row) target.pieces.push_back({nullptr, from - row});
  }
  // UYVA's alpha plane, xres × yres bytes, follows the rows, starting at placed + to × rows.
  if (v.fourcc == kNdiFourCCUYVA) target.pieces.push_back({target.placed + to * rows, static_cast<std::size_t>(v.xres) * rows});
  return target;
}

// m.owner set means Place already read the picture into allocator memory. Otherwise the delivered
// FourCC comes from color_format_ and whether the picture has alpha. The picture is converted into
// a fresh allocation, or, without an allocator, into a pool buffer unless it already matches.
// False means the picture is dropped.
bool Receiver::Deliverable(Message& m) {
  if (m.owner) return true;  // read into its allocation as it is delivered
  VideoInfo& v = m.video;
  const bool alpha = HasAlpha(v.fourcc, v.xres, v.yres, v.line_stride, m.payload.data());
  const std::uint32_t to = DeliveredFourCC(color_format_, alpha);
  const Allocator a = CurrentAllocator();
  if (a.alloc != nullptr) {
    PictureTarget target;
    if (!Allocate(a, v, to, &target)) return false;
    if (!ConvertPicture(v.fourcc, v.xres, v.yres, v.line_stride, m.payload.data(), to, target.placed_stride,
                        target.placed)) {
      return false;  // the allocation is freed with the target
    }
    pool_->Release(std::move(m.payload));
    m.payload = Buffer();
    m.placed = target.placed;
    m.placed_stride = target.placed_stride;
    m.owner = std::move(target.owner);
    v.fourcc = to;
    return true;
  }
  const int stride = DeliveredStride(to, v.xres);
  if (to == v.fourcc && stride == v.line_stride) return true;  // as it came
  const std::uint64_t bytes = PictureBytes(to, v.xres, v.yres, stride);
  Buffer out = bytes > 0 ? pool_->Acquire(static_cast<std::size_t>(bytes)) : Buffer();
  if (!out || !ConvertPicture(v.fourcc, v.xres, v.yres, v.line_stride, m.payload.data(), to, stride, out.data())) {
    if (out) pool_->Release(std::move(out));
    pm::Log(pm::LogType::Normal, "", "ndi-loopback: receiver of %s dropped a %dx%d picture it cannot deliver",
            name_.empty() ? url_.c_str() : name_.c_str(), v.xres, v.yres);
    return false;
  }
  pool_->Release(std::move(m.payload));
  m.payload = std::move(out);
  v.fourcc = to;
  v.line_stride = stride;
  return true;
}

void Receiver::Enqueue(std::unique_ptr<Item> item) {
  std::unique_ptr<Item> dropped;  // goes after the lock: its allocation's free is a callback
  std::lock_guard<std::mutex> lock(mutex_);
  const int slot = Slot(item->type);
  if (slot >= 0) {
    // When this kind is at its limit, the oldest queued item of the same type is removed first, so
    // the newest frames are kept.
    if (queued_[slot] >= MaxOf(slot)) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->type != item->type) continue;
        pool_->Release(std::move((*it)->message.payload));
        dropped = std::move(*it);
        queue_.erase(it);
        --queued_[slot];
        break;
      }
    }
    ++queued_[slot];
  }
  queue_.push_back(std::move(item));
  cv_.notify_all();
}

// Waits up to timeout_ms for the first queued item the caller asked for. Items of kinds the caller
// passed null for stay queued, and status changes are always taken. The returned frame's memory is
// held in held_, keyed by its data pointer, until the matching Free call.
std::int32_t Receiver::Capture(ndi_video_frame_v2* video, ndi_audio_frame_v2* audio, ndi_metadata_frame* metadata,
                               std::uint32_t timeout_ms) {
  auto wanted = [&](const Item& item) {
    switch (item.type) {
      case kNdiFrameVideo: return video != nullptr;
      case kNdiFrameAudio: return audio != nullptr;
      case kNdiFrameMetadata: return metadata != nullptr;
      default: return true;
    }
  };
  std::unique_lock<std::mutex> lock(mutex_);
  std::deque<std::unique_ptr<Item>>::iterator found;
  auto find = [&] {
    for (found = queue_.begin(); found != queue_.end(); ++found) {
      if (wanted(**found)) return true;
    }
    return false;
  };
  // find leaves found on the match; the wait returns false only when the timeout passes with no
  // wanted item.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), find)) return kNdiFrameNone;
  std::unique_ptr<Item> item = std::move(*found);
  queue_.erase(found);
  const int slot = Slot(item->type);
  if (slot >= 0) --queued_[slot];
  const std::int32_t type = item->type;
  Message& m = item->message;
  const void* key = nullptr;
  switch (type) {
    case kNdiFrameVideo:
      *video = ndi_video_frame_v2{};
      video->xres = m.video.xres;
      video->yres = m.video.yres;
      video->FourCC = m.video.fourcc;
      video->frame_rate_N = m.video.frame_rate_N;
      video->frame_rate_D = m.video.frame_rate_D;
      video->picture_aspect_ratio = m.video.aspect;
      video->frame_format_type = m.video.frame_format;
      video->timecode = m.video.timecode;
      video->data = m.owner ? m.placed : m.payload.data();
      video->line_stride_in_bytes = m.owner ? m.placed_stride : m.video.line_stride;
      video->metadata = m.text.empty() ? nullptr : m.text.c_str();
      video->timestamp = m.video.timestamp;
      key = video->data;
      break;
    case kNdiFrameAudio:
      *audio = ndi_audio_frame_v2{};
      audio->sample_rate = m.audio.sample_rate;
      audio->no_channels = m.audio.channels;
      audio->no_samples = m.audio.samples;
      audio->timecode = m.audio.timecode;
      audio->data = reinterpret_cast<float*>(m.payload.data());
      // The channels are planar, each samples × 4 bytes (one float per sample) apart.
      audio->channel_stride_in_bytes = m.audio.samples * 4;
      audio->metadata = m.text.empty() ? nullptr : m.text.c_str();
      audio->timestamp = m.audio.timestamp;
      key = audio->data;
      break;
    case kNdiFrameMetadata:
      *metadata = ndi_metadata_frame{};
      // The length counts the terminating NUL, e.g. "abc" gives 4.
      metadata->length = static_cast<int>(m.text.size() + 1);
      metadata->timecode = m.timecode;
      metadata->data = m.text.data();
      key = metadata->data;
      break;
    default:
      return type;  // status change: nothing to hold
  }
  held_.emplace(key, std::move(item));
  return type;
}

// A pointer that is not held, or one of another type, is ignored. The payload goes back to the
// pool outside the lock, and the item, with any allocator owner, is destroyed there too.
void Receiver::FreeVideo(const ndi_video_frame_v2& frame) {
  std::unique_ptr<Item> item;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(frame.data);
    if (it == held_.end() || it->second->type != kNdiFrameVideo) return;
    item = std::move(it->second);
    held_.erase(it);
  }
  pool_->Release(std::move(item->message.payload));
}

void Receiver::FreeAudio(const ndi_audio_frame_v2& frame) {
  std::unique_ptr<Item> item;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(frame.data);
    if (it == held_.end() || it->second->type != kNdiFrameAudio) return;
    item = std::move(it->second);
    held_.erase(it);
  }
  pool_->Release(std::move(item->message.payload));
}

// Metadata has no pool buffer, so erasing the item is all that is needed.
void Receiver::FreeMetadata(const ndi_metadata_frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(frame.data);
  if (it == held_.end() || it->second->type != kNdiFrameMetadata) return;
  held_.erase(it);
}

// After a failed write the socket is shut down and broken_ is set; the wake makes Serve leave its
// read loop and the thread reconnect.
bool Receiver::WriteMessage(const void* head, std::size_t head_size, const std::string& text) {
  // Called with write_mutex_ held.
  if (fd_ == kNoSocket) return false;
  Piece pieces[2] = {{head, head_size}, {text.data(), text.size()}};
  if (WriteAll(fd_, pieces, 2)) return true;
  // The network thread notices and reconnects.
  ShutdownSocket(fd_);
  broken_ = true;
  wake_.Wake();
  return false;
}

bool Receiver::SetTally(const ndi_tally& tally) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  tally_ = tally;  // also sent with the hello of every later connection
  // Taken whether or not a sender is connected, as the vendor runtime does.
  // Once the hello is out (fd_ is set under this lock right after it), the
  // change must follow it on the wire even before the sender's Ready.
  if (fd_ == kNoSocket) return true;
  // A failed tally write still returns true; the tally is kept for the next hello.
  EncodedHead head = EncodeTally(tally.on_program, tally.on_preview);
  WriteMessage(head.bytes, head.size, std::string());
  return true;
}

bool Receiver::SendMetadata(const ndi_metadata_frame& frame) {
  if (frame.data == nullptr) return false;
  // A positive length bounds the text at length bytes or the first NUL, whichever comes first;
  // otherwise the text must end in a NUL.
  const std::string text = frame.length > 0
                               ? std::string(frame.data, ::strnlen(frame.data, static_cast<std::size_t>(frame.length)))
                               : std::string(frame.data);
  // Text over 1 MiB is refused before anything is locked or written.
  if (text.size() > (1u << 20)) return false;
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!connected_) return false;
  // The timecode goes as given: the vendor runtime does not make one up on
  // this side.
  EncodedHead head = EncodeMetadata(MessageType::Metadata, frame.timecode, static_cast<std::uint32_t>(text.size()));
  return WriteMessage(head.bytes, head.size, text);
}

bool Receiver::SendPtz(const std::string& xml) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!connected_) return false;
  // PTZ commands go as ordinary metadata with timecode 0.
  EncodedHead head = EncodeMetadata(MessageType::Metadata, 0, static_cast<std::uint32_t>(xml.size()));
  return WriteMessage(head.bytes, head.size, xml);
}

}  // namespace ndilb
