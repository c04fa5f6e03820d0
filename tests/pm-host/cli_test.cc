// The command line of every program, run as programs: the exit statuses (0
// success, 1 the job failed, 2 a usage error; pm-runner's own 3), host
// options before and after the command, --version and --help, --json output
// that is exactly one document, failures that exit non-zero; and
// `pm-host demo` itself, which must pass (its snapshot showing the bars).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* program;  // its path
  // {folder} {sender} {dying-runner} {dying-sender} stand for paths and the
  // running sender's name.
  std::vector<std::string> args;
  int status;
  const char* out;  // nullptr: not checked; "": nothing; else a text it holds
  const char* err = "";  // a text standard error holds
  bool sender = false;   // a sender runs in the registry
  bool json = false;     // standard output is exactly one JSON document
  bool errEmpty = false; // standard error holds nothing at all
  bool ptzSender = false; // the sender takes PTZ commands and tells its model, "Cli Cam"
  bool secondSender = false;  // a second sender, {sender2}, sends 32x8 pictures
  bool killedRunBefore = false;  // the temporary folder holds what a killed run left
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, ExitsWithItsStatusAndPrintsWhereItShould) {
  const Case& c = GetParam();
  pmtest::Folder folder;
  pmtest::Sender sender, sender2;
  if (c.secondSender) {
    ASSERT_TRUE(sender2.Start(folder, "Cli2", {"--width", "32", "--height", "8", "--fps", "60"}));
  }
  if (c.sender) {
    std::vector<std::string> args{"--width", "64", "--height", "16", "--fps", "60"};
    if (c.ptzSender) args.insert(args.end(), {"--ptz", "--model", "Cli Cam"});
    ASSERT_TRUE(sender.Start(folder, "Cli", args));
  }
  // Not a module; and a runner that dies (SIGKILL) once its task has started
  // discovery for the host.
  std::ofstream(folder.path + "/not-a-module.so") << "text";
  const std::string dying = folder.path + "/dying-runner";
  std::ofstream(dying) << "#!/bin/sh\n\"" << PM_RUNNER_PATH << "\" \"$@\" 2>\"$0.log\" &\npid=$!\n"
                       << "until grep -q 'creating discovery' \"$0.log\"; do sleep 0.05; done\n"
                       << "kill -9 $pid\nwait $pid\n";
  ::chmod(dying.c_str(), 0755);
  // A sender killed 2 s after it started.
  const std::string dyingSender = folder.path + "/dying-sender";
  std::ofstream(dyingSender) << "#!/bin/sh\n\"" << PM_TESTSRC_PATH << "\" \"$@\" &\npid=$!\nsleep 2\nkill -9 $pid\n";
  ::chmod(dyingSender.c_str(), 0755);

  // Run to its end, standard output and error apart (the runner's log goes
  // with the host's).
  pmhost::ChildOptions o;
  o.path = c.program;
  const std::pair<std::string, std::string> names[] = {
      {"{folder}", folder.path}, {"{dying-runner}", dying}, {"{dying-sender}", dyingSender}, {"{sender}", c.sender ? sender.Name() : ""},
      {"{sender2}", c.secondSender ? sender2.Name() : ""}};
  for (std::string arg : c.args) {
    for (const auto& [name, value] : names) {
      if (const std::size_t at = arg.find(name); at != std::string::npos) arg.replace(at, name.size(), value);
    }
    o.args.push_back(arg);
  }
  // A temporary folder of the case's own: every run leaves it as it found
  // it, and removes what a killed run left there.
  const std::string tmp = folder.path + "/tmp";
  std::filesystem::create_directories(tmp + (c.killedRunBefore ? "/pm-host-999999999-killed" : ""));
  if (c.killedRunBefore) std::ofstream(tmp + "/pm-host-999999999-killed/runner.log") << "a killed run's log\n";
  o.env = {{"NDI_LOOPBACK_DIR", folder.Registry()}, {"TMPDIR", tmp}};
  o.stderrPath = folder.RunnerLog();
  o.captureStdout = true;
  std::mutex lock;  // guards out
  std::string out;
  o.onLine = [&](const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    out += line + "\n";
  };
  int status = -1;
  {
    pmhost::ChildProcess child;
    ASSERT_TRUE(child.Start(std::move(o)));
    status = child.Wait(90s).value_or(-2);
  }  // joins the reader of standard output
  const std::string err = folder.ReadRunnerLog();
  EXPECT_EQ(status, c.status) << err;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in the temporary folder";
  // Nothing at all when "" is expected; else the text somewhere.
  if (c.out != nullptr) {
    EXPECT_TRUE(*c.out == '\0' ? out.empty() : out.find(c.out) != std::string::npos) << out;
  }
  EXPECT_NE(err.find(c.err), std::string::npos) << err;
  if (c.errEmpty) {
    EXPECT_EQ(err, "");
  }
  if (c.json) {
    const json document = json::parse(out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << out;
    if (c.sender && c.args[0] == "receive" && !c.secondSender) {
      EXPECT_EQ(document.value("frames", 0), 10) << out;  // --frames 10: exactly
      EXPECT_EQ(document.value("source", ""), sender.Name());
    }
  }
}

const std::vector<std::string> kHostOptions{"--runner", PM_RUNNER_PATH, "--module", PM_MODULE_PATH};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLine,
    ::testing::Values(
        // --version and --help end with 0 and print to standard output; help
        // shows the defaults. (Every program's come from the same parser.)
        Case{"HostVersion", PM_HOST_PATH, {"--version"}, 0, "pm-host "},
        Case{"HostHelp", PM_HOST_PATH, {"--help"}, 0, "2 a usage error"},
        Case{"ReceiveHelp", PM_HOST_PATH, {"receive", "--help"}, 0, "=highest"},
        Case{"RunnerHelp", PM_RUNNER_PATH, {"--help"}, 0, "--connect"},
        // Usage errors: 2 from every program, nothing on standard output.
        Case{"HostWithoutCommand", PM_HOST_PATH, {}, 2, "", "subcommand is required"},
        Case{"HostSecondsAndFrames", PM_HOST_PATH, {"receive", "x", "--seconds", "1", "--frames", "1"}, 2, ""},
        Case{"HostRunnerAfterCommandMissing", PM_HOST_PATH, {"receive", "x", "--runner", "{folder}/none"}, 2, "",
             "--runner"},
        Case{"HostUnknownCommand", PM_HOST_PATH, {"--runner", "lst", "lst"}, 2, "",
             "pm-host: unknown command 'lst'; did you mean 'list'?"},
        Case{"HostFarCommand", PM_HOST_PATH, {"play"}, 2, "", "unknown command 'play'; the commands are"},
        Case{"ReceiveSecondsNotANumber", PM_HOST_PATH, {"receive", "x", "--seconds", "abc"}, 2, "",
             "--seconds: not a number of seconds: 'abc'\n"},
        Case{"ReceiveSecondsNan", PM_HOST_PATH, {"receive", "x", "--seconds", "nan"}, 2, "", "number of seconds: 'nan'"},
        Case{"ListSecondsNegative", PM_HOST_PATH, {"list", "--seconds", "-1"}, 2, "", "number of seconds: '-1'"},
        Case{"ReceiveFramesNotWhole", PM_HOST_PATH, {"receive", "x", "--frames", "1.5"}, 2, "",
             "--frames: not a number of pictures: '1.5'"},
        Case{"HostBadPtz", PM_HOST_PATH, {"receive", "x", "--ptz", "[1]"}, 2, "", "not a JSON object"},
        Case{"RunnerWithoutConnect", PM_RUNNER_PATH, {"--module", PM_MODULE_PATH}, 2, ""},
        Case{"RunnerModuleMissing", PM_RUNNER_PATH, {"--module", "{folder}/none.so", "--connect", "1"}, 2, ""},
        Case{"TestsrcWithoutName", PM_TESTSRC_PATH, {"--width", "64"}, 2, "", "--name"},
        // Jobs that fail.
        Case{"RunnerModuleCannotRun", PM_RUNNER_PATH, {"--module", "{folder}/not-a-module.so", "--connect", "1"}, 3,
             "", "cannot load"},
        Case{"ReceiveWavCannotBeWritten", PM_HOST_PATH,
             Join({"receive", "{sender}", "--seconds", "1", "--wav", "{folder}/none/x.wav"}, kHostOptions), 1, "",
             "cannot write", true},
        Case{"ListRunnerDies", PM_HOST_PATH, {"list", "--seconds", "60", "--runner", "{dying-runner}"}, 1, nullptr,
             "during the run"},
        Case{"ReceiveNoSuchSource", PM_HOST_PATH, Join({"receive", "nobody", "--seconds", "1"}, kHostOptions), 1,
             "", "no source matches"},
        Case{"ListNothingFound", PM_HOST_PATH, Join({"list", "--seconds", "1"}, kHostOptions), 1, "",
             "no source found; senders of another user or on another network are not seen (the loopback runtime "
             "looks in NDI_LOOPBACK_DIR="},
        Case{"ListOnceNothingFound", PM_HOST_PATH, Join({"list", "--once", "--json", "--seconds", "2"}, kHostOptions), 1,
             "", "no source found"},
        Case{"ReceiveNeverFound", PM_HOST_PATH, Join({"receive", "VM (Nosuch)", "--seconds", "2"}, kHostOptions), 1,
             "VM (Nosuch): 0 frames", "no pictures from 'VM (Nosuch)': the source was never found or never received"},
        Case{"ReceivePtzRefused", PM_HOST_PATH,
             Join({"receive", "{sender}", "--frames", "5", "--ptz", R"({"command":"Zoom","zoom":0.5})"}, kHostOptions),
             1, "ptz {\"command\":\"Zoom\",\"zoom\":0.5}: refused: the sender takes no PTZ commands\n",
             "refused: the sender takes no PTZ commands", true},
        Case{"ReceivePtzUnknown", PM_HOST_PATH, {"receive", "x", "--ptz", R"({"command":"Bogus"})"}, 2, "",
             "no PTZ command the task knows"},
        Case{"DemoSenderKilled", PM_HOST_PATH, {"demo", "--sender", "{dying-sender}", "--png", "{folder}/d.png"}, 1,
             nullptr, "the sender ended during the run"},
        // Exactly the pictures asked for; the replies to tally and shot
        // events shown.
        Case{"ReceiveOneFrame", PM_HOST_PATH, Join({"receive", "{sender}", "--frames", "1"}, kHostOptions), 0,
             ": 1 frames (", "", true},
        Case{"ReceiveTenFramesAndEvents", PM_HOST_PATH,
             Join({"receive", "{sender}", "--frames", "10", "--tally", "both", "--shot-event", "Cut"}, kHostOptions), 0,
             "tally preview: accepted\nshot event Cut: accepted\n", "", true},
        // Progress on stderr, the runner's log hidden (shown when the run
        // fails), -v shows it live, -q prints only the result.
        Case{"ReceiveProgressOnStderr", PM_HOST_PATH, Join({"receive", "{sender}", "--seconds", "2"}, kHostOptions), 0,
             "Cli): ", "state 2 receiving", true},
        Case{"ReceiveFailureShowsRunnerLog", PM_HOST_PATH,
             Join({"receive", "VM (Nosuch)", "--seconds", "1"}, kHostOptions), 1, nullptr,
             "  #ndisource: waiting for source to be found\n"},
        Case{"ReceiveVerbose", PM_HOST_PATH, Join({"-v", "receive", "{sender}", "--frames", "3"}, kHostOptions), 0,
             ": 3 frames (", "#ndisource: creating", true},
        Case{"ReceiveQuiet", PM_HOST_PATH, Join({"receive", "{sender}", "--frames", "3", "-q"}, kHostOptions), 0,
             ": 3 frames (", "", true, false, true},
        Case{"ListQuietFails", PM_HOST_PATH, Join({"list", "-q", "--seconds", "1"}, kHostOptions), 1, "",
             "pm-host: no source found;", false, false},
        Case{"ReceiveTwoSourcesJson", PM_HOST_PATH,
             Join({"receive", "{sender}", "{sender2}", "--frames", "3", "--json"}, kHostOptions), 0,
             R"("height":8,)", "", true, true, false, false, true},
        Case{"ReceiveOneSourceTwice", PM_HOST_PATH, Join({"receive", "{sender}", "Cli", "--frames", "1"}, kHostOptions),
             1, "", "a source is named twice", true},
        Case{"ListRemovesAKilledRunsFolder", PM_HOST_PATH, Join({"list", "--seconds", "1"}, kHostOptions), 0, "+ ",
             "", true, false, false, false, false, true},
        // What a source offers.
        Case{"Probe", PM_HOST_PATH, Join({"probe", "{sender}"}, kHostOptions), 0,
             " (Cli)\n  video: 64x16 '2vuy' at ", "", true},
        Case{"ProbeWithoutPtz", PM_HOST_PATH, Join({"probe", "{sender}"}, kHostOptions), 0,
             "  ptz: no\n  model: not told\n", "", true},
        Case{"ProbeJson", PM_HOST_PATH, Join({"probe", "{sender}", "--json", "--seconds", "3"}, kHostOptions), 0,
             R"("model":"Cli Cam","ptz":true,"source")", "", true, true, false, true},
        Case{"ProbeNoSuchSource", PM_HOST_PATH, Join({"probe", "nobody", "--seconds", "1"}, kHostOptions), 1, "",
             "no source matches"},
        // The trace: every message both ways and every queue record, decoded.
        Case{"ReceiveTraceMessages", PM_HOST_PATH,
             Join({"receive", "{sender}", "--frames", "3", "--trace", "-"}, kHostOptions), 0, ": 3 frames (",
             R"("dir":"host->runner","message":{"config":{"bandwidth":"ndi_bandwidth_highest"},)"
             R"("pm::command":"pm::tsrc::start_source")", true},
        Case{"ReceiveTraceRecords", PM_HOST_PATH,
             Join({"receive", "{sender}", "--frames", "3", "--trace", "-"}, kHostOptions), 0, ": 3 frames (",
             R"("video":{"bytes":2048,"code":"2vuy","height":16,"scan":80,"stride":128,"width":64}}})", true},
        Case{"TraceCannotBeWritten", PM_HOST_PATH, {"receive", "x", "--trace", "{folder}/none/t"}, 1, "",
             "cannot write the trace"},
        // A name that is not UTF-8 still gives one JSON document, its bad
        // byte replaced (U+FFFD).
        Case{"ReceiveNameNotUtf8", PM_HOST_PATH, Join({"receive", "Cam\xff", "--seconds", "1", "--json"}, kHostOptions),
             1, "Cam\xEF\xBF\xBD", "no source matches", false, true},
        // The host options before and after the command.
        Case{"ListOptionsAfter", PM_HOST_PATH, Join({"list", "--seconds", "1"}, kHostOptions), 0, "+ ", "", true},
        // --once ends by itself (with no time limit) once the list settles.
        Case{"ListOnce", PM_HOST_PATH, Join({"list", "--once", "--seconds", "0"}, kHostOptions), 0,
             " (Cli)\tNDICaptureDevice~", "", true},
        Case{"ListUrl", PM_HOST_PATH, Join({"list", "--seconds", "1"}, kHostOptions), 0, "(Cli)\t127.0.0.1:", "", true},
        Case{"ListOnceJson", PM_HOST_PATH, Join({"list", "--once", "--json", "--seconds", "0"}, kHostOptions), 0,
             "(Cli)\",\"url\":\"127.0.0.1:", "", true},
        Case{"ListJson", PM_HOST_PATH, Join({"list", "--json", "--seconds", "1"}, kHostOptions), 0,
             R"({"available":true,"id":"NDICaptureDevice~)", "", true},
        Case{"ListOptionsBefore", PM_HOST_PATH, Join(kHostOptions, {"list", "--seconds", "1"}), 0, "+ ", "", true},
        // The demo: its pictures and sound intact, and its snapshot showing
        // the bars (it reads its PNG back), found in the build tree.
        Case{"Demo", PM_HOST_PATH, {"demo", "--json", "--png", "{folder}/demo.png"}, 0, "\"passed\":true",
             "frames arrived intact"},
        Case{"ReceiveJson", PM_HOST_PATH,
             Join({"receive", "{sender}", "--frames", "10", "--json", "--wav", "{folder}/x.wav"}, kHostOptions), 0,
             "\"frames\"", "", true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
