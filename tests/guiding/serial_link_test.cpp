// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "platform/serial_device.h"
#include "state/program_state.h"
#include "tests/support/case_name.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads from the master until count bytes came or nothing more arrives for a while.
Bytes readLine(testing::PtyPair& pty, std::size_t count) {
  // The bytes may arrive in several pieces, so it polls again until there are enough. Two seconds
  // without any end the wait, and the short result then fails the caller's comparison instead of
  // hanging the test. A last piece can carry the result past count, so surplus bytes show too.
  Bytes got;
  while (got.size() < count) {
    pollfd p{pty.masterFd(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const Bytes more = pty.readAvailable();
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

// Nothing is waiting on the master (the pty hands bytes over at once, without a delay).
bool lineIsQuiet(testing::PtyPair& pty) {
  pollfd p{pty.masterFd(), POLLIN, 0};
  // Only a timeout counts as quiet: poll also returns non-zero for a hang-up or an error on the
  // master.
  return ::poll(&p, 1, 50) == 0;
}

// Terminal settings belong to the line and not to a descriptor, so a second open sees what the
// link has set. O_NOCTTY keeps the line from becoming the test's controlling terminal, and
// O_NONBLOCK keeps the open from waiting for a carrier. On failure the settings come back zeroed.
termios lineSettings(const std::string& slave) {
  termios tio{};
  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
  }
  return tio;
}

class SerialLinkTest : public ::testing::Test {
 protected:
  SerialLinkTest() : link_(clock_, messages_, portsOnPty()) {}

  ComPortMap portsOnPty() {
    ComPortMap ports;
    ports.map(3, pty_.slavePath());
    return ports;
  }

  // Must stay declared before link_: members are built in this order, and link_'s initializer
  // calls portsOnPty, which reads the slave path. The clock and the message boxes are handed to
  // the link too, and so also come first.
  testing::PtyPair pty_;
  ProgramState state_;
  TestTickClock clock_;
  RecordingMessageBoxes messages_;
  SerialLink link_;
};

struct ProtocolCase {
  std::int16_t protocolIndex;
  speed_t speed;  // B0: no port opened
};

class SerialLinkProtocol : public SerialLinkTest,
                           public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(SerialLinkProtocol, OpensAtItsSpeedAndPassesEveryByteInOrder) {
  const ProtocolCase& c = GetParam();
  link_.selectAndOpen(2, c.protocolIndex);  // COM3
  // Holds the values a cooked terminal might alter or swallow: NUL, bytes with the high bit set,
  // XON and XOFF (0x11, 0x13), line feed and carriage return.
  const Bytes sent = {0x2A, 0x00, 0x80, 0xFF, 0x11, 0x13, 0x0A, 0x0D};
  for (std::uint8_t b : sent) link_.writeUart(b);
  EXPECT_TRUE(messages_.boxes.empty());

  // An index outside 0..2 opens nothing: the base address stays 0 and the writes above vanish
  // without a message.
  if (c.speed == B0) {
    EXPECT_FALSE(link_.isOpen());
    EXPECT_EQ(link_.uartBase(), 0);
    EXPECT_TRUE(lineIsQuiet(pty_));
    return;
  }
  ASSERT_TRUE(link_.isOpen());
  EXPECT_EQ(link_.uartBase(), 0x3E8);
  // Raw: no byte translated, flow-control characters and line ends included.
  EXPECT_EQ(readLine(pty_, sent.size()), sent);
  const termios tio = lineSettings(pty_.slavePath());
  EXPECT_EQ(cfgetospeed(&tio), c.speed);
  EXPECT_EQ(cfgetispeed(&tio), c.speed);
  // The mask picks out data bits, parity and stop bits; CS8 alone means eight data bits, no parity
  // and one stop bit.
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SerialLinkProtocol,
                         ::testing::Values(ProtocolCase{0, B9600}, ProtocolCase{1, B300},
                                           ProtocolCase{2, B9600}, ProtocolCase{3, B0},
                                           ProtocolCase{-1, B0}),
                         [](const auto& info) {
                           return testing::caseNameOf("Protocol", info.param.protocolIndex);
                         });

TEST_F(SerialLinkTest, UnavailablePortsAreReportedAndKeepTheirAddress) {
  struct Row {
    int port;
    std::string device;
    std::uint16_t uartBase;
    const char* text;
  };
  const std::vector<Row> rows = {
      {1, "/nonexistent/ttyS0", 0x3F8, "Port COM1 non disponible"},
      {2, "/dev/null", 0x2F8, "Port COM2 non disponible"},  // exists, not a line
      {4, "/nonexistent/ttyS3", 0x2E8, "Port COM4 non disponible"},
  };
  // Each row has a link of its own, so the base address it reports can only come from this row's
  // failed open.
  for (const Row& row : rows) {
    ComPortMap ports;
    ports.map(row.port, row.device);
    ProgramState state;
    RecordingMessageBoxes messages;
    SerialLink link(clock_, messages, ports);
    link.openComPort(row.port, 9600);
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.uartBase(), row.uartBase);
    EXPECT_EQ(messages.boxes, (std::vector<RecordingMessageBoxes::Box>{{row.text, "Erreur"}}));
    link.writeUart(0x2B);  // goes nowhere, harmlessly
  }

  // A port number outside 1..4 keeps the address it had.
  link_.selectAndOpen(2, 0);  // COM3
  ASSERT_EQ(link_.uartBase(), 0x3E8);
  link_.openComPort(5, 9600);
  EXPECT_EQ(link_.uartBase(), 0x3E8);
  EXPECT_EQ(messages_.boxes.back().text, "Port COM5 non disponible");
}

TEST_F(SerialLinkTest, ClosingStopsTheBytesAndReopeningResumesThem) {
  link_.selectAndOpen(2, 0);
  link_.writeUart(0x01);
  link_.closeComPort();
  EXPECT_FALSE(link_.isOpen());
  link_.writeUart(0x02);
  link_.selectAndOpen(2, 1);  // the same line again, now at 300 baud
  link_.writeUart(0x03);
  // The port number here is 3, while selectAndOpen takes an index counted from 0, so its 2 means
  // the same COM3.
  link_.openComPort(3, 9600);  // reopening an open port replaces it
  link_.writeUart(0x04);
  // 0x02 was written while the port was closed; it is dropped and not held back for the reopening.
  EXPECT_EQ(readLine(pty_, 3), (Bytes{0x01, 0x03, 0x04}));
  EXPECT_TRUE(lineIsQuiet(pty_));
  const termios tio = lineSettings(pty_.slavePath());
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_TRUE(messages_.boxes.empty());
}

TEST_F(SerialLinkTest, FarEndGoneMakesWritesFailQuietly) {
  std::string error;
  // This second handle on the same line returns the result of a write, which writeUart does not
  // pass on, so it shows that writes do fail once the master is closed.
  auto device = SerialDevice::open(pty_.slavePath(), 9600, &error);
  ASSERT_NE(device, nullptr) << error;
  EXPECT_TRUE(device->writeByte(0x55));
  link_.selectAndOpen(2, 2);
  pty_.closeMaster();
  EXPECT_FALSE(device->writeByte(0x55));
  for (int i = 0; i < 4; ++i) link_.writeUart(0x2A);  // no crash, no signal, no box
  // A failed write does not close the link; only the bytes are lost.
  EXPECT_TRUE(link_.isOpen());
  EXPECT_TRUE(messages_.boxes.empty());
}

TEST(SerialDevice, RefusesOtherSpeedsAndNonTerminals) {
  testing::PtyPair pty;
  std::string error;
  // 1200 baud is an ordinary terminal speed, refused even on a good line.
  EXPECT_EQ(SerialDevice::open(pty.slavePath(), 1200, &error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(SerialDevice::open("/dev/null", 9600, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

struct DelayCase {
  std::uint32_t start;
  std::uint32_t step;  // ms the test clock moves at each idle
  std::int32_t n;
  std::uint32_t elapsed;  // ms gone when delayMs returns
};

class DelayMs : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayMs, ReturnsOnceMoreThanNMillisecondsPassed) {
  const DelayCase& c = GetParam();
  ProgramState state;
  TestTickClock clock(c.start, c.step);
  RecordingMessageBoxes messages;
  SerialLink link(clock, messages, ComPortMap());
  link.delayMs(c.n);
  // Unsigned subtraction gives the right span across the wrap: from 0xFFFFFFFD six steps of 1 end
  // at 3, and 3 - 0xFFFFFFFD is 6.
  EXPECT_EQ(clock.GetTickCount() - c.start, c.elapsed);
  // The clock moves only when the wait idles, so the count shows that it idles once per step and
  // stops as soon as enough time has gone.
  EXPECT_EQ(clock.idleCalls(), c.elapsed / c.step);
}

// The wait ends when the elapsed time exceeds n, not when it equals it: with steps of 4 and n = 5,
// 4 is too little and 8 ends it. So n = 0 still waits one step, while n = -1 is already exceeded
// by 0 and returns without idling, which needs a signed comparison.
INSTANTIATE_TEST_SUITE_P(Waits, DelayMs,
                         ::testing::Values(DelayCase{1000, 1, 5, 6}, DelayCase{1000, 1, 0, 1},
                                           DelayCase{1000, 4, 5, 8}, DelayCase{1000, 1, -1, 0},
                                           // Wrapping past 2^32 during the wait changes nothing.
                                           DelayCase{0xFFFFFFFDu, 1, 5, 6},
                                           DelayCase{0xFFFFFFFFu, 1, 0, 1},
                                           DelayCase{0xFFFFFFFBu, 3, 5, 6}),
                         [](const auto& info) {
                           const DelayCase& c = info.param;
                           return testing::caseNameOf("From", c.start, "Step", c.step, "N", c.n);
                         });

}  // namespace
}  // namespace astreval
