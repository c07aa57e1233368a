// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

// Starts Xvfb and, when asked, openbox as child processes, and waits until each shows it is ready:
// Xvfb by writing a line to an inherited pipe, openbox by creating a file through its start-up
// command. A failed start does not throw; the constructor returns early with ok_ false and the
// reason in why_. The window manager is ended before the server it is connected to.
extern char** environ;

namespace astreval::testing {

namespace {

constexpr auto kStartBound = std::chrono::seconds(20);

// arguments is taken by value because argv points into its strings, which must stay alive and
// writable until the exec.
pid_t spawn(std::vector<std::string> arguments, int keepFd, const std::string& display) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Everything the child needs is made before the fork: it only duplicates and executes.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) envStrings.emplace_back(*e);
  }
  if (!display.empty()) envStrings.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A signal mask survives exec; with SIGTERM blocked, the child would not react to the first
  // signal end() sends.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  // Clears close-on-exec in this child alone, so the parent's copy keeps the flag.
  if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);  // handed to the server
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

void end(pid_t& pid) {
  // Also covers a failed fork: kill with -1 would signal every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > bound) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A second call then does nothing, as when the destructor follows stop().
  pid = -1;
}

}  // namespace

XServer::XServer(bool windowManager) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_ = "no pipe";
    return;
  }
  server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp"},
                  fds[1], "");
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  const auto bound = std::chrono::steady_clock::now() + kStartBound;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < bound) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // The parent has closed its write end, so 0 means Xvfb has exited and waiting longer is
    // useless.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    why_ = "Xvfb did not start (is the xvfb package installed?)";
    end(server_);
    return;
  }
  // Drops the newline: "99\n" becomes ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
  if (!windowManager) {
    ok_ = true;
    return;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "astreval-wm-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why_ = "no folder";
    return;
  }
  folder_ = pattern;
  const std::filesystem::path ready = folder_ / "ready";
  // openbox runs its start-up command once it manages the screen.
  windowManager_ = spawn({"openbox", "--startup", "touch " + ready.string()}, -1, display_);
  // The bound still counts from Xvfb's start: if that took 5 s, openbox has 15 s left.
  while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(ready)) {
    why_ = "openbox did not start (is the openbox package installed?)";
    return;
  }
  ok_ = true;
}

XServer::~XServer() {
  stopWindowManager();
  end(server_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

void XServer::stopWindowManager() {
  end(windowManager_);
}

void XServer::stop() {
  stopWindowManager();
  end(server_);
}

}  // namespace astreval::testing
