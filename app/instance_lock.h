// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLockFile>
#include <QString>
#include <string>

namespace astreval {

// One Astreval per settings folder: two would each write campar.dat from their own
// values and lose the other's changes. Held from construction until destruction; a lock
// left behind by a program that died is taken over.
class InstanceLock {
 public:
  enum class Result {
    Held,            // this program runs here alone
    TakenByAnother,  // another Astreval runs with this folder
    Unavailable,     // no lock can be made (a read-only folder): nothing can be saved there
  };

  explicit InstanceLock(const std::string& path);

  Result result() const { return result_; }
  // Standard-error text for TakenByAnother and Unavailable.
  QString explanation() const { return explanation_; }

 private:
  QLockFile lock_;
  Result result_ = Result::Unavailable;
  QString explanation_;
};

}  // namespace astreval
