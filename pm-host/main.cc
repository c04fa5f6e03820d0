// pm-host: the reference host. Starts pm-runner with the task module, and
// drives it over the command connection and the frame queues.
//
//   pm-host list [--seconds S] [--once] [--json]
//   pm-host receive SOURCE... [--seconds S | --frames N] [--bandwidth highest|lowest|audio_only]
//                  [--snapshot FILE.png] [--wav FILE.wav] [--ptz JSON]... [--tally live|preview|both]
//                  [--shot-event TEXT]... [--json]
//   pm-host probe SOURCE [--seconds S] [--json]
//   pm-host demo [--png FILE] [--sender PATH] [--json]
// --runner PATH, --module PATH, --runner-log FILE, --trace FILE, -v and -q
// may come before or after the command (default: the programs found beside
// pm-host, see locate.h; the runner's log in the run's temporary folder).
//
// Exit status: 0 success; 1 the job failed (also: nothing of what was asked
// came, the sender went away, a command was refused); 2 a usage error.
// Standard output carries the results (with --json exactly one JSON
// document); progress, log lines and errors go to standard error.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "pm-host/console.h"
#include "pm-host/locate.h"
#include "pm-host/process.h"
#include "pm-host/receive.h"
#include "pm/runtime/context.h"
#include "pm/runtime/json.h"
#include "pm/runtime/system.h"

namespace {

constexpr int kExitUsage = 2;

std::atomic<bool> g_interrupted{false};

// The default of --runner, --module or --sender as help shows it.
std::string DefaultPath(pmhost::Companion companion) {
  const std::string path = pmhost::LocateIn(companion, pmhost::ProgramDirectory());
  return path.empty() ? std::string("none found beside pm-host") : path;
}

// How much pm-host says besides its results.
struct Talk {
  bool verbose = false;  // the runner's log live on stderr
  bool quiet = false;    // only the results (and a failure's one line)
};

// The options of the host itself, on the main command and on each command,
// so that they may be given before or after it.
void AddHostOptions(CLI::App* app, pmhost::HostOptions& host, Talk& talk, std::string& trace) {
  app->add_option("--runner", host.runnerPath, "the runner program")
      ->check(CLI::ExistingFile)
      ->default_str(DefaultPath(pmhost::Companion::Runner));
  app->add_option("--module", host.modulePath, "the task module")
      ->check(CLI::ExistingFile)
      ->default_str(DefaultPath(pmhost::Companion::Module));
  app->add_option("--runner-log", host.runnerLog, "write the runner's log lines to this file")
      ->default_str("runner.log in the run's temporary folder, its last lines shown when the run fails");
  app->add_option("--trace", trace,
                  "write every message with the runner and every queue record, decoded, as JSON lines to FILE "
                  "(-: stderr)");
  auto* verbose = app->add_flag("-v,--verbose", talk.verbose, "show the runner's log on stderr as it comes");
  app->add_flag("-q,--quiet", talk.quiet, "print only the results: no progress, no log")->excludes(verbose);
}

// A check of a number option: a finite number of at least 0 (`whole`: digits
// only) named in the message as a number of `what`.
CLI::Validator NumberOf(const std::string& what, bool whole) {
  return CLI::Validator(
      [what, whole](std::string& text) {
        bool ok = !text.empty() && text.size() <= 18;
        if (ok && whole) {
          ok = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        } else if (ok) {
          char* end = nullptr;
          const double value = std::strtod(text.c_str(), &end);
          ok = end != text.c_str() && *end == '\0' && std::isfinite(value) && value >= 0 && value <= 1e9;
        }
        return ok ? std::string() : "not a number of " + what + ": '" + text + "'";
      },
      "", "");
}

const std::vector<std::string> kCommands = {"list", "receive", "probe", "demo"};
// The options of the main command that take a value (the word after one is
// not the command).
const std::vector<std::string> kValueOptions = {"--runner", "--module", "--runner-log", "--trace"};

// How many single-character edits turn `a` into `b`.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The line for a command word that is none of ours, naming the nearest one;
// empty when the first word that is not an option is a command (or there is
// none).
std::string UnknownCommand(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (std::find(kValueOptions.begin(), kValueOptions.end(), word) != kValueOptions.end()) {
      ++i;  // its value
      continue;
    }
    if (!word.empty() && word[0] == '-') continue;
    if (std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end()) return {};
    std::string nearest = kCommands[0];
    for (const std::string& command : kCommands) {
      if (EditDistance(word, command) < EditDistance(word, nearest)) nearest = command;
    }
    if (EditDistance(word, nearest) <= 2) return "unknown command '" + word + "'; did you mean '" + nearest + "'?";
    std::string all;
    for (std::size_t c = 0; c < kCommands.size(); ++c) {
      all += (c == 0 ? "" : c + 1 == kCommands.size() ? " and " : ", ") + kCommands[c];
    }
    return "unknown command '" + word + "'; the commands are " + all;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pm-host: the reference host of the NDI source task.\n"
               "Results go to stdout; progress, errors and (with -v) the runner's log to stderr.\n"
               "Exit status: 0 success, 1 the job failed (also: nothing of what was asked came, the sender went\n"
               "away, a PTZ command, tally or shot event was refused), 2 a usage error."};
  app.set_version_flag("--version", "pm-host " PM_VERSION);
  app.require_subcommand(1);
  pmhost::HostOptions host;
  Talk talk;
  std::string tracePath;
  AddHostOptions(&app, host, talk, tracePath);

