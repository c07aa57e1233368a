// SPDX-License-Identifier: GPL-3.0-or-later
// The instance lock against what a folder may hold where astreval.lock should be: nothing,
// a lock a power cut or a crash left behind, a live holder, and things that are not files.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ScratchDir;
using namespace std::chrono_literals;
using Result = InstanceLock::Result;

// Puts something where the lock file belongs, constructs an InstanceLock on that path and checks
// its result, its explanation and what is left on disk. Each LockCase supplies a function that
// prepares the folder and may park a live process or another lock in Holders, which outlives the
// attempt. The shared test then checks the folder twice, while the lock object exists and after
// its destruction. Preparation has to finish before the attempt, hence the waiting for child
// processes to take their names.
std::string hostName() {
  // gethostname() need not terminate a name it cuts short. The zeroed buffer and the length of one
  // less keep the last byte 0 in that case too.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string contentOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty buffer sets failbit on the string stream, but str() still returns "", which
  // is the right answer for an empty file.
  text << file.rdbuf();
  return text.str();
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a lock is tried on it. Existing content is replaced.
void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Until the child has become the program it runs (its name is the system's, not ours).
bool waitForName(pid_t pid, const std::string& name) {
  // At most 1000 tries 10 ms apart, so about 10 seconds before giving up. Between fork and exec a
  // child still bears the name of the test program, and a lock tried then would see the wrong
  // name.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    // Stays empty if the comm file cannot be opened, which counts as one more failed try.
    // getline() drops the newline that ends the name.
    std::string now;
    std::getline(comm, now);
    if (now == name) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process id that no process has any more: a child that ended and was reaped.
pid_t endedPid() {
  const pid_t pid = ::fork();
  // _exit() rather than exit(): the child must not run the test program's exit handlers or flush
  // its copies of the parent's output buffers.
  if (pid == 0) ::_exit(0);
  // Until it is waited for, an ended child remains as a zombie and its id still exists. Reaping it
  // is what makes the id belong to no process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// What a case leaves running while the lock is tried: a process, another lock.
struct Holders {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<InstanceLock> lock;
};

// One situation and its outcome. Result::Held can come with an explanation, when something left
// behind was taken over, or without one, when the folder had no lock.
struct LockCase {
  const char* name;
  // Puts something at lock (in folder dir); returns what must stay alive meanwhile.
  std::function<void(const fs::path& lock, const fs::path& dir, Holders& holders)> make;
  Result expected;
  const char* says;  // in the explanation; nullptr: no explanation
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LockCase. Without it, failures would print the struct as raw bytes.
void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

class InstanceLockCases : public ::testing::TestWithParam<LockCase> {
 protected:
  // Declared before lock, whose initialiser calls dir.path(); members are initialised in
  // declaration order. As a fixture member it also outlives the Holders local to the test body, so
  // processes and locks go before the folder object does.
  ScratchDir dir;
  fs::path lock = dir.path() / "astreval.lock";
};

TEST_P(InstanceLockCases, TakesOverWhatIsLeftAndRefusesWhatIsNotALock) {
  const LockCase& c = GetParam();
  Holders holders;
  c.make(lock, dir.path(), holders);
  // ASSERT_* and GTEST_SKIP inside make return only from that lambda. Without this check the test
  // would go on with a folder that was never prepared.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // symlink_status() looks at the link itself. Plain fs::exists(lock) would follow it and report a
  // dangling link as absent.
  const bool existed = fs::exists(fs::symlink_status(lock));
  const fs::file_type typeBefore = fs::symlink_status(lock).type();
  // Only regular files are read: opening a FIFO for reading would block with no writer, and a link
  // to /dev/zero would never end.
  const std::string before = typeBefore == fs::file_type::regular ? contentOf(lock) : "";
  {
    // Lives in a block of its own so that its destructor has run before the final checks on what
    // remains in the folder.
    const InstanceLock tried(lock.string());
    EXPECT_EQ(tried.result(), c.expected) << tried.explanation().toStdString();
    if (c.says == nullptr) {
      EXPECT_TRUE(tried.explanation().isEmpty()) << tried.explanation().toStdString();
    } else {
      EXPECT_TRUE(tried.explanation().contains(c.says)) << tried.explanation().toStdString();
      // The explanation has to fit on one line, even when the lock file held control characters or
      // several lines.
      EXPECT_FALSE(tried.explanation().contains('\n')) << tried.explanation().toStdString();
    }
    if (c.expected == Result::Held) {
      // A regular file of its own (a link replaced, never written through), naming it.
      ASSERT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
      // Three lines: process id, "astreval", host name. Comparing the whole content also shows
      // that nothing of a longer old file, such as the one of 1 MiB, remains behind them.
      EXPECT_EQ(contentOf(lock), std::to_string(::getpid()) + "\nastreval\n" + hostName() + "\n");
      // Held means held: a second try in this folder is refused while this one stands.
      const InstanceLock second(lock.string());
      // Both attempts come from this same process, so a recorded pid equal to the caller's own is
      // no reason to take the lock over.
      EXPECT_EQ(second.result(), Result::TakenByAnother);
      EXPECT_TRUE(second.explanation().contains(QString("process %1 on").arg(::getpid())))
          << second.explanation().toStdString();
    } else {
      // Whatever stood there is left as it was.
      EXPECT_EQ(fs::symlink_status(lock).type(), typeBefore);
      // For links, FIFOs, directories and devices only the type is compared.
      // NeverWritesThroughALink below checks the bytes behind a link.
      if (typeBefore == fs::file_type::regular) {
        EXPECT_EQ(contentOf(lock), before);
      }
    }
  }
  // A lock that was held is removed by its destructor, even where a leftover file stood before.
  // After a refusal the path must be as it was: in LiveLock the first holder is still alive in
  // holders, so its file has to survive the refused attempt.
  if (c.expected == Result::Held) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "the lock stays after its holder";
  } else {
    EXPECT_EQ(fs::exists(fs::symlink_status(lock)), existed);
  }
}

// The rest of an entry after its pid, opening with the newline that ends the pid line: "0" + kHere
// gives the lines "0", "astreval" and this host's name.
const std::string kHere = "\nastreval\n" + hostName() + "\n";

// The cases fall into three groups: leftovers that are taken over, live or unverifiable holders
// that win, and things other than regular files that make the lock unavailable.
INSTANTIATE_TEST_SUITE_P(Folders, InstanceLockCases,
                         ::testing::
                             Values(
                                 LockCase{"NoLock",
                                          [](const fs::path&, const fs::path&, Holders&) {},
                                          Result::Held, nullptr},
                                 LockCase{"Empty",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            write(l, "");
                                          },
                                          Result::Held, "(it was empty): taken over"},
                                 LockCase{"Garbage",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            write(l, "\x01garbage\n");
                                          },
                                          Result::Held, "its first line is not a process id"},
                                 LockCase{"HugePid",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // Twenty digits, above the largest unsigned 64-bit
                                            // value (18446744073709551615), so the number
                                            // overflows even the widest usual integer.
                                            write(l, "99999999999999999999" + kHere);
                                          },
                                          Result::Held, "its first line is not a process id"},
                                 LockCase{"PidBeyondInt",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // This is 2^32 + 1. Cut to 32 bits it would become 1,
                                            // the id of a process that is always running, and the
                                            // leftover would look alive.
                                            write(l, "4294967297" + kHere);
                                          },
                                          Result::Held, "its first line is not a process id"},
                                 LockCase{"NegativePid",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // To kill() a pid of -1 means every process it may
                                            // signal, and 0 the caller's process group. Neither
                                            // names a single holder, so this case and the next
                                            // count as unreadable entries.
                                            write(l, "-1" + kHere);
                                          },
                                          Result::Held, "its first line is not a process id"},
                                 LockCase{"PidZero",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            write(l, "0" + kHere);
                                          },
                                          Result::Held, "its first line is not a process id"},
                                 LockCase{"BigFileOfDigits",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // 1 << 20 is 1048576 digits with no newline, so the
                                            // first line is the whole file.
                                            write(l, std::string(1 << 20, '1'));
                                          },
                                          Result::Held, "its first line is not a process id"},
                                 LockCase{"HalfWritten",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // The pid alone, without newline, program name or
                                            // host, as a write cut off midway would leave it. The
                                            // pid still decides: its process has ended, so the
                                            // lock is taken over.
                                            write(l, std::to_string(endedPid()));
                                          },
                                          Result::Held, "has ended): taken over"},
                                 LockCase{"EndedProcess",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            write(l, std::to_string(endedPid()) + kHere);
                                          },
                                          Result::Held, "has ended): taken over"},
                                 LockCase{"AnotherProgramsPid",
                                          [](const fs::path& l, const fs::path& d, Holders& h) {
                                            // Sleeps 600 seconds, well beyond the wait of about 10
                                            // seconds below, and is kept in h so that it is still
                                            // running when the lock is tried.
                                            h.process = std::make_unique<ChildProcess>(
                                                "/usr/bin/sleep", std::vector<std::string>{"600"},
                                                d);
                                            ASSERT_TRUE(waitForName(h.process->pid(), "sleep"));
                                            // The entry says "astreval" but the live process is
                                            // named sleep, as when the system gives an old pid to
                                            // another program. The running process's name
                                            // outweighs the one in the file.
                                            write(l, std::to_string(h.process->pid()) + kHere);
                                          },
                                          Result::Held, "is sleep, not Astreval): taken over"},
                                 LockCase{"DanglingLink",
                                          [](const fs::path& l, const fs::path& d, Holders&) {
                                            fs::create_symlink(d / "gone", l);
                                          },
                                          Result::Held,
                                          "(it was a symbolic link to nowhere): taken over"},
                                 LockCase{"LinkLoop",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // The target is relative, so "astreval.lock" resolves
                                            // in the link's own folder to the link itself.
                                            // Following it fails as it does for a missing target,
                                            // hence the same explanation.
                                            fs::create_symlink(l.filename(), l);
                                          },
                                          Result::Held,
                                          "(it was a symbolic link to nowhere): taken over"},
                                 LockCase{"LiveLock",
                                          [](const fs::path& l, const fs::path&, Holders& h) {
                                            // Stored in h because a lock local to this lambda
                                            // would be released on return, before the attempt.
                                            h.lock = std::make_unique<InstanceLock>(l.string());
                                            ASSERT_EQ(h.lock->result(), Result::Held);
                                          },
                                          Result::TakenByAnother, "another Astreval (process "},
                                 // A live Astreval that holds no flock() (a file system without
                                 // one): its pid counts.
                                 LockCase{"LiveAstrevalPid",
                                          [](const fs::path& l, const fs::path& d, Holders& h) {
                                            // The kernel takes a process's name from the file it
                                            // executes, so a copy of sleep called "astreval"
                                            // passes for the program. copy_file() carries over the
                                            // permissions, which keeps the copy executable.
                                            fs::copy_file("/usr/bin/sleep", d / "astreval");
                                            h.process = std::make_unique<ChildProcess>(
                                                (d / "astreval").string(),
                                                std::vector<std::string>{"600"}, d);
                                            ASSERT_TRUE(waitForName(h.process->pid(), "astreval"));
                                            write(l, std::to_string(h.process->pid()) + kHere);
                                          },
                                          Result::TakenByAnother,
                                          " runs with the settings of this folder"},
                                 // A process of another computer sharing the folder cannot be
                                 // looked at.
                                 LockCase{"AnotherHost",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // The "not-" prefix makes the host differ from this
                                            // one whatever its name. Whether a process 4242 exists
                                            // here must not matter, so the holder is presumed
                                            // alive.
                                            write(l, "4242\nastreval\nnot-" + hostName() + "\n");
                                          },
                                          Result::TakenByAnother, "(process 4242 on not-"},
                                 LockCase{"Fifo",
                                          [](const fs::path& l, const fs::path&,
                                             Holders&) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); },
                                          Result::Unavailable, "is a FIFO, not a regular file"},
                                 LockCase{"LinkToDevZero",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            fs::create_symlink("/dev/zero", l);
                                          },
                                          Result::Unavailable,
                                          "is a symbolic link, not a regular file"},
                                 LockCase{"LinkToAFile",
                                          [](const fs::path& l, const fs::path& d, Holders&) {
                                            // The target is a readable regular file, so only a
                                            // check of the link itself can tell this case from an
                                            // ordinary lock.
                                            write(d / "precious.txt", "keep me\n");
                                            fs::create_symlink(d / "precious.txt", l);
                                          },
                                          Result::Unavailable,
                                          "is a symbolic link, not a regular file"},
                                 LockCase{"Directory",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            fs::create_directory(l);
                                          },
                                          Result::Unavailable,
                                          "is a directory, not a regular file"},
                                 LockCase{"Device",
                                          [](const fs::path& l, const fs::path&, Holders&) {
                                            // Creating a device node needs privileges, so a
                                            // refusal by the system skips the case rather than
                                            // failing it. The skip leaves only this lambda; the
                                            // test body sees it through IsSkipped().
                                            if (::mknod(l.c_str(), S_IFCHR | 0644, makedev(1, 5)) !=
                                                0)
                                              GTEST_SKIP()
                                                  << "no device node can be made here (needs root)";
                                          },
                                          Result::Unavailable, "is a device, not a regular file"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link that is refused is not written through: what it points to keeps its bytes.
TEST(InstanceLock, NeverWritesThroughALink) {
  ScratchDir dir;
  write(dir.path() / "precious.txt", "keep me\n");
  fs::create_symlink(dir.path() / "precious.txt", dir.path() / "astreval.lock");
  { const InstanceLock tried((dir.path() / "astreval.lock").string()); }
  EXPECT_EQ(contentOf(dir.path() / "precious.txt"), "keep me\n");
  // The link must still be a link: it is neither replaced by a lock file nor removed by the
  // destructor, which has already run here.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "astreval.lock"));
}

}  // namespace
}  // namespace astreval
