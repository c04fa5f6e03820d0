/*
 * Gives the tests that run real programs their shared helpers: reading the runner's log, starting
 * ndi-testsrc in a case's registry folder while its JSON event lines are collected, host and
 * receive options that point at the built runner and module, a whole scenario in which a sender
 * dies and another takes its port, and looks into /proc and /dev/shm. A Sender's events are filled
 * on its process's reader thread and read under lock_ by Find and WaitFor. UsageOf is the base
 * that LevelOf and ExpectBackAtLevel repeat and compare.
 */
#include "e2e_support.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace pmtest {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Folder::ReadRunnerLog() const {
  std::ifstream in(RunnerLog());
  // Reads the whole log; a log that was never written gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Sender::Start(const Folder& folder, const std::string& name, std::vector<std::string> args) {
  pmhost::ChildOptions o;
  o.path = PM_TESTSRC_PATH;
  o.args = {"--name", name};
  // Two minutes unless the caller says how long.
  if (std::find(args.begin(), args.end(), "--seconds") == args.end() &&
      std::find(args.begin(), args.end(), "--frames") == args.end()) {
    o.args.insert(o.args.end(), {"--seconds", "120"});
  }
  // The caller's arguments follow the name and the default length, so a test adds to them and
  // never has to repeat them.
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {{"NDI_LOOPBACK_DIR", folder.Registry()}};
  // At 0 the variable is not set, and the runtime picks the port itself.
  if (folder.firstPort != 0) o.env["NDI_LOOPBACK_FIRST_PORT"] = std::to_string(folder.firstPort);
  o.captureStdout = true;
  // Runs on the child's stdout reader thread. A line that does not parse as a JSON object is
  // dropped, since parse without exceptions gives a discarded value instead.
  o.onLine = [this](const std::string& line) {
    json event = json::parse(line, nullptr, false);
    std::lock_guard<std::mutex> guard(lock_);
    if (event.is_object()) events_.push_back(std::move(event));
  };
  // True only once the sender has printed "ready" within kPatience; Name() reads its name from
  // that event.
  return process_.Start(std::move(o)) && WaitFor("ready");
}

// Events are searched in the order they arrived; an empty match accepts the first event of the
// kind, and a JSON null means none was seen.
json Sender::Find(const std::string& kind, const std::function<bool(const json&)>& match) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const json& e : events_) {
    if (e.value("event", "") == kind && (!match || match(e))) return e;
  }
  return nullptr;
}

// Polls Find until it gives an event or kPatience runs out.
bool Sender::WaitFor(const std::string& kind, const std::function<bool(const json&)>& match) {
  return pmtest::WaitFor([&] { return !Find(kind, match).is_null(); }, kPatience);
}

pmhost::HostOptions HostOptionsFor(const Folder& folder) {
  return {.runnerPath = PM_RUNNER_PATH,
          .modulePath = PM_MODULE_PATH,
          .env = {{"NDI_LOOPBACK_DIR", folder.Registry()}},
          .runnerLog = folder.RunnerLog()};
}

pmhost::ReceiveOptions ReceiveFrom(const Folder& folder, const std::string& source) {
  pmhost::ReceiveOptions o;
  o.host = HostOptionsFor(folder);
  o.source = source;
  // Receive's progress lines go to this test's standard error.
  o.out = stderr;
  return o;
}

// Counts by name prefix: with bases {"pm-a"} and entries "pm-a0", "pm-a1" and "x" it gives 2.
// Empty bases match nothing, and an unreadable /dev/shm leaves the iterator at its end, giving 0.
int SegmentsOf(const std::vector<std::string>& bases) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    for (const std::string& base : bases) count += !base.empty() && name.rfind(base, 0) == 0 ? 1 : 0;
  }
  return count;
}