  pmhost::ListOptions list;
  CLI::App* listCommand = app.add_subcommand("list", "discover NDI sources; print each as it appears and vanishes (none found: status 1)");
  listCommand->add_option("--seconds", list.seconds, "how long to watch (0: until interrupted)")
      ->check(NumberOf("seconds", false))
      ->capture_default_str();
  listCommand->add_flag("--once", list.once,
                        "print the senders present once the list has settled (or --seconds passed), then end");
  listCommand->add_flag("--json", list.json, "print one JSON document a line");

  pmhost::ReceiveOptions receive;
  bool json = false;
  std::vector<std::string> ptz;
  std::vector<std::string> receiveSources;
  CLI::App* receiveCommand = app.add_subcommand("receive", "receive one source, or several on one runner");
  receiveCommand
      ->add_option("SOURCE", receiveSources,
                   "NDI name, unique id, or text matching exactly one name; several: each on the same runner, "
                   "with a progress line each and FILE-1.png, FILE-2.png... for their files")
      ->required();
  auto* seconds = receiveCommand->add_option("--seconds", receive.seconds, "receive for S seconds")
                      ->check(NumberOf("seconds", false))
                      ->default_str("until interrupted");
  auto* frames = receiveCommand->add_option("--frames", receive.frames, "receive exactly N pictures")
                     ->check(NumberOf("pictures", true))
                     ->default_str("until interrupted");
  seconds->excludes(frames);
  receiveCommand->add_option("--bandwidth", receive.bandwidth, "what the sender sends")
      ->check(CLI::IsMember({"highest", "lowest", "audio_only"}))
      ->capture_default_str();
  receiveCommand->add_option("--snapshot", receive.snapshot, "write the last picture as PNG");
  receiveCommand->add_option("--wav", receive.wav, "write the sound as WAV");
  receiveCommand->add_option("--ptz", ptz, "a PTZ command as JSON, e.g. {\"command\":\"Zoom\",\"zoom\":0.5}")
      ->check([](const std::string& text) {
        const auto value = nlohmann::json::parse(text, nullptr, false);
        if (!value.is_object()) return std::string("not a JSON object: ") + text;
        // The commands the task carries out; it drops any other in silence.
        static const std::vector<std::string> known = {
            "RecallPreset", "StorePreset",   "PanTilt",      "PanTiltSpeed",   "Zoom",       "AutoFocus",
            "Focus",        "FocusSpeed",    "AutoExposure", "ExposureManual", "BalanceMode"};
        const auto command = value.find("command");
        if (command != value.end() && command->is_string() &&
            std::find(known.begin(), known.end(), command->get<std::string>()) != known.end()) {
          return std::string();
        }
        std::string names;
        for (const std::string& name : known) names += (names.empty() ? "" : ", ") + name;
        return "no PTZ command the task knows (" + names + "): " + text;
      });
  receiveCommand->add_option("--tally", receive.tally, "tally to send")
      ->check(CLI::IsMember({"live", "preview", "both"}));
  receiveCommand->add_option("--shot-event", receive.shotEvents, "a shot event to send");
  receiveCommand->add_flag("--json", json, "print the summary as one JSON document");

  pmhost::ReceiveOptions probe;
  bool probeJson = false;
  CLI::App* probeCommand =
      app.add_subcommand("probe", "receive one source briefly; print what it offers (picture, sound, PTZ, model)");
  probeCommand->add_option("SOURCE", probe.source, "NDI name, unique id, or text matching exactly one name")
      ->required();
  probeCommand->add_option("--seconds", probe.seconds, "how long to receive")
      ->check(NumberOf("seconds", false))
      ->default_str("2");
  probeCommand->add_flag("--json", probeJson, "print the result as one JSON document");

