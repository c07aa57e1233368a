// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace astreval {

// Text written to a file by a thread of its own, so that the thread that hands it over
// (the guiding thread) never waits for a disk or for whatever stands behind the file.
// What waits is bounded: beyond `limit` bytes, new text is refused rather than queued.
// A failed write (a full disk, a pulled drive, EPIPE) ends the writing for good: the
// failure is reported once and later text is refused. The file is asked to reach the
// disk after each burst of writes, at most once every `syncPause`.
class QueuedWriter {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;  // bytes, ~8000 log rows
  static constexpr std::chrono::milliseconds kDefaultSyncPause{1000};

  // Takes fd over (it is closed at the end). onFailure runs once, on the writer's thread,
  // with the errno of the failed write.
  QueuedWriter(int fd, std::function<void(int error)> onFailure, std::size_t limit = kDefaultLimit,
               std::chrono::milliseconds syncPause = kDefaultSyncPause);
  // Writes what is still queued, puts it on the disk and closes the file.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Queues text; false when it was refused: the queue is full, or the writing failed.
  bool put(std::string text);
  // Returns once everything queued so far is written (or the writing failed).
  void flush();
  bool failed() const;
  std::uint64_t refused() const;  // texts refused so far

 private:
  void run();

  int fd_;
  std::function<void(int)> onFailure_;
  const std::size_t limit_;
  const std::chrono::milliseconds syncPause_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;  // bytes in queue_
  bool busy_ = false;       // a text is being written
  bool failed_ = false;
  bool stopping_ = false;
  std::uint64_t refused_ = 0;
  std::thread thread_;
};

}  // namespace astreval