void ExpectNothingOfTheSenderAtAGoneSendersPort(const Folder& folder, bool receivedFirst) {
  // Only the width tells the two senders apart: 640x360 for Own, 320x180 for Other.
  constexpr int kOwnWidth = 640, kOtherWidth = 320;
  const auto args = [](int width) { return BlocksArgs(width, width * 9 / 16, {"--no-audio"}); };
  Sender own, other, again;
  ASSERT_TRUE(own.Start(folder, "Own", args(kOwnWidth)));
  const std::string id = pmhost::kSourceIdPrefix + own.Name();
  std::mutex lock;  // guards widths and states
  std::vector<int> widths, states;
  const auto seen = [&](const std::vector<int>& of, int value, int count) {
    return pmtest::WaitFor([&] {
      std::lock_guard<std::mutex> guard(lock);
      return std::count(of.begin(), of.end(), value) >= count;
    }, kPatience);
  };
  // True only if the killed sender was reaped within kPatience.
  const auto kill = [&] {
    own.Process().Signal(SIGKILL);
    return own.Process().Wait(kPatience).has_value();
  };
  std::atomic<bool> stop{false};
  pmhost::ReceiveOptions o = ReceiveFrom(folder, id);
  o.seconds = 120;
  o.interrupted = &stop;
  o.onVideo = [&](const pmhost::VideoFrame& frame) {
    std::lock_guard<std::mutex> guard(lock);
    widths.push_back(frame.width);
  };
  o.onNotification = [&](const std::string& command, const nlohmann::json& message) {
    // Only connection states are kept, in the order they arrive.
    if (command != "pm::tsrc::update_connection_state") return;
    std::lock_guard<std::mutex> guard(lock);
    states.push_back(static_cast<int>(pmjson::FieldAsInteger(message, "state", 0)));
  };
  bool up = false;
  std::vector<int> statesWhileTaken;
  std::thread starts;
  // Every step runs inside whileReceiving and in order: ten of Own's pictures, the kill, state 3,
  // Other's start, six quiet seconds, a snapshot of the states, then Own again. If any step fails,
  // stop still ends Receive and up stays false.
  if (receivedFirst) {
    o.whileReceiving = [&](pmhost::Session&, const std::string&) {
      if (seen(widths, kOwnWidth, 10) && kill() && seen(states, 3, 1) && other.Start(folder, "Other", args(kOtherWidth))) {
        // For longer than a gone sender stays listed (and than the 5 s a
        // source once waited before it looked again), nothing of the other.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        {
          std::lock_guard<std::mutex> guard(lock);
          statesWhileTaken = states;
        }
        up = again.Start(folder, "Own", args(kOwnWidth));
        seen(widths, kOwnWidth, 20);
      }
      stop = true;
    };
  } else {
    // Own is gone before Receive starts. Other and the new Own start on a thread of their own
    // while the source is already looking.
    ASSERT_TRUE(kill());
    starts = std::thread(
        [&] { up = other.Start(folder, "Other", args(kOtherWidth)) && again.Start(folder, "Own", args(kOwnWidth)); });
    o.whileReceiving = [&](pmhost::Session&, const std::string&) {
      seen(widths, kOwnWidth, 10);
      stop = true;
    };
  }
  const pmhost::ReceiveResult result = pmhost::Receive(o);
  // Joined before up is read, so the starting thread has finished writing it.
  if (starts.joinable()) starts.join();
  ExpectOrderlyEnd(result, folder);
  EXPECT_TRUE(up);
  std::lock_guard<std::mutex> guard(lock);
  if (receivedFirst) {
    // No new state while only Other listened at the port; 1 and 2 follow once, when Own returns.
    EXPECT_EQ(statesWhileTaken, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 1, 2}));
  }
  // Started while the gone sender is listed, a source may take the other's
  // first pictures before the other is listed there (the vendor runtime lists
  // a new sender some time after it starts); none after its own.
  const auto first = receivedFirst ? widths.begin() : std::find(widths.begin(), widths.end(), kOwnWidth);
  // Without receivedFirst, the count starts at Own's first picture, because pictures of Other
  // before it are allowed.
  EXPECT_GE(std::count(first, widths.end(), kOwnWidth), 10);
  EXPECT_EQ(std::count(first, widths.end(), kOtherWidth), 0) << "pictures of the sender at the gone one's port";
}

void ExpectOrderlyEnd(const pmhost::ReceiveResult& result, const Folder& folder) {
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.runnerExit, 0) << folder.ReadRunnerLog();
  EXPECT_FALSE(result.memoryBases.empty());
  EXPECT_EQ(SegmentsOf(result.memoryBases), 0);
  EXPECT_EQ(result.stats.badRecords, 0u);
}

std::optional<ProcessUsage> UsageOf(pid_t pid) {
  const std::string proc = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  ProcessUsage usage;
  std::error_code error;
  // A process that is gone sets error, and nullopt is returned.
  usage.descriptors = static_cast<int>(std::distance(std::filesystem::directory_iterator(proc + "/fd", error), {}));
  if (error) return std::nullopt;
  // For this process, the iterator's own open directory is counted among its descriptors.
  if (pid == 0) --usage.descriptors;  // the directory stream itself
  std::ifstream status(proc + "/status");
  if (!status) return std::nullopt;
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the tag after spaces, which atoi skips; the memory values are in kB, as
    // /proc gives them.
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) usage.residentKiB = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) usage.privateKiB = std::atol(line.c_str() + 8);
  }
  return usage;
}

std::optional<ProcessUsage> LevelOf(pid_t pid) {
  std::optional<ProcessUsage> level = UsageOf(pid);
  // Five looks, 10 ms apart: descriptors 12, 13, 12, 12, 12 give 12, so a descriptor held for a
  // moment drops out.
  for (int i = 0; i < 4 && level; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::optional<ProcessUsage> now = UsageOf(pid);
    if (!now) return std::nullopt;
    level->descriptors = std::min(level->descriptors, now->descriptors);
    level->threads = std::min(level->threads, now->threads);
    level->residentKiB = std::max(level->residentKiB, now->residentKiB);
    level->privateKiB = std::max(level->privateKiB, now->privateKiB);
  }
  return level;
}

void ExpectBackAtLevel(pid_t pid, const ProcessUsage& level, const std::string& what) {
  std::optional<ProcessUsage> now;
  // Only descriptors and threads are awaited and compared; memory is not checked here.
  pmtest::WaitFor([&] {
    now = UsageOf(pid);
    return now && now->descriptors == level.descriptors && now->threads == level.threads;
  }, kPatience);
  ASSERT_TRUE(now.has_value()) << what << ": the process is gone";
  EXPECT_EQ(now->descriptors, level.descriptors) << what << ": descriptors";
  EXPECT_EQ(now->threads, level.threads) << what << ": threads";
}

std::vector<std::string> SharedMemoryMappedBy(pid_t pid) {
  // The set keeps one name for a segment mapped several times, and the result is sorted.
  std::set<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  const std::string folder = "/dev/shm/";
  while (std::getline(maps, line)) {
    // The name runs to the end, or to the " (deleted)" of an unlinked entry.
    const std::size_t at = line.find(folder), from = at + folder.size(), to = line.find(" (deleted)");
    if (at != std::string::npos) names.insert(line.substr(from, to - from));
  }
  return {names.begin(), names.end()};
}

}  // namespace pmtest
