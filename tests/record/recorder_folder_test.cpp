// SPDX-License-Identifier: GPL-3.0-or-later
// The frame recorder and the folder it records into: an earlier recording is continued,
// never written over, and one program records into a folder at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record/frame_recorder.h"
#include "tests/record/hand_frame.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for the comparisons. A file that cannot be opened reads as an
// empty string, the same as an empty file, and raises no error here.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Works on a stream that is still open for writing: the flush pushes out what was reported and the
// rewind starts from the beginning. Reading runs to the end of the file, so a report written
// afterwards lands after the text already there.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// Frames n told apart by their pixels: a bright spot whose place is n's.
void record(FrameRecorder& recorder, int first, int count) {
  // Here n chooses only the pixel and the tick: n = 4 lights row 14, column 24 at tick 4000. The
  // number in the file name is the recorder's own. The null correction makes a frame for which
  // nothing was sent.
  for (int n = first; n < first + count; ++n) {
    HandFrame hand;
    hand.frame.at(10 + n, 20 + n) = 63;
    recorder.frameShown(hand.shown(static_cast<std::uint32_t>(n * 1000), nullptr));
  }
  // Callers read the count and the files straight after this. Finishing does not close the
  // recorder: the same one may be given more frames later.
  recorder.finish();
}

// The frames of the folder, by name, with their bytes.
std::map<std::string, std::string> framesIn(const fs::path& dir) {
  std::map<std::string, std::string> frames;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start of the name, so the lock and
    // other files are not counted.
    if (name.rfind("frame_", 0) == 0) frames[name] = contentOf(entry.path());
  }
  return frames;
}

TEST(RecorderFolder, ASecondRecordingContinuesAfterTheFirstAndLeavesItAsItWas) {
  ScratchDir dir;
  std::FILE* errors = std::tmpfile();
  const fs::path folder = dir.path() / "night";
  {
    // The inner scope ends this recorder before the next one opens the folder, since a live one
    // would keep it locked.
    FrameRecorder first(folder.string(), "astreval test", ErrorReport("astreval", errors));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.firstNumber(), 1u);
    record(first, 1, 3);
  }
  const std::map<std::string, std::string> before = framesIn(folder);
  ASSERT_EQ(before.size(), 3u);
  {
    FrameRecorder second(folder.string(), "astreval test", ErrorReport("astreval", errors));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.firstNumber(), 4u);
    record(second, 4, 2);
    // The count covers this recorder's own frames, while pathOf takes the number within the
    // folder: 2 written, the first of them numbered 4.
    EXPECT_EQ(second.written(), 2u);
    EXPECT_EQ(second.pathOf(4), (folder / "frame_0000004.fits").string());
  }
  const std::map<std::string, std::string> after = framesIn(folder);
  ASSERT_EQ(after.size(), 5u);
  for (const auto& [name, bytes] : before) EXPECT_EQ(after.at(name), bytes) << name;
  EXPECT_TRUE(after.count("frame_0000004.fits"));
  EXPECT_TRUE(after.count("frame_0000005.fits"));
  // The spots differ, row 14 against row 11, so equal bytes would mean the wrong frame was stored.
  EXPECT_NE(after.at("frame_0000004.fits"), after.at("frame_0000001.fits"));
  EXPECT_EQ(readAll(errors), "");
  std::fclose(errors);
}

// What the folder holds, and the number the recording starts from.
struct Earlier {
  const char* name;
  std::vector<const char*> files;
  std::uint64_t first;
};

class RecorderNumbering : public ::testing::TestWithParam<Earlier> {};

TEST_P(RecorderNumbering, StartsAfterTheHighestFrameThere) {
  ScratchDir dir;
  std::FILE* errors = std::tmpfile();
  // Each file's content is its own name, so the check at the end can tell whether it was
  // overwritten. The temporary stream closes with the statement, before the recorder looks at the
  // folder.
  for (const char* file : GetParam().files) std::ofstream(dir.path() / file) << file;
  {
    FrameRecorder recorder(dir.path().string(), "astreval test", ErrorReport("astreval", errors));
    ASSERT_TRUE(recorder.ok());
    EXPECT_EQ(recorder.firstNumber(), GetParam().first);
    record(recorder, 0, 1);
    EXPECT_EQ(recorder.written(), 1u);
    EXPECT_TRUE(fs::exists(recorder.pathOf(GetParam().first)));
  }
  for (const char* file : GetParam().files) EXPECT_EQ(contentOf(dir.path() / file), file);
  EXPECT_EQ(readAll(errors), "");
  std::fclose(errors);
}

