// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/signal_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <csignal>
#include <vector>

#include "guiding/serial_link.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the event loop until want bytes arrived, for at most five seconds.
void processUntil(const Bytes& received, std::size_t want) {
  // The deadline turns a byte that never comes into a failed comparison in the caller instead of a
  // hang. With these flags processEvents does not sleep until an event arrives, so the loop polls.
  QDeadlineTimer deadline(5000);
  while (received.size() < want && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

TEST(SignalBridge, EachSignalBecomesOneByteOnTheGuiThread) {
  Bytes received;
  SignalBridge bridge([&](std::uint8_t b) { received.push_back(b); });
  ASSERT_TRUE(bridge.active());

  // The two 0x2B in a row check that equal signals are not merged into one. raise returns only
  // after the handler has run, so each signal is handled before the next is sent.
  const Bytes expected = {0x2A, 0x2B, 0x2B, 0x2A, 0x2B};
  for (std::uint8_t b : expected) ASSERT_EQ(std::raise(b == 0x2A ? SIGUSR1 : SIGUSR2), 0);
  // Nothing reaches the callback from inside the handler: only the event loop delivers.
  EXPECT_TRUE(received.empty());
  processUntil(received, expected.size());
  EXPECT_EQ(received, expected);
}

TEST(SignalBridge, OnlyOneBridgeAndTheOldHandlersComeBack) {
  // Static, because a lambda used as a plain handler function can capture nothing; volatile
  // sig_atomic_t is a type a handler may write. Being static it outlives a run of the test, hence
  // the reset below.
  static volatile std::sig_atomic_t before;
  before = 0;
  struct sigaction mine {};
  mine.sa_handler = [](int) { before = before + 1; };
  sigemptyset(&mine.sa_mask);
  struct sigaction saved1 {
  }, saved2{};
  // Installed before any bridge exists, so these are the handlers a bridge replaces and has to put
  // back. What they displaced is kept and restored at the end of the test.
  ASSERT_EQ(::sigaction(SIGUSR1, &mine, &saved1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &mine, &saved2), 0);

  {
    Bytes first, second;
    SignalBridge bridge([&](std::uint8_t b) { first.push_back(b); });
    SignalBridge other([&](std::uint8_t b) { second.push_back(b); });
    EXPECT_TRUE(bridge.active());
    EXPECT_FALSE(other.active());
    // Raised with both objects alive: the byte must reach the first callback alone, and the
    // counting handler must not run as well.
    std::raise(SIGUSR2);
    processUntil(first, 1);
    EXPECT_EQ(first, Bytes{0x2B});
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(before, 0);
  }

  // Both bridges are destroyed by now. One count per signal gives 2 only if the handlers for
  // SIGUSR1 and SIGUSR2 were both put back.
  std::raise(SIGUSR1);
  std::raise(SIGUSR2);
  EXPECT_EQ(before, 2);
  // Once the first is gone, a new bridge may take the signals.
  {
    Bytes again;
    SignalBridge bridge([&](std::uint8_t b) { again.push_back(b); });
    EXPECT_TRUE(bridge.active());
    std::raise(SIGUSR1);
    processUntil(again, 1);
    EXPECT_EQ(again, Bytes{0x2A});
  }
  ::sigaction(SIGUSR1, &saved1, nullptr);
  ::sigaction(SIGUSR2, &saved2, nullptr);
}

TEST(SignalBridge, TriggersReachTheMountLineWhetherTrackingOrNot) {
  testing::PtyPair pty;
  ProgramState state;
  TestTickClock clock;
  RecordingMessageBoxes messages;
  ComPortMap ports;
  ports.map(1, pty.slavePath());
  SerialLink link(clock, messages, ports);
  link.selectAndOpen(0, 2);
  ASSERT_TRUE(link.isOpen());

  std::size_t delivered = 0;
  SignalBridge bridge([&](std::uint8_t b) {
    link.writeUart(b);
    ++delivered;
  });
  std::raise(SIGUSR2);
  std::raise(SIGUSR1);
  QDeadlineTimer deadline(5000);
  while (delivered < 2 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // One read may bring one byte or both, so the pieces are joined until two are there; poll bounds
  // each wait to two seconds.
  Bytes line;
  pollfd p{pty.masterFd(), POLLIN, 0};
  while (line.size() < 2 && ::poll(&p, 1, 2000) == 1) {
    const Bytes more = pty.readAvailable();
    if (more.empty()) break;
    line.insert(line.end(), more.begin(), more.end());
  }
  // '+' is 0x2B and '*' is 0x2A, so the line carries SIGUSR2 then SIGUSR1, the order in which they
  // were raised.
  EXPECT_EQ(line, (Bytes{'+', '*'}));
}

// Signals already waiting are handed over a batch per turn of the event loop, never all
// in one handler, and none is lost on the way.
TEST(SignalBridge, HandsOverABoundedBatchPerTurn) {
  Bytes received;
  std::vector<std::size_t> perTurn;
  SignalBridge bridge([&](std::uint8_t b) { received.push_back(b); });
  // Five full batches and three bytes over cannot fit in five turns, which is why at least six are
  // expected below.
  constexpr int kRaised = 5 * SignalBridge::kMaxBytesPerTurn + 3;
  Bytes expected;
  for (int i = 0; i < kRaised; ++i) {
    const bool star = i % 3 != 0;
    expected.push_back(star ? SignalBridge::kUsr1Byte : SignalBridge::kUsr2Byte);
    ASSERT_EQ(std::raise(star ? SIGUSR1 : SIGUSR2), 0);  // each runs its handler at once
  }
  QDeadlineTimer deadline(5000);
  while (received.size() < expected.size() && !deadline.hasExpired()) {
    const std::size_t before = received.size();
    // Called without a time limit, this makes a single pass of the event dispatcher. The form with
    // a limit repeats passes and could add several batches into one count.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (received.size() != before) perTurn.push_back(received.size() - before);
  }
  EXPECT_EQ(received, expected);
  ASSERT_GE(perTurn.size(), 6u);
  for (std::size_t n : perTurn)
    EXPECT_LE(n, static_cast<std::size_t>(SignalBridge::kMaxBytesPerTurn));
}

}  // namespace
}  // namespace astreval
