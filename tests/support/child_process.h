// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace astreval::testing {

// A program the test starts, in a folder of its choosing, with its standard error on a
// pipe the test reads. The destructor ends it by its pid (SIGKILL) if it still runs.
class ChildProcess {
 public:
  // environment: NAME=value entries added to (or replacing those of) the test's own.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& folder,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The exit status (128 + the signal for a program killed by one) once it has ended
  // within bound; nothing while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds bound);
  bool running();
  // Reads standard error until text appears in it or bound runs out.
  bool waitForError(const std::string& text, std::chrono::milliseconds bound);
  const std::string& errorText();  // everything read from standard error so far

 private:
  void readError(int timeoutMs);

  pid_t pid_ = -1;
  int errorFd_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// The Astreval program this build made.
std::string astrevalProgram();

}  // namespace astreval::testing
