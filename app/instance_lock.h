// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <string>

namespace astreval {

// One Astreval per settings folder: two would each write campar.dat from their own
// values and lose the other's changes. Held from construction until destruction.
//
// The lock is the file astreval.lock, holding "PID\nastreval\nHOST\n", with an flock()
// on it for as long as the program runs; the system drops that when the program dies, so
// a holder that is gone is told apart from a live one without trusting the file alone.
// A lock whose content does not name a live Astreval on this host is taken over (after a
// power cut the file may be empty, half written, or a link to nowhere). Something that is
// not a regular file stands where the lock should be (a FIFO, a device, a directory, a
// link): it is never opened for reading or waited on, and the program runs without a
// lock, as in a folder where none can be made.
class InstanceLock {
 public:
  enum class Result {
    Held,            // this program runs here alone
    TakenByAnother,  // another Astreval runs with this folder
    Unavailable,     // no lock can be made (a read-only folder): nothing can be saved there
  };

  explicit InstanceLock(const std::string& path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result result() const { return result_; }
  // Standard-error text for TakenByAnother and Unavailable, and for Held when a lock left
  // behind was taken over; empty for a lock made afresh.
  QString explanation() const { return explanation_; }

 private:
  enum class Attempt { Done, Again };
  Attempt tryOnce();

  std::string path_;
  int fd_ = -1;  // open and flock()ed while Held
  Result result_ = Result::Unavailable;
  QString explanation_;
  QString takenOverBecause_;  // why a lock left behind is no one's; empty: none was
};

}  // namespace astreval
