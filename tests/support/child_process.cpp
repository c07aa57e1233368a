// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

// Starts a program with a chosen folder and environment, keeps what it writes to standard error,
// and reports how it ended. The constructor forks and leaves the parent the read end of a pipe.
// The waiting methods alternate between draining that pipe into error_ and polling for the exit,
// which running() records once in status_. The destructor kills and reaps a child that is still
// running.
extern char** environ;

namespace astreval::testing {

std::string astrevalProgram() {
  return ASTREVAL_PROGRAM;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder,
                           const std::vector<std::string>& environment) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    env[entry.substr(0, entry.find('='))] = entry;
  }
  // Entries given by the caller replace inherited ones of the same name: "A=2" here wins over
  // "A=1" from environ.
  for (const std::string& entry : environment) env[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> envStrings;
  for (const auto& [name, entry] : env) envStrings.push_back(entry);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must not change until execve has used them.
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = folder.string();

  int fds[2];
  // Both pipe ends close at execve, but the dup2 copy on standard error does not inherit the flag
  // and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("no fork");
  if (pid_ == 0) {
    // The child starts with no signal blocked, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  errorFd_ = fds[0];
  ::fcntl(errorFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (errorFd_ >= 0) ::close(errorFd_);
}

void ChildProcess::signal(int signo) const {
  ::kill(pid_, signo);
}

bool ChildProcess::running() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // A child ended by a signal gives 128 plus its number, so SIGKILL (9) reads as 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Returns empty if the child outlives the bound, and leaves it running. Draining meanwhile keeps a
// talkative child from blocking on a full pipe.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (running() && std::chrono::steady_clock::now() < end) readError(20);
  readError(0);
  return status_;
}

void ChildProcess::readError(int timeoutMs) {
  if (errorFd_ < 0) return;
  pollfd p{errorFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  // Reads until the pipe is empty or closed; the non-blocking descriptor makes the empty case
  // return.
  for (;;) {
    const ssize_t n = ::read(errorFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    error_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (error_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    readError(20);
    if (!running()) {
      // Picks up what the child wrote just before it exited.
      readError(0);
      break;
    }
  }
  return error_.find(text) != std::string::npos;
}

const std::string& ChildProcess::errorText() {
  readError(0);
  return error_;
}

}  // namespace astreval::testing
