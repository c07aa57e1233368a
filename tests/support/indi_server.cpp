// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/indi_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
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

// The program's path, looked up in PATH as a shell would; empty when none is there.
std::string inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The thread every server is started from. A server asks to be ended (SIGTERM) when the
// thread that started it ends: this one never does, so a server lives until the test
// process ends however it ends (a crash, a timeout's SIGKILL, Ctrl-C), and not before,
// whichever thread of the test made it.
class Launcher {
 public:
  static Launcher& instance() {
    static std::mutex guard;
    static Launcher* launcher = nullptr;  // never destroyed, as its thread
    const std::lock_guard<std::mutex> lock(guard);
    // A forked copy of the test (a test's helper process) has none of its parent's
    // threads: it gets a launcher of its own.
    if (launcher == nullptr || launcher->owner_ != ::getpid()) launcher = new Launcher;
    return *launcher;
  }
  pid_t run(const std::function<pid_t()>& job) {
    const std::lock_guard<std::mutex> one(callers_);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    wake_.notify_all();
    finished_.wait(lock, [this] { return job_ == nullptr; });
    return result_;
  }

 private:
  Launcher() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr; });
      result_ = (*job_)();
      job_ = nullptr;
      finished_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();  // the process whose thread this is
  std::mutex callers_;              // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<pid_t()>* job_ = nullptr;
  pid_t result_ = -1;
};

// Sends a signal to the server's process group: the server and the drivers it started.
// Only for a server not yet reaped, whose pid (and so its group's id) no other process
// can have.
void signalGroup(pid_t leader, int signal) {
  if (leader > 1) ::kill(-leader, signal);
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
  const std::string program = inPath("indiserver");
  if (program.empty())
    throw std::runtime_error("indiserver cannot be started (is indi-bin installed?)");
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

  // Everything the child needs is made above: between fork and exec it only makes system
  // calls (the test process has threads).
  const pid_t parent = ::getpid();
  const pid_t pid = Launcher::instance().run([&]() -> pid_t {
    const pid_t child = ::fork();
    if (child != 0) {
      if (child > 0) ::setpgid(child, child);  // also here: the group exists when fork returns
      return child;
    }
    // A group of its own, which the drivers it starts join: stopped as one.
    ::setpgid(0, 0);
    // Ended with the test: when the launcher's thread ends, that is when the process does.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
    // The default signal mask and dispositions, whatever the test blocked or caught.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int n = 1; n < NSIG; ++n) {
      if (n != SIGKILL && n != SIGSTOP) ::sigaction(n, &fallback, nullptr);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
  if (pid < 0) throw std::runtime_error("indiserver cannot be started: no process");
  pid_ = pid;
}

void IndiServer::start() {
  if (running()) return;
  launch();
  const Clock::time_point deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    if (ended()) {
      collect();  // it ended by itself: the port was taken, or a driver is missing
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

bool IndiServer::ended() const {
  siginfo_t info{};
  // WNOWAIT: it stays a zombie, so that its pid and its group's id stay ours.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

void IndiServer::collect() {
  // The drivers that outlived it (one indiserver restarted as it ended), then the server.
  signalGroup(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void IndiServer::reap(int signal) {
  if (!running()) return;
  signalGroup(pid_, signal);
  const Clock::time_point deadline = Clock::now() + kStopBound;
  while (!ended()) {
    if (Clock::now() >= deadline) {
      signalGroup(pid_, SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  collect();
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
