// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "guiding/param_file.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/serial_device.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval::testing {
namespace {

// Opens path as a user without rights to it would: as root, in a child that has given
// up root; otherwise with the device's permission bits cleared. The reason comes back.
std::string reasonWithoutPermission(const std::string& path) {
  // Permission bits do not stop root, so clearing them only makes the open fail for an ordinary
  // user.
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    std::string why;
    const bool opened = SerialDevice::open(path, 9600, &why) != nullptr;
    ::chmod(path.c_str(), 0600);
    return opened ? std::string("opened") : why;
  }
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // Giving up root cannot be undone within a process, so a child does it and the test process
  // keeps its rights; the pipe brings the reason back.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Stands as the answer if the ids cannot be changed, so that failure is not taken for a reason
    // from the open.
    std::string why = "could not leave root";
    // The group goes first: once the user id is no longer root's, setgid would be refused.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      why.clear();
      if (SerialDevice::open(path, 9600, &why) != nullptr) why = "opened";
    }
    // The child then leaves by _exit, which skips the exit handlers and stdio buffers it inherited
    // from the test runner.
    [[maybe_unused]] const ssize_t n = ::write(fds[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; while it stayed open, read would never report
  // the end and the loop below would hang after the child's exit.
  std::string why;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) why.append(buffer, buffer + n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return why;
}

TEST(SerialOpenReason, APermissionProblemNamesTheDialoutGroup) {
  PtyPair line;
  ::chmod(line.slavePath().c_str(), 0600);  // a serial port: owner and group only
  const std::string why = reasonWithoutPermission(line.slavePath());
  EXPECT_NE(why.find(line.slavePath() + ": open: Permission denied"), std::string::npos) << why;
  EXPECT_NE(why.find("dialout"), std::string::npos) << why;
}

TEST(SerialOpenReason, AMissingDeviceNamesTheDeviceAndTheSystemsWords) {
  ProgramState state;
  TestTickClock clock{0};
  RecordingMessageBoxes boxes;
  ComPortMap ports;
  ports.map(2, "/nonexistent/ttyUSB7");
  SerialLink link(clock, boxes, ports);
  ::testing::internal::CaptureStderr();
  link.openComPort(2, 9600);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The reason goes to stderr in full, with the device path and the system's words, while the
  // message box below carries only the port's number.
  EXPECT_EQ(errors,
            "astreval: COM2 is not available: /nonexistent/ttyUSB7: open: No such file or "
            "directory\n");
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0], (RecordingMessageBoxes::Box{"Port COM2 non disponible", "Erreur"}));
}

struct LockCase {
  const char* paramFile;
  const char* lock;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LockCase's namespace;
// without it a failing case would show the struct as raw bytes.
void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.paramFile;
}

class InstanceLockPath : public ::testing::TestWithParam<LockCase> {};

TEST_P(InstanceLockPath, StandsBesideCampar) {
  // Only the file name changes and the folder part is kept as written: a bare name gets no "./" in
  // front, and "/campar.dat" keeps its root slash.
  EXPECT_EQ(instanceLockPath(GetParam().paramFile), GetParam().lock);
}

INSTANTIATE_TEST_SUITE_P(Folders, InstanceLockPath,
                         ::testing::Values(LockCase{"campar.dat", "astreval.lock"},
                                           LockCase{"/home/u/.config/astreval/campar.dat",
                                                    "/home/u/.config/astreval/astreval.lock"},
                                           LockCase{"run/campar.dat", "run/astreval.lock"},
                                           LockCase{"/campar.dat", "/astreval.lock"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace astreval::testing