// A gap is not filled: with 3, 7 and 456 present the next is 457. Too few digits, a further suffix
// or a letter among the digits keeps a name from counting, so numbering starts at 1. Seven digits
// are a minimum width, so 12345678 counts and gives 12345679.
INSTANTIATE_TEST_SUITE_P(
    Folders, RecorderNumbering,
    ::testing::Values(
        Earlier{"Empty", {}, 1},
        Earlier{
            "WithAGap", {"frame_0000003.fits", "frame_0000456.fits", "frame_0000007.fits"}, 457},
        Earlier{"OtherFilesOnly",
                {"notes.txt", "frame_12.fits", "frame_0000009.fits.part", "frame_00000x9.fits"},
                1},
        Earlier{"BeyondSevenDigits", {"frame_12345678.fits"}, 12345679}),
    [](const auto& info) { return std::string(info.param.name); });

// Two programs recording into one folder would number their frames alike: the second is
// told so in one line and records nothing, and the first goes on.
TEST(RecorderFolder, OneProgramRecordsIntoAFolderAtATime) {
  ScratchDir dir;
  std::FILE* errors = std::tmpfile();
  const fs::path folder = dir.path() / "night";
  // Held by pointer so that it can be destroyed midway, which gives up the lock while the test
  // goes on.
  auto first = std::make_unique<FrameRecorder>(folder.string(), "astreval test",
                                               ErrorReport("astreval", errors));
  ASSERT_TRUE(first->ok());
  record(*first, 1, 2);
  {
    FrameRecorder second(folder.string(), "astreval test", ErrorReport("astreval", errors));
    EXPECT_FALSE(second.ok());
    record(second, 3, 2);
    EXPECT_EQ(second.written(), 0u);
  }
  // The refused recorder is gone by now, and its end must not have disturbed the first one, which
  // adds frames 3 and 4.
  record(*first, 3, 2);
  EXPECT_EQ(first->written(), 4u);
  first.reset();
  EXPECT_EQ(framesIn(folder).size(), 4u);
  const std::string lockPath = (folder / FrameRecorder::kLockName).string();
  // The whole text is compared, so the two frames handed to the refused recorder must not have
  // added lines of their own.
  EXPECT_EQ(readAll(errors), "astreval: frames not recorded in " + folder.string() +
                                 ": another program records there (lock " + lockPath +
                                 "); guiding goes on\n");
  // The lock went with the program that held it: the folder can be recorded into again.
  FrameRecorder third(folder.string(), "astreval test", ErrorReport("astreval", errors));
  EXPECT_TRUE(third.ok());
  EXPECT_EQ(third.firstNumber(), 5u);
  std::fclose(errors);
}

TEST(RecorderFolder, ALockThatIsALinkIsRefusedAndItsTargetUntouched) {
  ScratchDir dir;
  std::FILE* errors = std::tmpfile();
  std::ofstream(dir.path() / "target.txt") << "the user's\n";
  // The link is in place before the recorder starts, so the recorder meets it when it tries to
  // take the lock.
  fs::create_symlink(dir.path() / "target.txt", dir.path() / FrameRecorder::kLockName);
  {
    FrameRecorder recorder(dir.path().string(), "astreval test", ErrorReport("astreval", errors));
    EXPECT_FALSE(recorder.ok());
  }
  EXPECT_EQ(contentOf(dir.path() / "target.txt"), "the user's\n");
  const std::string text = readAll(errors);
  EXPECT_NE(text.find("a symbolic link, not followed"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  std::fclose(errors);
}

}  // namespace
}  // namespace astreval::testing
