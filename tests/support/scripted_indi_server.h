// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace astreval::testing {

// An INDI server of the test's own, in the test's process, that plays a script to each
// client instead of running drivers: for servers that misbehave as no real one does on
// demand (sends what cannot be parsed, stops reading, closes in the middle of a pulse).
//   ScriptedIndiServer server([](ScriptedIndiServer::Peer& peer) {
//     peer.waitFor("<getProperties");
//     peer.send("<defNumberVector ...>");
//     peer.holdOpen();  // until the client goes or the server stops
//   });
// It listens on 127.0.0.1 on a free port; connections are served one after another on a
// thread of its own; the destructor closes everything and joins that thread.
class ScriptedIndiServer {
 public:
  class Peer {
   public:
    // Writes all of bytes; false once the client is gone or the server stops.
    bool send(const std::string& bytes);
    // Reads until what the client sent contains text; false when bound passes first, the
    // client goes or the server stops.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Reads what comes within timeoutMs (and keeps it); false once the client is gone.
    bool readSome(int timeoutMs);
    // Reads (and keeps) what comes, until the client goes or the server stops.
    void holdOpen();
    // Reads nothing, until the client goes or the server stops: a server that is deaf.
    void holdDeaf();
    // Closes at once, with a reset (so that the client's next write fails); the script
    // should return after it.
    void reset();
    const std::string& received() const { return received_; }
    bool stopping() const;

   private:
    friend class ScriptedIndiServer;
    Peer(ScriptedIndiServer& server, int fd) : server_(server), fd_(fd) {}
    ScriptedIndiServer& server_;
    int fd_;
    std::string received_;
  };
  using Script = std::function<void(Peer& peer)>;

  // receiveBuffer: the socket's receive buffer in bytes (0: the system's), small for a
  // deaf server whose client should fill it soon.
  explicit ScriptedIndiServer(Script script, int receiveBuffer = 0);
  ~ScriptedIndiServer();
  ScriptedIndiServer(const ScriptedIndiServer&) = delete;
  ScriptedIndiServer& operator=(const ScriptedIndiServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  // What the last client sent, once its connection ended.
  std::string lastReceived() const;

 private:
  void run();

  Script script_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string lastReceived_;
  std::thread thread_;
};

}  // namespace astreval::testing
