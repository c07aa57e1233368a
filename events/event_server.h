// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_report.h"

class QTcpServer;
class QTcpSocket;

namespace astreval {

// The TCP side of the event-monitoring protocol: clients connect, each line they send is a
// JSON-RPC request handed to the request handler, whose answer goes back to that client;
// events go to every client. Lines are one JSON object each, ended by CR LF.
//
// Nothing here waits on a client: writes go to the socket's own buffer and are flushed as
// far as the kernel takes them at once. A client that does not read lets that buffer grow;
// past kMaxQueuedBytes it is dropped, so a stuck client costs bounded memory and no time.
class EventServer : public QObject {
  Q_OBJECT

 public:
  static constexpr quint16 kFirstPort = 4400;              // instance n listens on 4400 + n - 1
  static constexpr int kMaxInstances = 32;                 // ports 4400..4431 are tried
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;  // a longer request closes
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;  // per client, unsent

  struct Place {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    // None: the first free of 4400.. (the instance number follows); 0: any free port (tests).
    std::optional<quint16> port;
  };

  // request: one line in (without its end), the answer line out (empty: no answer, as for a
  // notification). greeting: the lines a new client gets first.
  using RequestHandler = std::function<QByteArray(const QByteArray& line)>;
  using Greeting = std::function<std::vector<QByteArray>()>;

  explicit EventServer(ErrorReport report = ErrorReport());
  ~EventServer() override;

  // Listens; false, said on the report, when the place cannot be had.
  bool listen(const Place& place);
  bool listening() const;
  quint16 port() const;
  int instance() const { return instance_; }  // 1-based

  void setRequestHandler(RequestHandler handler) { handler_ = std::move(handler); }
  void setGreeting(Greeting greeting) { greeting_ = std::move(greeting); }

  // One line (without CR LF) to every client.
  void broadcast(const QByteArray& line);
  std::size_t clientCount() const { return clients_.size(); }
  std::uint64_t droppedClients() const { return dropped_; }

  // The answer in hand is sent, then the handler's caller may act (shutdown).
  void flushAll();

  // A line that says anyone reaching the address can drive the mount; empty for loopback.
  static std::string exposureWarning(const QHostAddress& address, quint16 port);

 private:
  struct Client;
  void accept();
  void readFrom(Client& client);
  // false: the client was dropped (its queue overflowed or its socket failed).
  bool send(Client& client, const QByteArray& line);
  void drop(Client& client, const std::string& why);
  void removeClosed();

  ErrorReport report_;
  std::unique_ptr<QTcpServer> server_;
  std::vector<std::unique_ptr<Client>> clients_;
  RequestHandler handler_;
  Greeting greeting_;
  int instance_ = 1;
  std::uint64_t dropped_ = 0;
  int busy_ = 0;  // reads and broadcasts under way: clients are removed after them
};

}  // namespace astreval
