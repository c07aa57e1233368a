// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace astreval {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// fd keeps its default of -1, which makes the result test false.
RegularFile refused(int error, std::string reason) {
  RegularFile f;
  f.error = error;
  f.reason = std::move(reason);
  return f;
}

}  // namespace

RegularFile openRegularFile(const std::string& path, int flags, mode_t mode) {
  if ((flags & O_TRUNC) != 0) return refused(EINVAL, "truncated before it was checked");
  // O_NONBLOCK makes a write-only open of a FIFO without a reader fail with ENXIO instead of
  // waiting. O_NOFOLLOW covers the last part of the path only; links among its folders are still
  // followed.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    switch (error) {
      case ELOOP:
        return refused(error, "a symbolic link, not followed");
      case ENXIO:  // a FIFO without a reader, or a device that is not there
        return refused(error, "a FIFO or a device, not a file");
      case EISDIR:
        return refused(error, "a folder");
      default:
        return refused(error, std::strerror(error));
    }
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so a file renamed or replaced meanwhile cannot
  // change the answer.
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return refused(error, std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(EINVAL, kindOf(st.st_mode));
  }
  // A regular file: from here on its writes may wait for the disk as usual.
  const int status = ::fcntl(fd, F_GETFL);
  // Clears this one flag and keeps the others, such as O_APPEND.
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  RegularFile f;
  f.fd = fd;
  return f;
}

int writeWhole(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // A write may take only part: if 6 of 10 bytes went, the next call starts at offset 6 with 4
    // left.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace astreval
