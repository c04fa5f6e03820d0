/*
 * Lists and receives sources through a Host and its Session, and runs a self-checking demo on top
 * of that. Discover prints source announcements as they arrive, or one final list once they stop
 * changing. ReceiveAll resolves each requested text against a SourceTable that discovery
 * notifications fill, starts each source, and polls their ReceiveStats until a stop condition
 * holds. SourceSinks hands each frame to the ReceiveSink of its source, which counts it, keeps a
 * recent picture for the snapshot and writes a WAV file. Terminal progress lines and WriteLogLine
 * share g_lineLock, so a log line first clears the drawn lines. RunDemo starts a sender in a
 * private registry folder, receives from it and checks every picture and sound buffer.
 */
#include "pm-host/receive.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pm-host/checks.h"
#include "pm-host/files.h"
#include "pm-host/locate.h"
#include "pm-host/picture.h"
#include "pm-host/wav.h"
#include "pm/protocol/words.h"
#include "pm/runtime/ids.h"
#include "pm/runtime/json.h"
#include "pm/runtime/log.h"
#include "pm/runtime/system.h"
#include "pm/shm/formats.h"

namespace pmhost {

using nlohmann::json;
using namespace pm::protocol;
using namespace std::chrono_literals;

namespace {

// The demo sender's picture size.
constexpr int kDemoWidth = 1280;
// RunDemo compares the size of the lossy snapshot PNG with these two values.
constexpr int kDemoHeight = 720;

// The sources discovery has announced. Lock: lock_ guards sources_.
class SourceTable {
 public:
  // An available source is added, or renamed under its id; an unavailable one is erased, and
  // erasing an id that is not there does nothing.
  void Set(bool available, const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    if (available) {
      sources_[id] = name;
    } else {
      sources_.erase(id);
    }
  }
  // Returns a copy taken under the lock, so callers can loop over it while notifications keep
  // changing the table.
  std::map<std::string, std::string> Copy() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sources_;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> sources_;  // id -> name
};

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values;
// only single bytes are lowered.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A null flag means nothing can ask for an interruption.
bool Interrupted(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// The progress lines drawn on a terminal (one per source, the last without
// its line end), which log lines clear first.
std::mutex g_lineLock;       // guards g_linesDrawn and the writes of both
// How many progress lines are on screen now; 0 means nothing needs clearing.
std::size_t g_linesDrawn = 0;

// What takes the cursor to the start of the first line drawn and clears
// them all. Under g_lineLock.
std::string ClearDrawnLines() {
  std::string text;
  // The cursor sits on the last line, which has no line end, so with 3 lines drawn "\x1b[2A" moves
  // it up two lines to the first; with one line only the carriage return and the clear to the end
  // of the screen are needed.
  if (g_linesDrawn > 1) text = "\x1b[" + std::to_string(g_linesDrawn - 1) + "A";
  if (g_linesDrawn > 0) text += "\r\x1b[J";
  g_linesDrawn = 0;
  return text;
}

void DrawProgressLines(std::FILE* to, const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> guard(g_lineLock);
  std::string text = ClearDrawnLines();
  // The first line starts with a carriage return and each later one with a line end; each ends in
  // "\x1b[K" so a shorter line erases what a longer earlier one left, and the last keeps the
  // cursor on it for the next redraw.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "\r") + lines[i] + "\x1b[K";
  std::fputs(text.c_str(), to);
  std::fflush(to);
  // Recorded so that the next clear moves up the right number of lines.
  g_linesDrawn = lines.size();
}

void EndProgressLine(std::FILE* to) {
  std::lock_guard<std::mutex> guard(g_lineLock);
  // The drawn lines stay on screen; setting the count to 0 keeps any later clear from erasing
  // them.
  std::fprintf(to, "\n");
  std::fflush(to);
  g_linesDrawn = 0;
}

// Any other value, including one outside the enum's three named states, reads as "waiting".
const char* StateName(int state) {
  switch (static_cast<ConnectionState>(state)) {
    case ConnectionState::kConnecting: return "connecting";
    case ConnectionState::kReceiving: return "receiving";
    case ConnectionState::kSenderGone: return "sender gone";
  }
  return "waiting";
}

// A resolved source has an id and a name; a failed one has only error set.
struct Match {
  std::string id, name, error;
};

// What `text` names among the discovered sources, waiting up to `seconds`:
// an exact id or name at once; else the one name that contains the text
// (case-insensitive) once discovery has had a moment to list the others.
Match Resolve(const SourceTable& table, const std::string& text, double seconds, const std::atomic<bool>* interrupted) {
  // For example, 2.5 seconds gives a limit of 2500 ms after the start.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  // A single partial match is accepted only 1.5 s after the start, so a source announced a little
  // later that also contains the text can still make the match ambiguous.
  const auto settle = start + 1500ms;
  const std::string wanted = Lower(text);
  std::vector<std::pair<std::string, std::string>> partial;
  for (;;) {
    // The partial matches are rebuilt from a fresh copy on each pass, so sources that went away
    // drop out.
    partial.clear();
    for (const auto& [id, name] : table.Copy()) {
      // An exact id or name, compared case-sensitively, returns at once on any pass.
      if (id == text || name == text) return {id, name, {}};
      // For example, "cam" is contained in both "Studio Cam" and "CAMERA 2", which leaves two
      // partial matches.
      if (Lower(name).find(wanted) != std::string::npos) partial.emplace_back(id, name);
    }
    const auto now = std::chrono::steady_clock::now();
    if (partial.size() == 1 && now >= settle) return {partial[0].first, partial[0].second, {}};
    // At the limit or on an interruption, the partial matches of the last pass decide.
    if (now >= limit || Interrupted(interrupted)) break;
    std::this_thread::sleep_for(50ms);
  }
  // When the limit comes before the settle time, a single partial match is still taken here.
  if (partial.size() == 1) return {partial[0].first, partial[0].second, {}};
  if (partial.size() > 1) {
    std::string names;
    for (const auto& [id, name] : partial) names += (names.empty() ? "" : ", ") + ("'" + name + "'");
    return {{}, {}, "'" + text + "' matches several sources: " + names};
  }
  // A full NDI name ("HOST (Name)") is taken as it is: the source waits for
  // its sender.
  if (!text.empty() && text.back() == ')' && text.find(" (") != std::string::npos) {
    // The id is kSourceIdPrefix followed by the text, the same form that ReceiveAll takes apart
    // with kSourceIdPrefixLength.
    return {kSourceIdPrefix + text, text, {}};
  }
  return {{}, {}, "no source matches '" + text + "'"};
}

// The frames of a receive run: statistics, snapshot, WAV, hooks.
class ReceiveSink : public FrameSink {
 public:
  // Keeps references to stats and options, which must outlive the sink; in ReceiveAll the stats
  // live in the same Watched and the options belong to the caller.
  ReceiveSink(ReceiveStats& stats, const ReceiveOptions& options, std::string snapshot, std::string wav)
      : stats_(stats), options_(options), snapshot_(std::move(snapshot)), wavPath_(std::move(wav)) {}

  void OnVideo(const std::string&, const VideoFrame& frame) override {
    // Exactly the pictures asked for: the ones after them are not counted.
    if (options_.frames >= 0 && taken_.fetch_add(1) >= options_.frames) return;
    const std::int64_t wall = WallNs();
    const std::int64_t steady = SteadyNs();
    std::int64_t none = 0;
    // The exchange succeeds only while the value is still 0, so only the first picture's steady
    // time is stored.
    firstVideo_.compare_exchange_strong(none, steady);
    stats_.Video(frame.mediaTime, frame.code, frame.width, frame.height, frame.stride, wall, steady);
    // At most one picture in 200 ms (200,000,000 ns) is copied for the snapshot; the pixels are
    // copied before the lock is taken, so the lock covers only the move.
    if (!snapshot_.empty() && steady - lastCopy_ >= 200'000'000) {
      lastCopy_ = steady;
      Picture picture{frame.code, frame.width, frame.height, frame.stride,
                      std::vector<std::uint8_t>(frame.data, frame.data + frame.bytes)};
      std::lock_guard<std::mutex> guard(pictureLock_);
      picture_ = std::move(picture);
    }
    // The caller's hook runs after the statistics, on the reader thread.
    if (options_.onVideo) options_.onVideo(frame);
  }

  void OnAudio(const std::string&, const AudioFrame& frame) override {
    stats_.Audio(frame.mediaTime, frame.samples, frame.rate, frame.channels, WallNs(), SteadyNs());
    // Sound goes to the WAV only when a path was given.
    if (!wavPath_.empty()) WriteWav(frame);
    if (options_.onAudio) options_.onAudio(frame);
  }

  // A bad record is only counted; its reason is not kept.
  void OnBadRecord(const std::string&, const std::string&) override { stats_.BadRecord(); }

  // Moves the kept picture out; ReceiveAll calls this once per source, after the runner has
  // stopped.
  Picture TakePicture() {
    std::lock_guard<std::mutex> guard(pictureLock_);
    return std::move(picture_);
  }

  // Closes the WAV file; true when every sound buffer of the run went into
  // it (false when none came or one could not be written).
  bool CloseWav() {
    // Read before Close, which ends IsOpen; the result is false when the file never opened, a
    // write failed or the close failed.
    const bool complete = wav_.IsOpen() && !wavFailed_;
    return wav_.Close() && complete;
  }
  // Steady time of the first picture read; 0 before it.
  std::int64_t FirstVideoNs() const { return firstVideo_.load(); }

 private:
  void WriteWav(const AudioFrame& frame) {
    // The file is opened lazily with the first buffer's rate and channels; a failed open sets
    // wavFailed_, so it is never tried again, and every later buffer returns at the next line.
    if (!wav_.IsOpen() && !wavFailed_) wavFailed_ = !wav_.Open(wavPath_, frame.rate, frame.channels);
    if (!wav_.IsOpen()) return;
    // Buffers in another format are skipped for the whole run, and the change is logged only once.
    if (frame.rate != wav_.Rate() || frame.channels != wav_.Channels()) {
      if (!formatChangeLogged_) {
        pm::Log(pm::LogType::Normal, "", "pm-host: sound changed to %d Hz, %d channels; not written to the WAV\n",
                frame.rate, frame.channels);
      }
      formatChangeLogged_ = true;
      return;
    }
    // Samples are interleaved: 480 samples in stereo are 960 values, and the size_t product avoids
    // int overflow.
    const auto count = static_cast<std::size_t>(frame.samples) * static_cast<std::size_t>(frame.channels);
    bool written = false;
    // Float buffers are written as they are; Write takes the number of samples per channel, not
    // the number of values.
    if (frame.code == pm::kCodeFl32) {
      written = wav_.Write(reinterpret_cast<const float*>(frame.data), frame.samples);
    } else {
      std::vector<float> samples(count);
      const auto* in = reinterpret_cast<const std::int16_t*>(frame.data);
      // Every other code is read as 16-bit integers scaled by 1/32768: -32768 becomes -1.0 and
      // 32767 about 0.99997.
      for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(in[i]) / 32768.0f;
      written = wav_.Write(samples.data(), frame.samples);
    }
    // Only the first failure is logged; later buffers are still written, but CloseWav reports the
    // file as incomplete.
    if (!written && !wavFailed_) pm::Log(pm::LogType::Normal, "", "pm-host: cannot write to '%s'\n", wavPath_.c_str());
    wavFailed_ = wavFailed_ || !written;
  }

  ReceiveStats& stats_;
  const ReceiveOptions& options_;
  const std::string snapshot_;  // where the last picture goes; empty: nowhere
  const std::string wavPath_;   // where the sound goes; empty: nowhere
  // Stays 0 until the first counted picture sets it.
  std::atomic<std::int64_t> firstVideo_{0};
  std::atomic<std::int64_t> taken_{0};  // pictures handed to the sink
  // Reader thread only:
  std::int64_t lastCopy_ = INT64_MIN / 2;
  WavWriter wav_;  // closed by the owner after the readers stopped
  bool wavFailed_ = false;  // it could not be opened or written
  bool formatChangeLogged_ = false;
  std::mutex pictureLock_;  // guards picture_
  Picture picture_;
};

// One source of a receive run: what it was asked as, what it measures, and
// what it gave.
struct Watched {
  std::string text;  // as given
  // Resolved from text, or built directly from it when it starts with the id prefix.
  Match match;
  std::string snapshot, wav;  // its own files
  ReceiveStats stats;
  std::unique_ptr<ReceiveSink> sink;
  // Set by the dispatcher thread on a shutdown notification, read by the main loop, which then
  // ends the run.
  std::atomic<bool> shutdownAsked{false};
  std::atomic<int> ptzSupport{-1};  // -1 not told yet; 0 the sender takes no PTZ; 1 it does
  std::mutex modelLock;             // guards model
  std::string model;                // as the sender told it
  // Main thread only:
  bool commandsSent = false;
  // Only the first refusal is kept; it becomes the result's error when nothing earlier failed.
  std::string refused;  // the first command refused
  // Between refreshes the loop shows these stored values, so p50 and p99 are not recomputed on
  // every 20 ms pass.
  double shownP50 = 0, shownP99 = 0;  // latency on the progress line, refreshed once a second
  // Moved out by results(), so it is read only once, at the end.
  ReceiveResult result;
};

// Hands each frame to the sink of its source (on the queues' reader threads).
class SourceSinks : public FrameSink {
 public:
  // find maps a source id to its Watched; frames for ids it does not know yield null and are
  // dropped.
  explicit SourceSinks(std::function<Watched*(const std::string&)> find) : find_(std::move(find)) {}
  void OnVideo(const std::string& id, const VideoFrame& frame) override {
    if (Watched* w = find_(id)) w->sink->OnVideo(id, frame);
  }
  void OnAudio(const std::string& id, const AudioFrame& frame) override {
    if (Watched* w = find_(id)) w->sink->OnAudio(id, frame);
  }
  void OnBadRecord(const std::string& id, const std::string& reason) override {
    if (Watched* w = find_(id)) w->sink->OnBadRecord(id, reason);
  }

 private:
  const std::function<Watched*(const std::string&)> find_;
};

// Fixed field widths keep successive redraws aligned; snprintf cuts any text longer than the
// 256-byte buffer.
std::string ProgressText(const StatsSnapshot& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "state %d %-11s %6.2f fps %7llu frames %8.2f s audio %5llu drops  latency p50 %.2f ms p99 %.2f ms",
                s.state, StateName(s.state), s.recentFps, static_cast<unsigned long long>(s.frames), s.audioSeconds(),
                static_cast<unsigned long long>(s.drops), s.p50Ms, s.p99Ms);
  return text;
}

}  // namespace

namespace {

// Removes the folders "<prefix><pid>-..." in `base` whose process is gone.
void RemoveLeftovers(const std::filesystem::path& base, const std::string& prefix) {
  // With an error code the iterator does not throw; a folder that cannot be read yields no
  // entries.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::size_t digits = prefix.size();
    while (digits < name.size() && digits - prefix.size() < 9 && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // Skips names with no digits, with digits running to the end, or with digits not followed by
    // '-', such as "pm-host-demo-1234" or "pm-host-demo-12x-".
    if (digits == prefix.size() || digits >= name.size() || name[digits] != '-') continue;
    const int pid = std::stoi(name.substr(prefix.size(), digits - prefix.size()));
    std::error_code ignored;
    // Folders of this process, of running processes, and entries that are not folders are kept.
    if (pid != pm::CurrentProcessId() && !pm::ProcessAlive(pid) && entry.is_directory(ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

// An empty base means the system temporary folder; an empty result means no folder could be made.
std::string MakePrivateTempFolder(const std::string& prefix, std::string base) {
  std::error_code error;
  if (base.empty()) base = std::filesystem::temp_directory_path(error).string();
  if (error) return {};
  RemoveLeftovers(base, prefix);
  // The pid between the prefix and the '-' lets RemoveLeftovers of a later run tell whether this
  // process is gone.
  const std::string own = prefix + std::to_string(pm::CurrentProcessId()) + "-";
  // Up to 8 tries, each with a fresh short id; create_directory returns false when the folder
  // already exists.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path folder = std::filesystem::path(base) / (own + pm::NewShortId());
    if (std::filesystem::create_directory(folder, error)) {
      // Only the owner may read, write or enter the folder; a failure to set this does not stop
      // the folder from being returned.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
      return folder.string();
    }
  }
  // Empty when all 8 names were taken or could not be made.
  return {};
}

void PrintLogTail(std::FILE* to, const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line.size() > 300 ? line.substr(0, 300) + "..." : line);
  if (all.empty()) return;
  const std::size_t first = all.size() > lines ? all.size() - lines : 0;
  std::fprintf(to, "pm-host: the runner's log, its last %zu of %zu lines:\n", all.size() - first, all.size());
  for (std::size_t i = first; i < all.size(); ++i) std::fprintf(to, "  %s\n", all[i].c_str());
  std::fflush(to);
}

// Clears the drawn progress lines under the same lock as the drawing, so a log line never lands
// inside them; the next DrawProgressLines draws them again below it.
void WriteLogLine(const char* line) {
  std::lock_guard<std::mutex> guard(g_lineLock);
  if (g_linesDrawn > 0) {
    std::fputs(ClearDrawnLines().c_str(), stderr);
    std::fflush(stderr);
  }
  pm::WriteToStderr(line);
}

// Seconds are rounded to milliseconds, so 1.23456 becomes 1.235; a negative first-picture time and
// empty commands or error are left out.
json ReceiveResult::ToJson() const {
  json out = stats.ToJson();
  out["source"] = name;
  out["unique_id"] = id;
  out["runner_exit"] = runnerExit;
  out["runner_cpu_seconds"] = std::round(runnerCpuSeconds * 1000) / 1000;
  if (firstPictureSeconds >= 0) out["first_picture_seconds"] = std::round(firstPictureSeconds * 1000) / 1000;
  if (!commands.empty()) out["commands"] = commands;
  if (!error.empty()) out["error"] = error;
  return out;
}

// Empty when no source was resolved; otherwise one line per command, then one summary line.
std::string SummaryText(const ReceiveResult& r) {
  if (r.id.empty()) return {};
  const StatsSnapshot& s = r.stats;
  std::string out;
  for (const json& command : r.commands) {
    const json& sent = command["sent"];
    // The sent value is a string for tally and shot events and JSON for PTZ commands, which is
    // dumped.
    out += command.value("command", "") + " " + (sent.is_string() ? sent.get<std::string>() : pmjson::Dump(sent)) +
           ": " + (command.contains("refused") ? "refused: " + command.value("refused", "") : "accepted") + "\n";
  }
  // Text longer than the 512-byte buffer is cut by snprintf, as with a very long name.
  char text[512];
  std::snprintf(text, sizeof text,
                "%s: %llu frames", r.name.c_str(), static_cast<unsigned long long>(s.frames));
  out += text;
  // The picture format is shown only when a picture came, and the sound format below only when a
  // sound buffer came.
  if (s.frames > 0) {
    std::snprintf(text, sizeof text, " (%dx%d '%s', stride %u) at %.2f fps", s.width, s.height,
                  CodeText(s.videoCode).c_str(), s.stride, s.fps);
    out += text;
  }
  std::snprintf(text, sizeof text, ", %.2f s of sound", s.audioSeconds());
  out += text;
  if (s.audioBuffers > 0) {
    std::snprintf(text, sizeof text, " (%d Hz, %d channels)", s.audioRate, s.audioChannels);
    out += text;
  }
  std::snprintf(text, sizeof text,
                ", %llu drops, %llu bad records, latency p50 %.2f ms p99 %.2f ms, last state %d (%s), runner exit %d",
                static_cast<unsigned long long>(s.drops), static_cast<unsigned long long>(s.badRecords), s.p50Ms,
                s.p99Ms, s.state, StateName(s.state), r.runnerExit);
  return out + text;
}

namespace {

// "+ name<TAB>id<TAB>url" or "- ...", or as one JSON line.
std::string ListLine(const ListOptions& options, bool available, const std::string& id, const std::string& name,
                     const std::string& url, double seconds) {
  // In once mode the final list holds only present sources, so it has no "+ " or "- " mark and no
  // time; otherwise the time since the start is rounded to milliseconds.
  if (!options.json) {
    return std::string(options.once ? "" : available ? "+ " : "- ") + name + "\t" + id + "\t" + url + "\n";
  }
  json line{{"id", id}, {"name", name}, {"url", url}};
  if (!options.once) {
    line["available"] = available;
    line["seconds"] = std::round(seconds * 1000) / 1000;
  }
  return pmjson::Dump(line) + "\n";
}

// Why a list may be empty although senders run.
std::string NothingFoundText() {
  std::string text = "no source found; senders of another user or on another network are not seen";
  // Named only when the variable is set and not empty.
  if (const char* dir = std::getenv("NDI_LOOPBACK_DIR"); dir != nullptr && *dir != '\0') {
    text += std::string(" (the loopback runtime looks in NDI_LOOPBACK_DIR=") + dir + ")";
  }
  return text;
}

}  // namespace

// Returns 1 when the runner does not start, ends during the run, exits with a non-zero status, or
// nothing was found; otherwise 0. Without once, each change is printed as it comes; with once, one
// list is printed at the end.
int Discover(const ListOptions& options) {
  SourceTable table;
  std::atomic<int> appeared{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> lastChangeNs{0};  // since `start`
  std::mutex outLock;  // guards writes to options.out from the dispatcher thread, and urls
  std::map<std::string, std::string> urls;  // id -> where it was last announced
  // This callback runs on the dispatcher thread while the main thread polls below, hence the
  // atomics and outLock.
  Host host(options.host, [&](const std::string& command, const json& message) {
    const bool available = command == notification::kSourceAvailable;
    // Every other notification is ignored.
    if (!available && command != notification::kSourceUnavailable) return;
    const std::string id = pmjson::FieldAsString(message, key::kUniqueId, "");
    std::string name = pmjson::FieldAsString(message, key::kName, "");
    // The name is taken from the table before Set erases the id, so the "- " line can still show
    // it.
    if (!available) {
      for (const auto& [known, knownName] : table.Copy()) {
        if (known == id) name = knownName;
      }
    }
    table.Set(available, id, name);
    // Counts announcements, repeats of the same id included; only zero matters at the end.
    if (available) ++appeared;
    const auto since = std::chrono::steady_clock::now() - start;
    // The time of the last change, which settled() measures the quiet period from.
    lastChangeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    {
      std::lock_guard<std::mutex> guard(outLock);
      // The URL is kept for a later "- " line and for the final list; an id never announced gets
      // an empty URL.
      if (available) urls[id] = pmjson::FieldAsString(message, key::kUrl, "");
      if (!options.once) {
        std::fputs(ListLine(options, available, id, name, urls[id], std::chrono::duration<double>(since).count()).c_str(),
                   options.out);
        std::fflush(options.out);
      }
    }
    if (options.onChange) options.onChange(available, id, name);
  }, nullptr);
  if (!host.Start()) return 1;
  host.GetSession().StartDiscovery();
  // A seconds value of 0 or less sets no time limit in the loop below.
  const auto end = start + std::chrono::milliseconds(static_cast<std::int64_t>(options.seconds * 1000));
  // True only in once mode, once at least kSettleMs has passed both since the start and since the
  // last change.
  const auto settled = [&] {
    const auto now = std::chrono::steady_clock::now();
    const auto quiet = now - (start + std::chrono::nanoseconds(lastChangeNs.load()));
    return options.once && now - start >= std::chrono::milliseconds(ListOptions::kSettleMs) &&
           quiet >= std::chrono::milliseconds(ListOptions::kSettleMs);
  };
  // Polls every 50 ms until the time ends, the list settles, an interruption is asked, or the
  // runner ends.
  while ((options.seconds <= 0 || std::chrono::steady_clock::now() < end) && !settled() &&
         !Interrupted(options.interrupted) && host.RunnerRunning()) {
    std::this_thread::sleep_for(50ms);
  }
  // Ctrl-C on a terminal reaches the runner too, which then ends in order.
  const bool died = !host.RunnerRunning() && !Interrupted(options.interrupted);
  // Discovery is stopped only while the runner can still answer.
  if (host.RunnerRunning()) host.GetSession().StopDiscovery();
  const int runnerExit = host.Stop();
  if (died || runnerExit != 0) {
    pm::Log(pm::LogType::Normal, "", "pm-host: the runner ended %s with status %d\n",
            died ? "during the run" : "after it", runnerExit);
    return 1;
  }
  const std::map<std::string, std::string> present = table.Copy();
  if (options.once) {
    // Printed after the runner stopped, from the table as it was at the end.
    for (const auto& [id, name] : present) std::fputs(ListLine(options, true, id, name, urls[id], 0).c_str(), options.out);
    std::fflush(options.out);
  }
  // Fails when nothing was ever announced, or in once mode when no source is left at the end.
  if (appeared == 0 || (options.once && present.empty())) {
    pm::Log(pm::LogType::Normal, "", "pm-host: %s\n", NothingFoundText().c_str());
    return 1;
  }
  return 0;
}

// ReceiveAll returns one result per Watched and always makes at least one, so front() exists.
ReceiveResult Receive(const ReceiveOptions& options) { return ReceiveAll(options, {options.source}).front(); }

// "out/shot.png" with n 2 gives "out/shot-2.png"; a path without an extension, such as "shot",
// gives "shot-2".
std::string NumberedPath(const std::string& path, std::size_t n) {
  const std::filesystem::path p(path);
  return (p.parent_path() / (p.stem().string() + "-" + std::to_string(n) + p.extension().string())).string();
}

std::vector<ReceiveResult> ReceiveAll(const ReceiveOptions& options, const std::vector<std::string>& texts) {
  // With no texts there is still one Watched, with an empty text.
  const std::size_t count = std::max<std::size_t>(texts.size(), 1);
  // The vector is never resized, so the pointers in byId and the references held by the sinks stay
  // valid for the whole run.
  std::vector<Watched> watched(count);
  for (std::size_t i = 0; i < count; ++i) {
    Watched& w = watched[i];
    w.text = i < texts.size() ? texts[i] : std::string();
    // With several sources each gets its own files: FILE-1.png, FILE-2.png...
    w.snapshot = options.snapshot.empty() || count == 1 ? options.snapshot : NumberedPath(options.snapshot, i + 1);
    w.wav = options.wav.empty() || count == 1 ? options.wav : NumberedPath(options.wav, i + 1);
    w.sink = std::make_unique<ReceiveSink>(w.stats, options, w.snapshot, w.wav);
  }
  // Moves each result out of its Watched; every exit below calls it once.
  const auto results = [&] {
    std::vector<ReceiveResult> out;
    for (Watched& w : watched) out.push_back(std::move(w.result));
    return out;
  };
  for (Watched& w : watched) {
    for (const std::string* path : {&w.snapshot, &w.wav}) {
      // Files are checked before the runner starts; the first source whose file cannot be written
      // ends the run, and its result holds the error.
      if (!path->empty() && w.result.error.empty()) w.result.error = CannotWrite(*path);
    }
    if (!w.result.error.empty()) return results();
  }
  SourceTable table;
  std::mutex idLock;  // guards byId
  std::map<std::string, Watched*> byId;
  // Called from the dispatcher thread and the reader threads, hence idLock.
  const auto find = [&](const std::string& id) -> Watched* {
    std::lock_guard<std::mutex> guard(idLock);
    const auto found = byId.find(id);
    return found == byId.end() ? nullptr : found->second;
  };
  SourceSinks sinks(find);

  // Availability notifications fill the table; the others act only on ids already in byId and are
  // dropped before it is filled.
  Host host(options.host, [&](const std::string& command, const json& message) {
    const std::string id = pmjson::FieldAsString(message, key::kUniqueId, "");
    if (command == notification::kSourceAvailable) {
      table.Set(true, id, pmjson::FieldAsString(message, key::kName, ""));
    } else if (command == notification::kSourceUnavailable) {
      table.Set(false, id, "");
    } else if (Watched* w = find(id)) {
      if (command == notification::kUpdateConnectionState) {
        w->stats.State(static_cast<int>(pmjson::FieldAsInteger(message, key::kState, 0)));
      } else if (command == notification::kUpdateProduction) {
        w->stats.Produces(static_cast<int>(pmjson::FieldAsInteger(message, key::kProduces, 0)));
      } else if (command == notification::kUpdatePtzCommandSuite) {
        // An empty suite means the sender takes no PTZ; any other suite means it does.
        w->ptzSupport = pmjson::FieldAsString(message, key::kSuite, "").empty() ? 0 : 1;
        std::lock_guard<std::mutex> guard(w->modelLock);
        w->model = pmjson::FieldAsString(message, key::kModel, "");
      } else if (command == notification::kTriggerShutdown) {
        w->shutdownAsked = true;
      }
    }
    if (options.onNotification) options.onNotification(command, message);
  }, &sinks);

  // An error already set is kept; every result gets the runner's exit status.
  const auto failAll = [&](const std::string& error, int runnerExit) {
    for (Watched& w : watched) {
      if (w.result.error.empty()) w.result.error = error;
      w.result.runnerExit = runnerExit;
    }
    return results();
  };
  // -1 stands for a runner that never started.
  if (!host.Start()) return failAll("the runner did not start (see the lines above)", -1);
  Session& session = host.GetSession();

  bool discovering = false;
  for (Watched& w : watched) {
    // A text starting with the id prefix is used as the id directly, with the rest as its name,
    // and needs no discovery.
    if (w.text.rfind(kSourceIdPrefix, 0) == 0) {
      w.match = {w.text, w.text.substr(kSourceIdPrefixLength), {}};
      continue;
    }
    // Discovery starts at most once, and only if some text needs resolving; the sources then
    // resolve one after another, each waiting up to its own discoverySeconds.
    if (!discovering) session.StartDiscovery();
    discovering = true;
    w.match = Resolve(table, w.text, options.discoverySeconds, options.interrupted);
  }
  if (discovering) session.StopDiscovery();
  for (Watched& w : watched) {
    // The first source without a match fails every result; host.Stop() provides the exit status.
    if (!w.match.error.empty()) return failAll(w.match.error, host.Stop());
  }
  std::set<std::string> ids;
  for (Watched& w : watched) ids.insert(w.match.id);
  // Two texts resolving to one id, such as an id and its name, would share one byId entry, so the
  // run is refused.
  if (ids.size() != watched.size()) return failAll("a source is named twice", host.Stop());
  {
    // byId is filled only now, so find drops any frames and notifications that came earlier.
    std::lock_guard<std::mutex> guard(idLock);
    for (Watched& w : watched) {
      w.result.id = w.match.id;
      w.result.name = w.match.name;
      byId[w.match.id] = &w;
    }
  }

  // For example, the bandwidth "audio_only" is sent as "ndi_bandwidth_audio_only".
  const json config = {{"bandwidth", "ndi_bandwidth_" + options.bandwidth}};
  // The start time from which firstPictureSeconds is measured.
  const std::int64_t startSourceNs = SteadyNs();
  for (Watched& w : watched) {
    if (!session.StartSource(w.match.id, config)) return failAll("the task did not answer start_source", host.Stop());
  }

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Records a command and its reply; refused when no reply came, the reply
  // has "pm::error", the source is not receiving, or PTZ went to a sender
  // that takes none.
  const auto record = [&](Watched& w, const std::string& kind, const json& sent, const std::optional<json>& reply) {
    // Checked without latency percentiles, which the decision does not need.
    const StatsSnapshot now = w.stats.Snapshot(SteadyNs(), /*latency=*/false);
    std::string why;
    if (!reply) {
      why = "no reply";
    } else if (reply->contains("pm::error")) {
      why = "the task answered " + pmjson::Dump((*reply)["pm::error"]);
    } else if (now.state != 2 && now.frames == 0 && now.audioBuffers == 0) {
      why = "the source is not receiving (state " + std::to_string(now.state) + ", " + StateName(now.state) + ")";
    } else if (kind == "ptz" && w.ptzSupport == 0) {
      why = "the sender takes no PTZ commands";
    }
    // A missing reply is recorded as JSON null.
    json entry = {{"command", kind}, {"sent", sent}, {"reply", reply ? *reply : json()}};
    if (!why.empty()) entry["refused"] = why;
    if (!why.empty() && w.refused.empty()) {
      w.refused = kind + " " + (sent.is_string() ? sent.get<std::string>() : pmjson::Dump(sent)) + " refused: " + why;
    }
    w.result.commands.push_back(std::move(entry));
  };
  // Set 10 s in the past so that the first pass prints at once.
  auto lastPrint = std::chrono::steady_clock::now() - 10s;
  auto lastLatency = lastPrint;
  bool printedTerminal = false;
  for (;;) {
    // Starts true only when a frame or time limit was asked; a frame limit is cleared below by any
    // source that is still short of it.
    bool allDone = options.frames >= 0 || options.seconds >= 0;
    std::vector<StatsSnapshot> now;
    const auto t = std::chrono::steady_clock::now();
    // Percentiles are computed at most once a second, and only when progress is shown.
    const bool refreshLatency = options.progress != Progress::None && t - lastLatency >= 1s;
    if (refreshLatency) lastLatency = t;
    bool shutdown = false;
    for (Watched& w : watched) {
      now.push_back(w.stats.Snapshot(SteadyNs(), /*latency=*/false));
      StatsSnapshot& s = now.back();
      // Runner CPU is sampled once, on the first pass that sees a picture; 0 marks it as not yet
      // taken.
      if (s.frames > 0 && w.result.runnerCpuAtFirstPicture == 0) {
        w.result.runnerCpuAtFirstPicture = pm::ProcessCpuSeconds(host.RunnerPid());
      }
      const bool receiving = s.state == static_cast<int>(ConnectionState::kReceiving);
      // Commands go out once per source, when it receives or after 5 s in any case, so a source
      // that never connects still has its commands recorded, as refused.
      if (!w.commandsSent && (receiving || s.frames > 0 || s.audioBuffers > 0 || elapsed() > 5)) {
        w.commandsSent = true;
        // A tally of "both" sends TALLY_LIVE_ON and then TALLY_PREVIEW_ON; "live" or "preview"
        // sends only its own event.
        for (const char* tally : {"live", "preview"}) {
          if (options.tally != tally && options.tally != "both") continue;
          const std::string event = std::string("TALLY_") + (tally[0] == 'l' ? "LIVE" : "PREVIEW") + "_ON";
          record(w, "tally", tally, session.ShotEvent(w.match.id, event));
        }
        for (const json& ptz : options.ptz) record(w, "ptz", ptz, session.PtzCommand(w.match.id, ptz));
        for (const std::string& event : options.shotEvents) {
          record(w, "shot event", event, session.ShotEvent(w.match.id, event));
        }
        if (options.whileReceiving) options.whileReceiving(session, w.match.id);
      }
      // The sink counts no pictures beyond the limit, so this compares with exactly the pictures
      // asked for.
      if (options.frames >= 0 && s.frames < static_cast<std::uint64_t>(options.frames)) allDone = false;
      shutdown = shutdown || w.shutdownAsked;
      if (refreshLatency) {
        const StatsSnapshot withLatency = w.stats.Snapshot(SteadyNs());
        w.shownP50 = withLatency.p50Ms;
        w.shownP99 = withLatency.p99Ms;
      }
      s.p50Ms = w.shownP50;
      s.p99Ms = w.shownP99;
    }
    const bool done = (options.seconds >= 0 && elapsed() >= options.seconds) || (options.frames >= 0 && allDone) ||
                      Interrupted(options.interrupted) || shutdown || !host.RunnerRunning() || session.Ended();
    // One line per source; with several, each names its source.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // The "[1] " prefix appears only when several sources are watched.
      lines.push_back((watched.size() > 1 ? "[" + std::to_string(i + 1) + "] " : std::string()) + ProgressText(now[i]));
    }
    // A terminal redraws at most every 250 ms and plain lines come once a second; Progress::None
    // prints nothing.
    if (options.progress == Progress::Terminal && t - lastPrint >= 250ms) {
      DrawProgressLines(options.out, lines);
      printedTerminal = true;
      lastPrint = t;
    } else if (options.progress == Progress::Lines && t - lastPrint >= 1s) {
      for (const std::string& line : lines) std::fprintf(options.out, "%s\n", line.c_str());
      std::fflush(options.out);
      lastPrint = t;
    }
    // The break comes after printing, so the last pass can still show the final numbers.
    if (done) break;
    std::this_thread::sleep_for(20ms);
  }
  // Leaves the last progress lines on screen and moves below them.
  if (printedTerminal) EndProgressLine(options.out);
  // Ctrl-C on a terminal reaches the runner too, which then ends in order.
  const bool runnerDied = !host.RunnerRunning() && !Interrupted(options.interrupted);

  // The memory bases and the runner's CPU are read before the sources stop, while the runner still
  // runs.
  const std::vector<std::string> bases = session.MemoryBases();
  const double cpu = pm::ProcessCpuSeconds(host.RunnerPid());
  for (Watched& w : watched) session.StopSource(w.match.id);
  // With no discovery running, the last stop_source ends the task and the
  // runner with it.
  const int runnerExit = host.Stop();
  for (Watched& w : watched) {
    ReceiveResult& result = w.result;
    // A runner that died replaces any error already recorded.
    if (runnerDied) result.error = "the runner ended during the run";
    if (w.sink->FirstVideoNs() != 0) {
      // Seconds from starting the sources to the first picture counted by this source's sink.
      result.firstPictureSeconds = static_cast<double>(w.sink->FirstVideoNs() - startSourceNs) / 1e9;
    }
    result.memoryBases = bases;
    result.runnerCpuSeconds = cpu;
    result.ptz = w.ptzSupport == 1;
    {
      std::lock_guard<std::mutex> guard(w.modelLock);
      result.model = w.model;
    }
    result.runnerExit = runnerExit;
    if (result.error.empty() && result.runnerExit != 0) {
      result.error = "the runner exited with status " + std::to_string(result.runnerExit);
    }
    // Closed only after host.Stop(), so no reader thread writes to the file meanwhile.
    const bool wavComplete = w.sink->CloseWav();
    // The final snapshot includes the latency percentiles.
    result.stats = w.stats.Snapshot(SteadyNs());
    // Nothing of what was asked, a sender gone or a command refused fails the
    // run, with one line saying which.
    const StatsSnapshot& s = result.stats;
    const std::string last = "last state " + std::to_string(s.state) + " (" + StateName(s.state) + ")";
    // Whether state 2 ever appears among the recorded states, which decides the hint in the error
    // below.
    const bool everReceived = std::find(s.states.begin(), s.states.end(), 2) != s.states.end();
    // Pictures are expected unless the bandwidth is audio only; with frames 0 neither pictures nor
    // sound are required.
    const bool pictures = options.bandwidth != "audio_only" && options.frames != 0;
    // Precedence: an earlier error, then a sender that went away, then nothing received, then a
    // refused command; the WAV and snapshot checks add an error only when none is set.
    if (!result.error.empty()) {
      // The runner's failure says most.
    } else if (s.state == static_cast<int>(ConnectionState::kSenderGone)) {
      result.error = "the sender of '" + result.name + "' went away; " + last;
    } else if ((pictures && s.frames == 0) || (!pictures && s.audioBuffers == 0 && options.frames != 0)) {
      result.error = std::string(pictures ? "no pictures" : "no sound") + " from '" + result.name + "'" +
                     (everReceived ? "" : ": the source was never found or never received") + "; " + last;
    } else if (!w.refused.empty()) {
      result.error = w.refused;
    }
    if (!w.wav.empty() && !wavComplete && result.error.empty()) {
      // No sound buffers at all are reported differently from buffers that could not be written.
      result.error = (result.stats.audioBuffers == 0 ? "no sound for " : "the sound could not be written to ") + w.wav;
    }
    if (!w.snapshot.empty()) {
      Picture picture = w.sink->TakePicture();
      // An empty conversion or a failed PNG write fails the run only when nothing else did.
      const std::vector<std::uint8_t> rgb = ToRgb(picture);
      if (rgb.empty() || !WritePng(w.snapshot, picture.width, picture.height, rgb)) {
        if (result.error.empty()) result.error = "no picture for the snapshot " + w.snapshot;
      }
    }
    // 0 when no error was set on any path above, otherwise 1.
    result.exitStatus = result.error.empty() ? 0 : 1;
  }
  return results();
}

ProbeResult Probe(ReceiveOptions options) {
  // Without a frame or time limit, a probe receives for 2 seconds.
  if (options.seconds < 0 && options.frames < 0) options.seconds = 2;
  return ProbeResult{Receive(options)};
}

json ProbeResult::ToJson() const {
  const StatsSnapshot& s = received.stats;
  // The video and audio objects appear only when such frames came.
  json out{{"source", received.name}, {"unique_id", received.id}, {"ptz", received.ptz}, {"model", received.model}};
  if (s.frames > 0) {
    out["video"] = {{"width", s.width}, {"height", s.height}, {"format", CodeText(s.videoCode)},
                    {"fps", std::round(s.fps * 100) / 100}};
  }
  if (s.audioBuffers > 0) out["audio"] = {{"rate", s.audioRate}, {"channels", s.audioChannels}};
  if (!received.error.empty()) out["error"] = received.error;
  return out;
}

std::string ProbeResult::Text() const {
  // Empty when no source was resolved, as with SummaryText.
  if (received.id.empty()) return {};
  const StatsSnapshot& s = received.stats;
  char line[256];
  std::string out = received.name + "\t" + received.id + "\n";
  if (s.frames > 0) {
    std::snprintf(line, sizeof line, "  video: %dx%d '%s' at %.2f fps\n", s.width, s.height,
                  CodeText(s.videoCode).c_str(), s.fps);
  } else {
    std::snprintf(line, sizeof line, "  video: none\n");
  }
  out += line;
  if (s.audioBuffers > 0) {
    std::snprintf(line, sizeof line, "  audio: %d Hz, %d channels\n", s.audioRate, s.audioChannels);
  } else {
    std::snprintf(line, sizeof line, "  audio: none\n");
  }
  out += line;
  out += std::string("  ptz: ") + (received.ptz ? "yes" : "no") + "\n";
  return out + "  model: " + (received.model.empty() ? "not told" : received.model) + "\n";
}

int RunDemo(const DemoOptions& options) {
  // With --json the one JSON document is the only thing on `out`; every
  // other line goes to `err`.
  std::FILE* info = options.json ? options.err : options.out;
  // Each run gets its own folder; folders of demo runs whose process is gone are removed there.
  const std::string folder = MakePrivateTempFolder("pm-host-demo-");
  if (folder.empty()) {
    std::fprintf(options.err, "pm-host demo: cannot make a temporary folder\n");
    return 1;
  }
  // The sender and the runner both get this folder as NDI_LOOPBACK_DIR, so they find each other
  // only there.
  const std::string registry = folder + "/registry";
  const std::string senderPath = options.senderPath.empty() ? Locate(Companion::Sender) : options.senderPath;

  std::mutex readyLock;  // guards senderName
  std::condition_variable readyChanged;
  std::string senderName;
  ChildProcess sender;
  ChildOptions child;
  child.path = senderPath;
  // The sender runs 60 s longer than the receive, with the seconds truncated to an integer, so it
  // outlives the run.
  child.args = {"--name", "pm-host demo", "--pattern", options.lossy ? "blocks" : "bars",
                "--width", std::to_string(kDemoWidth), "--height", std::to_string(kDemoHeight),
                "--fps", "30", "--seconds", std::to_string(static_cast<int>(options.seconds) + 60)};
  child.env = {{"NDI_LOOPBACK_DIR", registry}};
  child.captureStdout = true;
  // Runs for each stdout line of the sender; only a JSON object with "event" "ready" counts, and
  // its name is passed to the waiting thread.
  child.onLine = [&](const std::string& line) {
    const json event = pmjson::ParseUntrusted(line);
    if (!event.is_object() || event.value("event", "") != "ready") return;
    {
      std::lock_guard<std::mutex> guard(readyLock);
      senderName = event.value("name", "");
    }
    readyChanged.notify_all();
  };
  int status = 1;
  std::error_code ignored;
  if (senderPath.empty() || !sender.Start(child)) {
    std::fprintf(options.err, "pm-host demo: cannot start the sender %s\n", senderPath.c_str());
    std::filesystem::remove_all(folder, ignored);
    return 1;
  }
  std::string name;
  {
    std::unique_lock<std::mutex> lock(readyLock);
    // Waits up to 10 s; the predicate also catches a ready line that came before the wait began.
    readyChanged.wait_for(lock, 10s, [&] { return !senderName.empty(); });
    name = senderName;
  }
  if (name.empty()) {
    std::fprintf(options.err, "pm-host demo: the sender did not start\n");
  } else {
    if (!options.quiet) {
      std::fprintf(options.err, "pm-host demo: sending %s as '%s'; receiving for %.0f s\n",
                   options.lossy ? "numbered colour bars and a ramp" : "colour bars and a 1 kHz tone", name.c_str(),
                   options.seconds);
      std::fflush(options.err);
    }
    // Atomic because the hooks below run on reader threads.
    std::atomic<std::uint64_t> goodPictures{0}, badPictures{0}, goodSound{0}, badSound{0};
    std::mutex firstLock;  // guards firstProblem
    std::string firstProblem;
    // Keeps only the first problem seen, from either hook.
    auto problem = [&](const std::string& what) {
      std::lock_guard<std::mutex> guard(firstLock);
      if (firstProblem.empty()) firstProblem = what;
    };
    ReceiveOptions receive;
    receive.host = options.host;
    receive.host.env["NDI_LOOPBACK_DIR"] = registry;
    // The runner's own lines go to a file, shown when something went wrong.
    const bool ownLog = receive.host.runnerLog.empty() && !options.liveRunnerLog;
    if (ownLog) receive.host.runnerLog = folder + "/runner.log";
    receive.source = name;
    receive.seconds = options.seconds;
    receive.snapshot = options.png;
    receive.progress = options.quiet ? Progress::None : options.progress;
    receive.out = options.err;
    receive.interrupted = options.interrupted;
    // Written only by the video hook, so it needs no lock.
    std::int64_t lastNumber = -1;  // reader thread only
    receive.onVideo = [&](const VideoFrame& frame) {
      std::string check;
      if (options.lossy) {
        // Through a lossy codec: the bars within a tolerance, and each
        // picture's number one above the last.
        const BlocksReading r = ReadBlocks(frame);
        check = r.problem;
        // The first picture only sets lastNumber; after that 41 following 40 passes, while 43
        // following 41 is reported. lastNumber follows each picture even when it was damaged.
        if (check.empty() && lastNumber >= 0 && r.number != lastNumber + 1) {
          check = "picture " + std::to_string(r.number) + " after " + std::to_string(lastNumber);
        }
        lastNumber = r.number;
      } else {
        check = CheckBars(frame);
      }
      // Each picture adds to exactly one of the two counters.
      ++(check.empty() ? goodPictures : badPictures);
      if (!check.empty()) problem("picture: " + check);
    };
    receive.onAudio = [&](const AudioFrame& frame) {
      std::int64_t first = 0;
      // The first sample position returned in first is not used afterwards.
      const std::string check = options.lossy ? CheckRampSound(frame, &first, 1e-4f) : CheckTone(frame);
      ++(check.empty() ? goodSound : badSound);
      if (!check.empty()) problem("sound: " + check);
    };
    const ReceiveResult result = Receive(receive);
    const bool senderLived = sender.Running();
    if (!senderLived) std::fprintf(options.err, "pm-host demo: the sender ended during the run\n");
    // The snapshot on disk must show the bars too; through a lossy codec
    // no pixel is exact, so there it must be a readable picture of the
    // stream's size (its pictures were checked within tolerances above).
    if (result.exitStatus == 0) {
      std::string check;
      if (options.lossy) {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
        if (!ReadPng(options.png, &width, &height, &rgb)) {
          check = "cannot read " + options.png;
        } else if (width != kDemoWidth || height != kDemoHeight) {
          check = "a " + std::to_string(width) + "x" + std::to_string(height) + " picture, not " +
                  std::to_string(kDemoWidth) + "x" + std::to_string(kDemoHeight);
        }
      } else {
        check = CheckBarsPng(options.png);
      }
      if (!check.empty()) problem("snapshot " + options.png + ": " + check);
    }
    int left = 0;
    // The shared memory segments still present under the run's bases after the runner stopped; any
    // left fails the demo.
    for (const std::string& base : result.memoryBases) left += CountSegments(base);
    // Passing needs a clean receive, a living sender, at least one intact picture and sound
    // buffer, nothing damaged, no bad records, no segments left and no problem seen.
    const bool intact = result.exitStatus == 0 && senderLived && goodPictures > 0 && badPictures == 0 && goodSound > 0 &&
                        badSound == 0 && result.stats.badRecords == 0 && left == 0 && firstProblem.empty();
    if (!result.error.empty()) std::fprintf(options.err, "pm-host demo: %s\n", result.error.c_str());
    if (!firstProblem.empty()) std::fprintf(options.err, "pm-host demo: first damage seen: %s\n", firstProblem.c_str());
    if (left > 0) std::fprintf(options.err, "pm-host demo: %d segments are left in /dev/shm\n", left);
    if (options.json) {
      json out = result.ToJson();
      out["pictures_intact"] = goodPictures.load();
      out["pictures_damaged"] = badPictures.load();
      out["sound_buffers_intact"] = goodSound.load();
      out["sound_buffers_damaged"] = badSound.load();
      out["segments_left"] = left;
      out["png"] = options.png;
      out["passed"] = intact;
      if (!firstProblem.empty()) out["first_damage"] = firstProblem;
      std::fprintf(options.out, "%s\n", pmjson::Dump(out).c_str());
    } else if (!result.id.empty()) {
      std::fprintf(options.out, "%s\n", SummaryText(result).c_str());
      std::fprintf(options.out, "pictures intact: %llu of %llu; sound buffers intact: %llu of %llu\n",
                   static_cast<unsigned long long>(goodPictures.load()),
                   static_cast<unsigned long long>(goodPictures.load() + badPictures.load()),
                   static_cast<unsigned long long>(goodSound.load()),
                   static_cast<unsigned long long>(goodSound.load() + badSound.load()));
    }
    if (intact) {
      std::fprintf(info, "pm-host demo: frames arrived intact; wrote %s\n", options.png.c_str());
      status = 0;
    } else {
      // The tail of the runner's log helps only when the demo wrote it itself, and is not shown in
      // quiet mode.
      if (ownLog && !options.quiet) PrintLogTail(options.err, receive.host.runnerLog);
      std::fprintf(options.err, "pm-host demo: FAILED\n");
    }
  }
  // Once the sender started, every path ends here: the sender is stopped and the folder with its
  // registry and log is removed.
  sender.Terminate();
  std::filesystem::remove_all(folder, ignored);
  std::fflush(options.out);
  std::fflush(options.err);
  return status;
}

}  // namespace pmhost
