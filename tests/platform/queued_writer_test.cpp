// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/queued_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace astreval {
namespace {

// A pipe the test holds the reading end of; closed at the end of the test at the latest,
// before the writer it feeds, so that a writer stuck on a stalled reader is set free.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      reader = ends[0];
      writer = ends[1];
    }
  }
  ~Pipe() { closeReader(); }
  void closeReader() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
  // Everything the writing end sent until it closed.
  std::string readToEnd() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int reader = -1;
  int writer = -1;
};

std::string row(int n) {
  return "row " + std::to_string(n) + " " + std::string(90, 'x') + "\n";
}

// The program ignores SIGPIPE from its first line on (app/main.cpp); so does this test, or
// a reader that goes away would end it as it ended the program.
class QueuedWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = SIG_DFL;
};

// The reader stalls: the pipe takes 64 KiB, the queue its limit, and then texts are
// refused at once; none of it holds up the thread that hands them over.
TEST_F(QueuedWriterTest, AStalledReaderNeverHoldsUpTheCaller) {
  constexpr std::size_t kLimit = 16 * 1024;
  constexpr int kRows = 4000;  // 380 KB: far more than the pipe and the queue hold
  std::atomic<int> failures = 0;
  Pipe pipe;
  ASSERT_GE(pipe.writer, 0);
  std::vector<bool> taken;
  {
    QueuedWriter writer(
        pipe.writer, [&](int) { ++failures; }, kLimit);
    for (int i = 0; i < kRows; ++i) taken.push_back(writer.put(row(i)));
    EXPECT_GT(writer.refused(), 0u);
    // What was taken arrives whole and in order once the reader reads again.
    std::string expected;
    for (int i = 0; i < kRows; ++i)
      if (taken[static_cast<std::size_t>(i)]) expected += row(i);
    std::string got;
    char buffer[4096];
    while (got.size() < expected.size()) {
      const ssize_t n = ::read(pipe.reader, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
    // Once drained, it takes texts again.
    writer.flush();
    EXPECT_TRUE(writer.put(row(kRows)));
    writer.flush();
    EXPECT_EQ(::read(pipe.reader, buffer, sizeof buffer), static_cast<ssize_t>(row(kRows).size()));
  }
  const int refusedRows = static_cast<int>(std::count(taken.begin(), taken.end(), false));
  EXPECT_GT(refusedRows, kRows / 2);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pipe.readToEnd(), "");  // the writer closed its end
}

// The reader goes away: the next write fails with EPIPE, said once, and the writer takes
// nothing more; the caller goes on.
TEST_F(QueuedWriterTest, AReaderThatGoesAwayIsOneFailureWithEpipe) {
  std::vector<int> failures;
  Pipe pipe;
  ASSERT_GE(pipe.writer, 0);
  QueuedWriter writer(pipe.writer, [&](int error) { failures.push_back(error); });
  ASSERT_TRUE(writer.put(row(0)));
  writer.flush();
  char buffer[256];
  EXPECT_EQ(::read(pipe.reader, buffer, sizeof buffer), static_cast<ssize_t>(row(0).size()));
  pipe.closeReader();
  for (int i = 1; i < 50; ++i) writer.put(row(i));
  writer.flush();
  EXPECT_TRUE(writer.failed());
  EXPECT_FALSE(writer.put(row(50)));
  EXPECT_EQ(failures, std::vector<int>{EPIPE});
}

}  // namespace
}  // namespace astreval
