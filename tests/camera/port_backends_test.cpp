// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/direct_port.h"
#include "platform/ppdev_port.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

// What crossed the ioctl seam: the request and the byte (or direction) it carried.
struct Call {
  unsigned long request;
  int argument;
  // Lets a test compare a whole log with one EXPECT_EQ, so a missing, extra or reordered ioctl
  // fails as surely as a wrong byte.
  bool operator==(const Call&) const = default;
};

// Used by GoogleTest to print a log that differs. Requests come out in hex and arguments in
// decimal, so a data byte of 0x75 reads as 117.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "ioctl(0x" << std::hex << call.request << ", " << std::dec << call.argument << ")";
}

constexpr unsigned long kClosed = 0;  // logged when the device is closed

// The kernel's side: logs every ioctl, answers reads from per-request values, fails the
// requests it is told to.
class FakeParport final : public ParportIoctl {
 public:
  // The log belongs to the test and must outlive the port, since the destructor below still writes
  // to it. A failure's value is the errno that issue() returns for that request.
  FakeParport(std::vector<Call>& calls, std::map<unsigned long, int> failures = {})
      : calls_(calls), failures_(std::move(failures)) {}
  // The port owns this object through a unique_ptr, so the entry marks the moment the device is
  // let go, after a refused claim as well as at a normal end.
  ~FakeParport() override { calls_.push_back({kClosed, 0}); }

  // Returns 0 or an errno value, as the seam expects, instead of -1 with errno set.
  int issue(unsigned long request, void* argument) override {
    int carried = 0;
    // The argument's type depends on the request: a byte for the two register writes, an int for
    // the direction. Reads only receive through it, so they are logged as carrying 0.
    if (request == PPWDATA || request == PPWCONTROL) {
      carried = *static_cast<unsigned char*>(argument);
    } else if (request == PPDATADIR) {
      carried = *static_cast<int*>(argument);
    }
    // Logged before the failure lookup, so refused requests appear too; the retry count and the
    // refused claim's log below rely on that.
    calls_.push_back({request, carried});
    if (const auto failure = failures_.find(request); failure != failures_.end()) {
      return failure->second;
    }
    // Each register answers with a different byte, so a read sent to the wrong ioctl shows. A
    // request told to fail has returned by now and leaves the caller's byte untouched.
    if (request == PPRDATA) *static_cast<unsigned char*>(argument) = 0xF7;
    if (request == PPRSTATUS) *static_cast<unsigned char*>(argument) = 0x87;
    if (request == PPRCONTROL) *static_cast<unsigned char*>(argument) = 0x0E;
    return 0;
  }

 private:
  std::vector<Call>& calls_;
  std::map<unsigned long, int> failures_;
};

TEST(PpdevPort, RegistersMapToIoctlsAndDirectionChangesOnly) {
  // Declared outside the inner block so that the log can be checked after the port's destruction
  // has added its own entries.
  std::vector<Call> calls;
  {
    std::string reason;
    auto port = PpdevPort::claim(std::make_unique<FakeParport>(calls), "fake", reason);
    ASSERT_TRUE(port) << reason;
    port->write(0x378, 0x75);
    port->write(0x37A, 0x20);  // data lines to input, every line low
    port->write(0x37A, 0x0B);  // back to output
    port->write(0x37A, 0x0E);
    // Bit 0x20 is the direction and the low four bits are the lines: 0x2E gives PPDATADIR 1, then
    // PPWCONTROL 0x0E. The next write, 0x26, keeps the direction and so sends only 0x06.
    port->write(0x37A, 0x2E);
    port->write(0x37A, 0x26);
    port->write(0x37A, 0x00);
    port->write(0x379, 0x12);  // read-only register: nothing reaches the driver
    port->write(0x3F8, 0x2A);  // not a parallel port register
    EXPECT_EQ(port->read(0x379), 0x87);
    EXPECT_EQ(port->read(0x378), 0xF7);
    EXPECT_EQ(port->read(0x37A), 0x0E);
    // An address outside the port gives the failed-read value without an ioctl, and does not count
    // as an error: lastError() stays 0.
    EXPECT_EQ(port->read(0x2F8), PpdevPort::kFailedRead);
    EXPECT_EQ(port->lastError(), 0);
  }
  // Direction goes out before the control lines, and only when it changes. The last two entries
  // come from leaving the block: the claim is released while the device is still open, then the
  // device is closed.
  EXPECT_EQ(calls, (std::vector<Call>{{PPCLAIM, 0},
                                      {PPWDATA, 0x75},
                                      {PPDATADIR, 1},
                                      {PPWCONTROL, 0x00},
                                      {PPDATADIR, 0},
                                      {PPWCONTROL, 0x0B},
                                      {PPWCONTROL, 0x0E},
                                      {PPDATADIR, 1},
                                      {PPWCONTROL, 0x0E},
                                      {PPWCONTROL, 0x06},
                                      {PPDATADIR, 0},
                                      {PPWCONTROL, 0x00},
                                      {PPRSTATUS, 0},
                                      {PPRDATA, 0},
                                      {PPRCONTROL, 0},
                                      {PPRELEASE, 0},
                                      {kClosed, 0}}));
}

