// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace astreval::testing {

// A pseudo-terminal pair: the program opens slavePath() as its serial device, the test
// reads what crossed the line on the master.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }
  // Every byte available on the master now, without waiting.
  std::vector<std::uint8_t> readAvailable();
  // Closes the master, as when the far end of the line goes away.
  void closeMaster();

 private:
  int master_ = -1;
  int slaveHold_ = -1;  // keeps the line up between the program's opens
  std::string slavePath_;
};

}  // namespace astreval::testing
