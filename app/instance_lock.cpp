// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>

namespace astreval {

namespace {

// The program's name as the system knows its processes (/proc/PID/comm); the second line
// of the lock, where Qt's QLockFile, which earlier versions used, expects the name of the
// holder's executable.
constexpr const char* kProgramName = "astreval";
// Enough for "PID\nNAME\nHOST\n" and Qt's longer form; the rest of a bigger file is never
// read: it cannot make a pid readable.
constexpr std::size_t kContentBound = 512;
// Rounds of lstat/open/flock when another program makes or removes the lock in between.
constexpr int kAttempts = 8;

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QString kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return QStringLiteral("a FIFO");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("a device");
  if (S_ISDIR(mode)) return QStringLiteral("a directory");
  if (S_ISSOCK(mode)) return QStringLiteral("a socket");
  if (S_ISLNK(mode)) return QStringLiteral("a symbolic link");
  return QStringLiteral("not a regular file");
}

// A strict decimal pid: digits only, 1 .. INT_MAX.
std::optional<pid_t> pidFrom(const std::string& line) {
  if (line.empty() || line.size() > 10) return std::nullopt;
  long long value = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The name the system gives process pid; empty when it cannot be read.
std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

struct Holder {
  bool live = false;  // an Astreval that may still run: the lock is not ours to take
  QString who;        // "process N on HOST", for the refusal
  QString stale;      // why it is left behind, when it is not live
};

// What the lock's content says of its holder, once no flock() stands in the way.
Holder judge(const std::string& content) {
  Holder h;
  std::string lines[3];
  std::size_t start = 0;
  for (std::string& line : lines) {
    if (start > content.size()) break;
    const std::size_t end = content.find('\n', start);
    line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? content.size() + 1 : end + 1;
  }
  const std::optional<pid_t> pid = pidFrom(lines[0]);
  if (!pid) {
    h.stale = QStringLiteral("its first line is not a process id");
    return h;
  }
  const std::string& host = lines[2];
  h.who = QStringLiteral("process %1 on %2")
              .arg(*pid)
              .arg(QString::fromStdString(host.empty() ? hostName() : host));
  // On another computer sharing the folder the process cannot be looked at: it may run.
  if (!host.empty() && host != hostName()) {
    h.live = true;
    return h;
  }
  if (*pid == ::getpid()) {
    h.stale = QStringLiteral("it holds this program's own process id, from an earlier run");
    return h;
  }
  if (::kill(*pid, 0) != 0 && errno == ESRCH) {
    h.stale = QStringLiteral("process %1 has ended").arg(*pid);
    return h;
  }
  const std::string name = processName(*pid);
  if (!name.empty() && name != kProgramName) {
    h.stale = QStringLiteral("process %1 is %2, not Astreval")
                  .arg(*pid)
                  .arg(QString::fromStdString(name));
    return h;
  }
  h.live = true;
  return h;
}

std::string readContent(int fd) {
  char buffer[kContentBound];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

QString reasonOf(int error) {
  if (error == EACCES || error == EPERM || error == EROFS)
    return QStringLiteral("permission denied");
  return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

InstanceLock::InstanceLock(const std::string& path) : path_(path) {
  for (int i = 0; i < kAttempts; ++i) {
    if (tryOnce() == Attempt::Done) return;
  }
  result_ = Result::Unavailable;
  explanation_ = QStringLiteral(
                     "cannot make the lock %1 (it keeps changing under this program); another "
                     "Astreval started here would not be kept out")
                     .arg(QString::fromStdString(path_));
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Removed while still locked, and only if the name still stands for this file.
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameFile(mine, named))
    ::unlink(path_.c_str());
  ::close(fd_);
}

InstanceLock::Attempt InstanceLock::tryOnce() {
  const QString file = QString::fromStdString(path_);
  const auto unavailable = [&](const QString& why) {
    result_ = Result::Unavailable;
    explanation_ = QStringLiteral(
                       "cannot make the lock %1 (%2); another Astreval started here would not "
                       "be kept out")
                       .arg(file, why);
    return Attempt::Done;
  };
  const auto notAFile = [&](const QString& kind) {
    result_ = Result::Unavailable;
    explanation_ = QStringLiteral(
                       "the lock %1 is %2, not a regular file: it is left alone and this "
                       "program runs without a lock; remove it (rm %1)")
                       .arg(file, kind);
    return Attempt::Done;
  };

  const auto takenBy = [&](const QString& who) {
    result_ = Result::TakenByAnother;
    explanation_ = QStringLiteral(
                       "another Astreval (%1) runs with the settings of this folder (lock %2); "
                       "start this one in another folder")
                       .arg(who.isEmpty() ? QStringLiteral("another process") : who, file);
    return Attempt::Done;
  };

  // Looked at before it is opened: a FIFO would block the open or the read, a device may
  // act on being opened, and a link would make the program write where it points.
  struct stat named {};
  const bool existed = ::lstat(path_.c_str(), &named) == 0;
  if (!existed && errno != ENOENT) return unavailable(reasonOf(errno));
  if (existed && S_ISLNK(named.st_mode)) {
    struct stat target {};
    if (::stat(path_.c_str(), &target) == 0) return notAFile(QStringLiteral("a symbolic link"));
    // A link to nowhere holds no process: it goes, and a file takes its place.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return unavailable(reasonOf(errno));
    takenOverBecause_ = QStringLiteral("it was a symbolic link to nowhere");
    return Attempt::Again;
  }
  if (existed && !S_ISREG(named.st_mode)) return notAFile(kindOf(named.st_mode));

  const int fd = ::open(path_.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Something else took the name between the look and the open: look again.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return Attempt::Again;
    return unavailable(reasonOf(errno));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Attempt::Again;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    const Holder holder = judge(readContent(fd));
    ::close(fd);
    return takenBy(holder.who);
  }
  // (A file system without flock() leaves the content alone to decide.)
  // The name may have been removed, or given to another file, while this one was opened.
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0 || !sameFile(now, opened)) {
    ::close(fd);
    return Attempt::Again;
  }

  const std::string content = readContent(fd);
  if (!content.empty()) {
    const Holder holder = judge(content);
    if (holder.live) {
      ::close(fd);
      return takenBy(holder.who);
    }
    takenOverBecause_ = holder.stale;
  } else if (existed) {
    takenOverBecause_ = QStringLiteral("it was empty");
  }

  const std::string mine =
      std::to_string(::getpid()) + "\n" + kProgramName + "\n" + hostName() + "\n";
  const bool written = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, mine.data(), mine.size(), 0) ==
                                                      static_cast<ssize_t>(mine.size());
  const int writeError = errno;
  fd_ = fd;
  result_ = Result::Held;
  if (!takenOverBecause_.isEmpty()) {
    explanation_ =
        QStringLiteral("the lock %1 was left behind (%2): taken over").arg(file, takenOverBecause_);
  }
  if (!written) {
    // Still held by the flock(); only a reader of the file misses the process id.
    if (!explanation_.isEmpty()) explanation_ += QStringLiteral("; ");
    explanation_ += QStringLiteral("the lock %1 is held but its process id was not written (%2)")
                        .arg(file, QString::fromLocal8Bit(std::strerror(writeError)));
  }
  return Attempt::Done;
}

}  // namespace astreval
