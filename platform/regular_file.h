// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <string>

namespace astreval {

// A file the program writes (or reads back) beside the user's own files: opened only when
// its name is, or becomes, a regular file. A symbolic link of that name is not followed
// (its target stays untouched), and a FIFO or a device is refused without waiting for it:
// the open never blocks, so a FIFO without a reader cannot hang the program.
struct RegularFile {
  int fd = -1;         // open, close-on-exec, blocking again; -1 when refused
  int error = 0;       // errno of the refusal (ELOOP for a link, EEXIST under O_EXCL...)
  std::string reason;  // the refusal in words, for a line on standard error

  explicit operator bool() const { return fd >= 0; }
};

// flags: the access mode and any of O_CREAT, O_EXCL, O_APPEND; O_NOFOLLOW, O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are added. O_TRUNC is refused: truncate once the file is known
// to be a regular file, and locked where that matters.
RegularFile openRegularFile(const std::string& path, int flags, mode_t mode = 0644);

// write() until everything went, retrying interrupted calls: 0, or the errno of the
// failure (EPIPE, ENOSPC, EIO...; EIO too for a write that took nothing).
int writeWhole(int fd, const char* data, std::size_t size);

}  // namespace astreval
