// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Reads the bytes unchanged. A file that can't be opened gives an empty string, so a match with
// non-empty text also shows that the file exists.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What stands at the name, and what the refusal says.
struct Place {
  // Becomes part of the generated test name, so it holds letters and digits only.
  const char* name;
  std::function<void(const fs::path& at)> make;
  const char* says;
};

class RefusedPlace : public ::testing::TestWithParam<Place> {};

// Opened for writing as a log would be: refused at once (a FIFO without a reader would
// block an ordinary open for ever), and whatever a link points at is left as it was.
TEST_P(RefusedPlace, IsRefusedAtOnceAndLeftAlone) {
  ScratchDir dir;
  std::ofstream(dir.path() / "target.txt") << "the user's own file\n";
  const fs::path at = dir.path() / "log.txt";
  GetParam().make(at);
  // O_CREAT matters for the dangling link: an open that followed it could create the file it
  // names.
  const RegularFile file = openRegularFile(at.string(), O_WRONLY | O_CREAT);
  EXPECT_FALSE(file);
  // A refusal hands over no descriptor, so there is nothing to close here.
  EXPECT_EQ(file.fd, -1);
  EXPECT_NE(file.reason.find(GetParam().says), std::string::npos) << file.reason;
  EXPECT_EQ(contentOf(dir.path() / "target.txt"), "the user's own file\n");
}

// The link targets are relative and resolve against the link's own folder, so "target.txt" is the
// file the test wrote beside it. The link to /dev/null expects "symbolic link" rather than
// "device": the link itself is the reason, whatever stands behind it.
INSTANTIATE_TEST_SUITE_P(
    Places, RefusedPlace,
    ::testing::Values(
        Place{"Link", [](const fs::path& at) { fs::create_symlink("target.txt", at); },
              "symbolic link"},
        Place{"DanglingLink", [](const fs::path& at) { fs::create_symlink("nowhere.txt", at); },
              "symbolic link"},
        Place{"FifoWithoutReader", [](const fs::path& at) { ::mkfifo(at.c_str(), 0644); }, "FIFO"},
        Place{"Device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); },
              "symbolic link"},
        Place{"Folder", [](const fs::path& at) { fs::create_directory(at); }, "folder"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegularFile, AFifoWithAReaderIsRefusedToo) {
  ScratchDir dir;
  const fs::path at = dir.path() / "log.txt";
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  // O_NONBLOCK lets the read end open without waiting for a writer. With this reader present, a
  // non-blocking open for writing would succeed instead of failing with ENXIO, so the refusal has
  // to rest on the file's type.
  const int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const RegularFile file = openRegularFile(at.string(), O_WRONLY | O_CREAT);
  EXPECT_FALSE(file);
  EXPECT_EQ(file.reason, "a FIFO");
  char byte;
  // A read gives 0 only when the FIFO is empty and no writer holds it. A leftover byte would give
  // 1, and a writer still open would give -1 with EAGAIN.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written, and the writer is gone
  ::close(reader);
}

TEST(RegularFile, ADeviceIsRefused) {
  const RegularFile file = openRegularFile("/dev/null", O_WRONLY);
  EXPECT_FALSE(file);
  EXPECT_EQ(file.reason, "a device");
}

TEST(RegularFile, ARegularFileOpensAndBlocksAsUsual) {
  ScratchDir dir;
  const fs::path at = dir.path() / "log.txt";
  const RegularFile file = openRegularFile(at.string(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(file) << file.reason;
  // The caller gets a descriptor in blocking mode, and one marked close-on-exec although the flags
  // passed in don't ask for it.
  EXPECT_EQ(::fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(writeWhole(file.fd, "abc\n", 4), 0);
  ::close(file.fd);
  EXPECT_EQ(contentOf(at), "abc\n");
  // The name exists now, so the same O_EXCL flags that succeeded above must fail, with the
  // system's error number kept in the result.
  const RegularFile again = openRegularFile(at.string(), O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.error, EEXIST);
}

}  // namespace
}  // namespace astreval
