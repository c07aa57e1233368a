// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace astreval::testing {

// A real indiserver of the test's own, with the given drivers (such as
// "indi_simulator_telescope"), on a free local port:
//   IndiServer server{{"indi_simulator_telescope"}};  // picks a port, waits until it answers
// It runs with a home directory of its own, so that the drivers' saved settings neither
// come from nor go to the user's, nor to another test's. The destructor stops it by its
// pid, also when the test failed. A server that does not answer within a bounded time
// throws std::runtime_error, with its log.
// The server runs in a process group of its own, which its drivers join; stopping it ends
// the group. It also ends (SIGTERM) when the test process ends in any way, a timeout's
// SIGKILL or a crash included, and its drivers then end with it: none is left running.
class IndiServer {
 public:
  explicit IndiServer(std::vector<std::string> drivers);
  // With indiserver restarting a driver that ends, up to count times (none otherwise).
  struct Restarts {
    int count = 0;
  };
  IndiServer(std::vector<std::string> drivers, Restarts restarts);
  // On a port chosen beforehand (freeLocalPort()), for a client already waiting there.
  IndiServer(std::vector<std::string> drivers, int port);
  ~IndiServer();
  IndiServer(const IndiServer&) = delete;
  IndiServer& operator=(const IndiServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Ends the server and its drivers abruptly (SIGKILL), as a crash would.
  void kill();
  // Starts it again on the same port and waits until it answers.
  void start();
  // Orderly stop (SIGTERM, then SIGKILL if it lingers).
  void stop();

  // What the server and its drivers wrote on their standard error so far.
  std::string log() const;

 private:
  void launch();
  bool answers() const;   // connects and sees the drivers define their properties
  void reap(int signal);  // signals the group, waits for the server's end, collects it
  bool ended() const;     // the server has ended; not collected yet
  void collect();         // what is left of the group killed, the server's status taken

  std::vector<std::string> drivers_;
  std::filesystem::path home_;  // HOME of the server and its drivers
  int port_ = 0;
  int restarts_ = 0;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on now.
int freeLocalPort();

}  // namespace astreval::testing
