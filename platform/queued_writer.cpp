// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/queued_writer.h"

#include <unistd.h>

#include "platform/regular_file.h"

namespace astreval {

QueuedWriter::QueuedWriter(int fd, std::function<void(int)> onFailure, std::size_t limit,
                           std::chrono::milliseconds syncPause)
    : fd_(fd), onFailure_(std::move(onFailure)), limit_(limit), syncPause_(syncPause) {
  thread_ = std::thread([this] { run(); });
}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool QueuedWriter::put(std::string text) {
  std::unique_lock lock(mutex_);
  if (failed_ || queued_ + text.size() > limit_) {
    ++refused_;
    return false;
  }
  queued_ += text.size();
  queue_.push_back(std::move(text));
  lock.unlock();
  wake_.notify_all();
  return true;
}

void QueuedWriter::flush() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_; });
}

bool QueuedWriter::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::uint64_t QueuedWriter::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void QueuedWriter::run() {
  std::unique_lock lock(mutex_);
  bool unsynced = false;
  auto lastSync = std::chrono::steady_clock::time_point{};
  for (;;) {
    if (queue_.empty()) {
      if (unsynced) {
        // A burst is over: onto the disk with it. Syncs come at most once a pause, since a
        // row appended while its page is being written out waits for the disk; a power
        // cut then costs at most the last pause's rows.
        const auto due = lastSync + syncPause_;
        if (stopping_ || std::chrono::steady_clock::now() >= due) {
          lock.unlock();
          ::fdatasync(fd_);
          lock.lock();
          unsynced = false;
          lastSync = std::chrono::steady_clock::now();
          continue;
        }
        wake_.wait_until(lock, due, [this] { return stopping_ || !queue_.empty(); });
        continue;
      }
      if (stopping_) return;
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      continue;
    }
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    const int error = writeWhole(fd_, text.data(), text.size());
    if (error != 0 && onFailure_) {
      // Said while the text still counts as being written, so that whoever flush() or
      // failed() tells of the failure finds it already said.
      onFailure_(error);
    }
    lock.lock();
    busy_ = false;
    queued_ -= text.size();
    if (error != 0) {
      failed_ = true;
      queue_.clear();
      queued_ = 0;
      drained_.notify_all();
      unsynced = false;
      // Nothing more is written; wait for the end.
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    unsynced = true;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace astreval
