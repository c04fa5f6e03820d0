// Files of pm-host runs: written whole or not at all, and nothing of a
// killed run left for long in the temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "pm-host/picture.h"
#include "pm-host/receive.h"
#include "pm-host/wav.h"
#include "pm/runtime/system.h"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with it.
struct Scratch {
  ~Scratch() { fs::remove_all(path); }
  const std::string path = pmhost::MakePrivateTempFolder("pm-host-files-test-");
};

// The names in a folder.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A new run folder sweeps away the folders of its prefix whose process is
// gone, and nothing else.
TEST(RunFolders, ThoseOfGoneProcessesAreRemovedByTheNextRun) {
  Scratch base;
  const std::string own = std::to_string(pm::CurrentProcessId());
  const std::string kept[] = {"pm-host-" + own + "-a", "pm-host-demo-999999999-c", "pm-host-notes",
                              "pm-host-999999999", "pm-host-999999999x-d"};
  for (const std::string& name : kept) fs::create_directory(base.path + "/" + name);
  fs::create_directories(base.path + "/pm-host-999999999-gone/registry");
  const std::string made = pmhost::MakePrivateTempFolder("pm-host-", base.path);
  ASSERT_FALSE(made.empty());
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert(fs::path(made).filename().string());
  EXPECT_EQ(Names(base.path), expected);
  EXPECT_EQ(fs::path(made).filename().string().rfind("pm-host-" + own + "-", 0), 0u);
}

// A picture or sound file replaces the one there only once it is whole; no
// temporary file stays, written or not.
TEST(OutputFiles, AreWrittenUnderATemporaryNameAndPutInPlace) {
  Scratch folder;
  const std::string png = folder.path + "/shot.png";
  const std::vector<std::uint8_t> rgb(4 * 2 * 3, 0x80);
  ASSERT_TRUE(pmhost::WritePng(png, 4, 2, rgb));
  ASSERT_TRUE(pmhost::WritePng(png, 2, 4, rgb));
  int width = 0, height = 0;
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(pmhost::ReadPng(png, &width, &height, &read));
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(2, 4));
  EXPECT_FALSE(pmhost::WritePng(folder.path + "/none/shot.png", 4, 2, rgb));

  pmhost::WavWriter wav;
  ASSERT_TRUE(wav.Open(folder.path + "/sound.wav", 48000, 2));
  const float samples[4] = {0.5f, -0.5f, 0.25f, -0.25f};
  ASSERT_TRUE(wav.Write(samples, 2));
  EXPECT_EQ(Names(folder.path).count("sound.wav"), 0u) << "not before it is closed";
  EXPECT_TRUE(wav.Close());
  EXPECT_EQ(Names(folder.path), (std::set<std::string>{"shot.png", "sound.wav"}));
}

}  // namespace