  pmhost::DemoOptions demo;
  CLI::App* demoCommand = app.add_subcommand("demo", "send colour bars from a private sender, receive and check them");
  demoCommand->add_option("--sender", demo.senderPath, "the test sender")
      ->check(CLI::ExistingFile)
      ->default_str(DefaultPath(pmhost::Companion::Sender));
  demoCommand->add_option("--png", demo.png, "where to write the snapshot (relative: in the current folder)")
      ->capture_default_str();
  demoCommand->add_flag("--json", demo.json, "print the summary as one JSON document");
#ifdef PM_NDI_VENDOR_RUNTIME
  demo.lossy = true;  // built on the vendor runtime
#endif
  demoCommand->add_flag("--lossy", demo.lossy,
                        "check the pictures within a lossy codec's tolerance (the vendor runtime's; the default when "
                        "built on it)");
  for (CLI::App* command : {listCommand, receiveCommand, probeCommand, demoCommand}) AddHostOptions(command, host, talk, tracePath);

  // In UTF-8 on every system (on Windows from the wide command line: argv
  // there has lost what the ANSI code page cannot spell).
  const std::vector<std::string> arguments = pm::ProgramArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  if (const std::string unknown = UnknownCommand(arguments); !unknown.empty()) {
    std::fprintf(stderr, "pm-host: %s\n", unknown.c_str());
    return kExitUsage;
  }
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    // Help and --version end with 0; every mistake on the line with 2.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  pm::GetContext()->logSink = [](pm::LogType, const char* line) { pmhost::WriteLogLine(line); };
  pmhost::OnInterrupt(&g_interrupted);
  if (!tracePath.empty()) {
    host.trace = pmhost::Trace::Open(tracePath);  // from here on the run's time counts
    if (!host.trace) return 1;
  }
  // The progress line goes to stderr: rewritten in place on a terminal,
  // unless the runner's log (-v) or the trace is written there too.
  const bool sharedStderr = talk.verbose || tracePath == "-";
  const pmhost::Progress progress = talk.quiet ? pmhost::Progress::None
                                    : pmhost::StderrIsTerminal() && !sharedStderr ? pmhost::Progress::Terminal
                                                                                  : pmhost::Progress::Lines;

  if (*demoCommand) {
    demo.host = host;
    demo.interrupted = &g_interrupted;
    demo.progress = demo.json ? pmhost::Progress::None : progress;
    demo.quiet = talk.quiet;
    demo.liveRunnerLog = talk.verbose;
    return pmhost::RunDemo(demo);
  }
  // The runner's log goes to a file in the run's temporary folder, shown
  // when the run fails.
  std::string runFolder;
  if (!talk.verbose && host.runnerLog.empty()) {
    runFolder = pmhost::MakePrivateTempFolder("pm-host-");
    if (!runFolder.empty()) host.runnerLog = runFolder + "/runner.log";
  }
  int status = 1;
  std::string failure;  // the line saying why, last on stderr
  if (*listCommand) {
    list.host = host;
    list.interrupted = &g_interrupted;
    status = pmhost::Discover(list);
  } else if (*probeCommand) {
    probe.host = host;
    probe.interrupted = &g_interrupted;
    const pmhost::ProbeResult result = pmhost::Probe(probe);
    failure = result.received.error;
    std::printf("%s", probeJson ? (pmjson::Dump(result.ToJson()) + "\n").c_str() : result.Text().c_str());
    std::fflush(stdout);
    status = result.received.exitStatus;
  } else {
    receive.host = host;
    receive.interrupted = &g_interrupted;
    receive.progress = json ? pmhost::Progress::None : progress;
    for (const std::string& text : ptz) receive.ptz.push_back(nlohmann::json::parse(text));
    const std::vector<pmhost::ReceiveResult> results = pmhost::ReceiveAll(receive, receiveSources);
    // One source: its summary as ever; several: each, and with --json one
    // document {"sources": [...]}.
    nlohmann::json documents = nlohmann::json::array();
    status = 0;
    for (const pmhost::ReceiveResult& result : results) {
      if (!result.error.empty() && failure.find(result.error) == std::string::npos) {
        failure += (failure.empty() ? "" : "\npm-host: ") + result.error;
      }
      status = std::max(status, result.exitStatus);
      if (json) {
        documents.push_back(result.ToJson());
      } else if (!result.id.empty()) {
        std::printf("%s\n", pmhost::SummaryText(result).c_str());
      }
    }
    if (json) {
      const nlohmann::json& document = results.size() == 1 ? documents[0] : nlohmann::json{{"sources", documents}};
      std::printf("%s\n", pmjson::Dump(document).c_str());
    }
    std::fflush(stdout);
  }
  if (!runFolder.empty()) {
    if (status != 0 && !talk.quiet) pmhost::PrintLogTail(stderr, host.runnerLog);
    std::error_code ignored;
    std::filesystem::remove_all(runFolder, ignored);
  }
  if (!failure.empty()) std::fprintf(stderr, "pm-host: %s\n", failure.c_str());
  return status;
}
