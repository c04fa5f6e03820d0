#pragma once
// The jobs of the pm-host command line, as a library so that the end-to-end
// tests run them in-process against the real runner and sender:
//   Discover  - `pm-host list`: sources as they appear and vanish;
//   Receive   - `pm-host receive`: one source for a while, with snapshot,
//               WAV, PTZ, tally and shot events, progress and a summary;
//   Probe     - `pm-host probe`: what one source offers, from a short receive;
//   RunDemo   - `pm-host demo`: its own sender in a private registry,
//               received and checked.
// Each starts its own runner through a Host and stops it before returning.

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pm-host/host.h"
#include "pm-host/stats.h"

namespace pmhost {

enum class Progress { None, Terminal, Lines };

struct ListOptions {
  HostOptions host;
  double seconds = 5;
  // Once the list has settled (kSettleMs without a change, and at least
  // kSettleMs after the start), print the senders present and end; `seconds`
  // still bounds the wait.
  bool once = false;
  static constexpr int kSettleMs = 1500;
  // One JSON document a line: each change {"available","id","name","seconds"}
  // (the seconds since the start), or with `once` each sender {"id","name"}.
  bool json = false;
  std::FILE* out = stdout;
  const std::atomic<bool>* interrupted = nullptr;  // set by SIGINT
  // Every change, as it happens (on the dispatcher's thread): added or not,
  // the id and the name.
  std::function<void(bool available, const std::string& id, const std::string& name)> onChange;
};

// Runs discovery for options.seconds (or until settled, with `once`);
// returns 0, or 1 (with a line on stderr) when the runner could not be
// started or did not end in order (it died during the run), or when no
// source was found (the line says where senders may be hidden).
int Discover(const ListOptions& options);

struct ReceiveOptions {
  HostOptions host;
  std::string source;             // NDI name, unique id or part of one name
  double seconds = -1;            // < 0: no time limit
  std::int64_t frames = -1;       // < 0: no frame limit
  std::string bandwidth = "highest";  // highest | lowest | audio_only
  std::string snapshot;           // PNG of the last picture
  std::string wav;                // the sound
  std::vector<nlohmann::json> ptz;      // execute_ptz_command bodies
  std::string tally;              // "", live, preview, both
  std::vector<std::string> shotEvents;
  double discoverySeconds = 5;    // how long to look for the source
  Progress progress = Progress::None;
  std::FILE* out = stderr;        // the progress line
  const std::atomic<bool>* interrupted = nullptr;
  // Extra per-frame work (checks); on the queue's reader thread.
  std::function<void(const VideoFrame&)> onVideo;
  std::function<void(const AudioFrame&)> onAudio;
  // Every notification (on the dispatcher's thread), after the job's own use.
  NotificationListener onNotification;
  // Runs on the main thread once the source is receiving (or after 5 s
  // without), after the PTZ, tally and shot events went out; with the session.
  std::function<void(Session&, const std::string& id)> whileReceiving;
};

struct ReceiveResult {
  int exitStatus = 1;      // of the job: 0 when it ran to its end and kept its outputs
  std::string id;          // the source's unique id
  std::string name;
  std::string error;       // why it did not run
  int runnerExit = -1;
  double runnerCpuSeconds = 0;           // user + system time of pm-runner, read before stop_source
  double firstPictureSeconds = -1;       // from sending start_source to reading the first picture; -1: none
  double runnerCpuAtFirstPicture = 0;    // runnerCpuSeconds as it was when the first picture was read (20 ms)
  std::vector<std::string> memoryBases;  // of the source's queue (its segments' names start so)
  StatsSnapshot stats;
  // Each PTZ command, tally and shot event sent, with the task's reply:
  // {"command", "sent", "reply" (null when none came), "refused" with why}.
  nlohmann::json commands = nlohmann::json::array();
  // What the sender told of PTZ: whether it takes commands, its model name.
  bool ptz = false;
  std::string model;
  nlohmann::json ToJson() const;
};

// The job fails (exitStatus 1, `error` saying why) when the runner failed,
// nothing of what was asked came (no picture, or no sound with
// "audio_only"), the sender went away (state 3 at the end), a command was
// refused (a reply with "pm::error" or none, a source not receiving, PTZ to
// a sender without it), or an output file could not be written. With
// `frames` it stops at exactly that many pictures.
ReceiveResult Receive(const ReceiveOptions& options);

// Several sources at once on one runner, as a host does (`options.source` is
// not used): a result for each, in the order given. Each source is resolved,
// started, counted, sent the commands and judged on its own; with more than
// one, `snapshot` and `wav` name a file per source, FILE-1.png, FILE-2.png
// and so on (NumberedPath), and the progress shows a line per source,
// "[n] " in front. With `frames` the run ends when every source has them.
std::vector<ReceiveResult> ReceiveAll(const ReceiveOptions& options, const std::vector<std::string>& sources);

// "dir/shot.png" and 2 give "dir/shot-2.png".
std::string NumberedPath(const std::string& path, std::size_t n);

// A human summary: a line per command sent (its reply), then one line of
// figures; empty when no source was resolved.
std::string SummaryText(const ReceiveResult& result);

// What a source offers, from a short receive (`pm-host probe`).
struct ProbeResult {
  ReceiveResult received;
  nlohmann::json ToJson() const;
  std::string Text() const;
};

// Receives options.source for options.seconds (2 s when not set) and reads
// what it offers; exitStatus as Receive's.
ProbeResult Probe(ReceiveOptions options);

struct DemoOptions {
  HostOptions host;
  std::string senderPath;        // empty: ndi-testsrc found beside this program (locate.h)
  std::string png = "demo.png";
  double seconds = 5;
  Progress progress = Progress::None;
  std::FILE* out = stdout;       // the summary (with json: only the JSON document)
  std::FILE* err = stderr;       // progress and failures (with json: every other line too)
  bool quiet = false;            // no progress; on failure only its line, not the runner's log
  bool liveRunnerLog = false;    // the runner's log on stderr as it comes (else in the demo's folder)
  const std::atomic<bool>* interrupted = nullptr;
  bool json = false;
  // The runtime compresses pictures (the vendor's): the sender sends the
  // "blocks" pattern and its ramp sound, checked within tolerances, instead
  // of bars and tone checked exactly.
  bool lossy = false;
};

// Returns the exit status: 0 only when pictures and sound arrived intact and
// the snapshot on disk shows the bars.
int RunDemo(const DemoOptions& options);

// A new folder of ours (mode 0700) in `base` (default: the system's
// temporary folder), named `prefix`, this process's id, "-" and a fresh short
// id; empty when none can be made. The folders of that prefix left by
// processes that are gone (a run that was killed) are removed first.
std::string MakePrivateTempFolder(const std::string& prefix, std::string base = {});

// Prints the last `lines` lines of the runner's log at `path` (each cut at
// 300 bytes) under a line saying so; nothing when it is empty.
void PrintLogTail(std::FILE* to, const std::string& path, std::size_t lines = 20);

// A log line for standard error: clears a progress line drawn on the
// terminal first, so that the two never share a line. The log sink of
// pm-host.
void WriteLogLine(const char* line);

}  // namespace pmhost
