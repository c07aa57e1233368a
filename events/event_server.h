// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_report.h"

namespace astreval {

// The TCP side of the event-monitoring protocol: clients connect, each line they send is a
// JSON-RPC request handed to the request handler, whose answer goes back to that client;
// events go to every client. Lines are one JSON object each, ended by CR LF.
//
// The sockets live on a thread of their own: a broadcast hands the line over and returns,
// so no client ever makes a step wait. Requests and the greeting cross to the thread that
// made the server (the window's) and run there, one at a time, between steps. A client
// that does not read lets its socket's buffer grow; past kMaxQueuedBytes it is dropped, so a
// stuck client costs bounded memory and no time.
class EventServer : public QObject {
  Q_OBJECT

 public:
  static constexpr quint16 kFirstPort = 4400;              // instance n listens on 4400 + n - 1
  static constexpr int kMaxInstances = 32;                 // ports 4400..4431 are tried
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;  // a longer request closes
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;  // per client, unsent
  // Lines handed to the sending thread and not yet sent: past this the sending thread is
  // far behind (frames come every 50 ms or slower), and a new line is dropped, counted.
  static constexpr std::size_t kMaxHandedLines = 4096;

  struct Place {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    // None: the first free of 4400.. (the instance number follows); 0: any free port (tests).
    std::optional<quint16> port;
  };

  // request: one line in (without its end), the answer line out (empty: no answer, as for a
  // notification). greeting: the lines a new client gets first. Both run on the thread that
  // made the server.
  using RequestHandler = std::function<QByteArray(const QByteArray& line)>;
  using Greeting = std::function<std::vector<QByteArray>()>;

  // The report's lines are said on the thread that made the server.
  explicit EventServer(ErrorReport report = ErrorReport());
  ~EventServer() override;  // what was handed over is sent first (briefly bounded)

  // Listens; false, said on the report, when the place cannot be had.
  bool listen(const Place& place);
  bool listening() const { return port_ != 0; }
  quint16 port() const { return port_; }
  int instance() const { return instance_; }  // 1-based

  void setRequestHandler(RequestHandler handler) { handler_ = std::move(handler); }
  void setGreeting(Greeting greeting) { greeting_ = std::move(greeting); }

  // One line (without CR LF) to every client that has had its greeting.
  void broadcast(const QByteArray& line);
  std::size_t clientCount() const { return clients_.load(); }
  std::uint64_t droppedClients() const { return dropped_.load(); }
  std::uint64_t droppedLines() const { return droppedLines_.load(); }
  std::size_t handedLines() const { return handed_.load(); }  // not yet sent

  // A line that says anyone reaching the address can drive the mount; empty for loopback.
  static std::string exposureWarning(const QHostAddress& address, quint16 port);

 private:
  class Network;  // the sockets, on thread_
  friend class Network;

  // On the server's own thread, from the network's.
  void greet(std::uint64_t client);
  void request(std::uint64_t client, const QByteArray& line);
  void say(const std::string& line) { report_(line); }

  ErrorReport report_;
  RequestHandler handler_;
  Greeting greeting_;
  QThread thread_;
  Network* network_ = nullptr;  // lives on thread_; deleted there at the end
  quint16 port_ = 0;
  int instance_ = 1;
  std::atomic<std::size_t> clients_{0};  // greeted and connected
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> handed_{0};  // broadcasts not yet sent
  std::atomic<std::uint64_t> droppedLines_{0};
};

}  // namespace astreval