TEST(PpdevPort, FailingIoctlsAreRememberedAndRetried) {
  std::vector<Call> calls;
  std::string reason;
  auto port =
      PpdevPort::claim(std::make_unique<FakeParport>(
                           calls, std::map<unsigned long, int>{{PPRSTATUS, EIO}, {PPDATADIR, EIO}}),
                       "fake", reason);
  ASSERT_TRUE(port) << reason;
  EXPECT_EQ(port->read(0x379), PpdevPort::kFailedRead);
  EXPECT_EQ(port->lastError(), EIO);
  // Both writes ask for input. Had the first PPDATADIR succeeded, the second write would send
  // none, as in the test above; a failed one must not be remembered as done.
  port->write(0x37A, 0x26);
  port->write(0x37A, 0x2E);  // the direction was not set: asked for again
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{PPDATADIR, 1}), 2);
}

struct ClaimFailure {
  // The errno with which PPCLAIM is refused.
  int error;
  // Text the reason must contain for that error, besides the device's name.
  const char* mentions;
};

class PpdevClaim : public ::testing::TestWithParam<ClaimFailure> {};

TEST_P(PpdevClaim, FailureNamesTheDeviceAndTheFix) {
  std::vector<Call> calls;
  std::string reason;
  auto port =
      PpdevPort::claim(std::make_unique<FakeParport>(
                           calls, std::map<unsigned long, int>{{PPCLAIM, GetParam().error}}),
                       "/dev/parport7", reason);
  EXPECT_FALSE(port);
  EXPECT_NE(reason.find("/dev/parport7"), std::string::npos) << reason;
  EXPECT_NE(reason.find(GetParam().mentions), std::string::npos) << reason;
  // Never claimed, so never released; the device is closed.
  EXPECT_EQ(calls, (std::vector<Call>{{PPCLAIM, 0}, {kClosed, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Errors, PpdevClaim,
                         ::testing::Values(ClaimFailure{EBUSY, "in use"},
                                           ClaimFailure{ENOTTY, "--parport"},
                                           ClaimFailure{ENXIO, "cannot claim"}),
                         [](const auto& info) {
                           // Names each case after its errno, such as EBUSY. The function returns
                           // null for an unknown number, from which no std::string can be built,
                           // so cases need real errno values.
                           return std::string(strerrorname_np(info.param.error));
                         });

TEST(PpdevPort, OpenOnFilesThatAreNoPortSaysWhy) {
  testing::ScratchDir dir;
  std::string reason;
  const std::string missing = (dir.path() / "parport9").string();
  EXPECT_FALSE(PpdevPort::open(missing, reason));
  EXPECT_NE(reason.find(missing), std::string::npos) << reason;
  EXPECT_NE(reason.find("modprobe ppdev"), std::string::npos) << reason;

  const std::string plain = (dir.path() / "plain").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before open()
  // runs.
  std::ofstream(plain) << "not a port";
  // Cleared so that text left by the previous failure cannot satisfy the next check.
  reason.clear();
  EXPECT_FALSE(PpdevPort::open(plain, reason));  // opens, but PPCLAIM is refused
  EXPECT_NE(reason.find("not a ppdev"), std::string::npos) << reason;

  // Root passes over file permissions, so the refusal can only be provoked as an ordinary user.
  if (geteuid() != 0) {
    std::filesystem::permissions(plain, std::filesystem::perms::none);
    reason.clear();
    EXPECT_FALSE(PpdevPort::open(plain, reason));
    EXPECT_NE(reason.find("lp"), std::string::npos) << reason;
  }
}

TEST(PpdevPort, RealParallelPort) {
  if (!std::filesystem::exists("/dev/parport0")) GTEST_SKIP() << "no /dev/parport0 here";
  std::string reason;
  auto port = PpdevPort::open("/dev/parport0", reason);
  ASSERT_TRUE(port) << reason;
  port->write(0x37A, 0x0E);  // the camera's idle level
  // Masked because the control register's other bits, the direction among them, are not what this
  // write is checked for.
  EXPECT_EQ(port->read(0x37A) & PpdevPort::kControlLines, 0x0E);
  EXPECT_EQ(port->lastError(), 0);
}

// The processor's side: permissions and instructions, logged.
class FakeCpu final : public PortInstructions {
 public:
  // A permitError of 0 grants access; any other value is returned as the errno of the request to
  // turn it on.
  FakeCpu(std::vector<std::string>& log, int permitError) : log_(log), error_(permitError) {}
  int permit(std::uint16_t first, unsigned count, bool on) override {
    log_.push_back("permit " + std::to_string(first) + " " + std::to_string(count) +
                   (on ? " on" : " off"));
    return on ? error_ : 0;
  }
  std::uint8_t in(std::uint16_t address) override {
    log_.push_back("in " + std::to_string(address));
    // The same byte for every address: which register was read shows only in the log.
    return 0x5A;
  }
  void out(std::uint16_t address, std::uint8_t value) override {
    log_.push_back("out " + std::to_string(address) + " " + std::to_string(value));
  }

 private:
  std::vector<std::string>& log_;
  int error_;
};

TEST(DirectPort, ReachesTheThreeRegistersAndGivesAccessBack) {
  std::vector<std::string> log;
  {
    std::string reason;
    auto port = DirectPort::open(reason, std::make_unique<FakeCpu>(log, 0));
    ASSERT_TRUE(port) << reason;
    port->write(0x378, 0x75);
    port->write(0x37A, 0x2E);
    EXPECT_EQ(port->read(0x379), 0x5A);
    // 0x377 and 0x37B, just below and just above the three registers, must not reach the
    // processor: neither appears in the log.
    EXPECT_EQ(port->read(0x377), DirectPort::kOutsideRead);
    port->write(0x37B, 1);
  }
  // Logged in decimal: 888 to 890 are 0x378 to 0x37A, 117 is 0x75 and 46 is 0x2E. The final "off"
  // comes from the port's destruction at the end of the block.
  EXPECT_EQ(log, (std::vector<std::string>{"permit 888 3 on", "out 888 117", "out 890 46", "in 889",
                                           "permit 888 3 off"}));
}

struct PermitFailure {
  int error;
  const char* mentions;
};

class DirectOpen : public ::testing::TestWithParam<PermitFailure> {};

TEST_P(DirectOpen, FailureSaysWhatToDo) {
  std::vector<std::string> log;
  std::string reason;
  // The temporary port is gone by the end of this statement, so an "off" sent on the failure path
  // would already be in the log checked below.
  EXPECT_FALSE(DirectPort::open(reason, std::make_unique<FakeCpu>(log, GetParam().error)));
  EXPECT_NE(reason.find("0x378..0x37A"), std::string::npos) << reason;
  EXPECT_NE(reason.find(GetParam().mentions), std::string::npos) << reason;
  EXPECT_EQ(log, (std::vector<std::string>{"permit 888 3 on"}));  // nothing to give back
}

INSTANTIATE_TEST_SUITE_P(Errors, DirectOpen,
                         ::testing::Values(PermitFailure{EPERM, "root"},
                                           PermitFailure{ENOSYS, "not available"},
                                           PermitFailure{EINVAL, "ppdev"}),
                         [](const auto& info) {
                           return std::string(strerrorname_np(info.param.error));
                         });

TEST(DirectPort, ThisMachine) {
  std::string reason;
  auto port = DirectPort::open(reason);
  // The outcome depends on the privileges of whoever runs the test, so only a refusal is checked,
  // for the same register range and the ppdev alternative.
  if (port) GTEST_SKIP() << "direct port access granted; no hardware test pokes the port";
  EXPECT_NE(reason.find("0x378..0x37A"), std::string::npos) << reason;
  EXPECT_NE(reason.find("ppdev"), std::string::npos) << reason;
}

}  // namespace
}  // namespace astreval
