// SPDX-License-Identifier: GPL-3.0-or-later
// The tests' own indiserver dies with the test: a test process killed outright (a timeout,
// Ctrl-C, a crash) leaves neither the server nor its drivers running, and a stop ends the
// drivers with the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/indi_server.h"

namespace astreval::testing {
namespace {

using namespace std::chrono_literals;

// A process's parent and process group from /proc; state 0 when there is no such process.
struct ProcessInfo {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};
ProcessInfo processInfo(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  ProcessInfo info;
  rest >> info.state >> info.parent >> info.group;
  return info;
}

// Still running: there, and not a zombie nobody collected (a container's first process
// may not collect orphans).
bool alive(pid_t pid) {
  const char state = processInfo(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    if (processInfo(pid).parent == parent && alive(pid)) children.push_back(pid);
  }
  return children;
}

// Polls until none of the processes runs, at most bound; true when none does.
bool allEnd(const std::vector<pid_t>& pids, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool any = false;
    for (const pid_t pid : pids) any = any || alive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Kills whatever the test's helper left running (only when the behaviour under test
// failed), so that a failure leaves nothing behind either.
void killLeftovers(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

const std::vector<std::string> kDrivers = {"indi_simulator_telescope", "indi_simulator_ccd"};

// A helper process starts a server through the support code, says the server's and its
// drivers' pids, and waits; then it is killed with SIGKILL, as a test's timeout kills it.
TEST(IndiServerLife, ServerAndDriversEndWhenTheTestProcessIsKilled) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(pipeEnds[0]);
    std::vector<pid_t> pids;
    try {
      static IndiServer server{kDrivers};  // never destroyed: the process is killed
      pids.push_back(server.pid());
      for (int i = 0; i < 100 && childrenOf(server.pid()).size() < kDrivers.size(); ++i)
        std::this_thread::sleep_for(50ms);
      for (const pid_t driver : childrenOf(server.pid())) pids.push_back(driver);
    } catch (const std::exception&) {
      pids.clear();
    }
    pids.push_back(0);  // the end of the list
    const auto* bytes = reinterpret_cast<const char*>(pids.data());
    const std::size_t size = pids.size() * sizeof(pid_t);
    if (::write(pipeEnds[1], bytes, size) != static_cast<ssize_t>(size)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(pipeEnds[1]);
  std::vector<pid_t> pids;
  for (;;) {
    pid_t pid = 0;
    if (::read(pipeEnds[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid == 0)
      break;
    pids.push_back(pid);
  }
  ::close(pipeEnds[0]);

  const bool started = pids.size() == 1 + kDrivers.size();
  std::vector<ProcessInfo> before;
  for (const pid_t pid : pids) before.push_back(processInfo(pid));
  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  ASSERT_TRUE(started) << "the helper saw " << pids.size() << " processes";

  const pid_t server = pids.front();
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_EQ(before[i].group, server) << "pid " << pids[i];  // one group, the server's
    EXPECT_EQ(before[i].parent, i == 0 ? helper : server) << "pid " << pids[i];
  }
  const bool ended = allEnd(pids, 20s);
  EXPECT_TRUE(ended);
  killLeftovers(pids);
}

// A stop ends the drivers with the server, by the group.
TEST(IndiServerLife, StopEndsTheDriversToo) {
  std::vector<pid_t> pids;
  {
    IndiServer server{kDrivers};
    for (int i = 0; i < 100 && childrenOf(server.pid()).size() < kDrivers.size(); ++i)
      std::this_thread::sleep_for(50ms);
    pids = childrenOf(server.pid());
    ASSERT_EQ(pids.size(), kDrivers.size());
    for (const pid_t driver : pids) EXPECT_EQ(processInfo(driver).group, server.pid());
    pids.push_back(server.pid());
    server.stop();
    EXPECT_FALSE(server.running());
  }
  const bool ended = allEnd(pids, 20s);
  EXPECT_TRUE(ended);
  killLeftovers(pids);
}

// Started from a thread that ends at once, the server lives on: it ends with the test
// process, not with the thread that asked for it.
TEST(IndiServerLife, ServerOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<IndiServer> server;
  std::thread([&] {
    server = std::make_unique<IndiServer>(std::vector<std::string>{"indi_simulator_telescope"});
  }).join();
  ASSERT_TRUE(server);
  const pid_t pid = server->pid();
  std::this_thread::sleep_for(500ms);  // a SIGTERM sent at the thread's end has arrived
  EXPECT_TRUE(alive(pid));
  server.reset();
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace astreval::testing
