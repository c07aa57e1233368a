// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/indi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace astreval::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartBound{15};  // from launch to an answer
constexpr std::chrono::seconds kStopBound{5};    // from SIGTERM to its end, then SIGKILL
constexpr int kLaunchAttempts = 3;               // another program may take the free port first

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int freeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;  // the kernel picks one
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free local port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

std::filesystem::path makeHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "astreval-indi-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no home for indiserver");
  return pattern;
}

}  // namespace

IndiServer::IndiServer(std::vector<std::string> drivers, int port)
    : drivers_(std::move(drivers)), home_(makeHome()), port_(port) {
  try {
    start();
  } catch (const std::runtime_error&) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
    throw;
  }
}

IndiServer::IndiServer(std::vector<std::string> drivers)
    : IndiServer(std::move(drivers), Restarts{0}) {}

IndiServer::IndiServer(std::vector<std::string> drivers, Restarts restarts)
    : drivers_(std::move(drivers)), home_(makeHome()), restarts_(restarts.count) {
  for (int attempt = 1;; ++attempt) {
    port_ = freeLocalPort();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      if (attempt == kLaunchAttempts) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
        throw;
      }
    }
  }
}

IndiServer::~IndiServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

void IndiServer::launch() {
  const std::string portText = std::to_string(port_);
  // The local socket is named per server: two servers on one machine would share the
  // default one.
  const std::string socketPath = (home_ / ("socket-" + portText)).string();
  const std::string logPath = (home_ / "indiserver.log").string();
  std::vector<std::string> words = {
      "indiserver", "-p", portText, "-u", socketPath, "-r", std::to_string(restarts_)};
  words.insert(words.end(), drivers_.begin(), drivers_.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home_.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The server gets the default signal mask and dispositions, whatever the test blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error =
      posix_spawnp(&pid, "indiserver", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("indiserver cannot be started (is indi-bin installed?)");
  pid_ = pid;
}

void IndiServer::start() {
  if (running()) return;
  launch();
  const Clock::time_point deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended by itself: the port was taken, or a driver is missing
      throw std::runtime_error("indiserver ended at once on port " + std::to_string(port_) + ":\n" +
                               log());
    }
    if (answers()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reap(SIGKILL);
  throw std::runtime_error("indiserver did not answer on port " + std::to_string(port_) + ":\n" +
                           log());
}

bool IndiServer::answers() const {
  const int fd = connectTo(port_);
  if (fd < 0) return false;
  static const char kAsk[] = "<getProperties version=\"1.7\"/>\n";
  bool answered = false;
  if (::write(fd, kAsk, sizeof kAsk - 1) == static_cast<ssize_t>(sizeof kAsk - 1)) {
    // A driver that is up defines its properties at once.
    std::string reply;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until && reply.find("<def") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    answered = reply.find("<def") != std::string::npos;
  }
  ::close(fd);
  return answered;
}

void IndiServer::reap(int signal) {
  if (!running()) return;
  ::kill(pid_, signal);
  const Clock::time_point deadline = Clock::now() + kStopBound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

void IndiServer::kill() {
  reap(SIGKILL);
}

void IndiServer::stop() {
  reap(SIGTERM);
}

std::string IndiServer::log() const {
  std::ifstream in(home_ / "indiserver.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace astreval::testing
