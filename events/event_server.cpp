// SPDX-License-Identifier: GPL-3.0-or-later
#include "events/event_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>

namespace astreval {

namespace {

const QByteArray kLineEnd("\r\n");

}  // namespace

struct EventServer::Client {
  QTcpSocket* socket = nullptr;  // deleted later by Qt: it may be inside its own signal
  QByteArray pending;            // received, not yet a whole line
  bool closed = false;           // gone: removed at the next chance
  bool closing = false;          // its last answer is on the way, then it closes
  QString peer;
};

EventServer::EventServer(ErrorReport report) : report_(std::move(report)) {}

EventServer::~EventServer() {
  for (const auto& c : clients_) {
    if (c->socket == nullptr) continue;
    c->socket->disconnect(this);
    c->socket->abort();
    delete c->socket;
  }
}

std::string EventServer::exposureWarning(const QHostAddress& address, quint16 port) {
  if (address.isLoopback()) return {};
  return "the event server listens on " + address.toString().toStdString() + ":" +
         std::to_string(port) +
         ": anyone who can reach that address can start, stop and dither the guiding, and so "
         "drive the mount";
}

bool EventServer::listen(const Place& place) {
  server_ = std::make_unique<QTcpServer>();
  connect(server_.get(), &QTcpServer::newConnection, this, [this] { accept(); });
  if (place.port) {
    if (!server_->listen(place.address, *place.port)) {
      report_("the event server cannot listen on " + place.address.toString().toStdString() + ":" +
              std::to_string(*place.port) + " (" + server_->errorString().toStdString() +
              "); imaging programs cannot reach it");
      server_.reset();
      return false;
    }
    instance_ = *place.port >= kFirstPort && *place.port < kFirstPort + kMaxInstances
                    ? *place.port - kFirstPort + 1
                    : 1;
  } else {
    // The n-th program on this host takes 4400 + n - 1, as imaging programs expect: they
    // ask for instance n by that port.
    bool bound = false;
    for (int n = 1; n <= kMaxInstances && !bound; ++n) {
      bound = server_->listen(place.address, static_cast<quint16>(kFirstPort + n - 1));
      if (bound) instance_ = n;
    }
    if (!bound) {
      report_("the event server found no free port among " + std::to_string(kFirstPort) + ".." +
              std::to_string(kFirstPort + kMaxInstances - 1) + " on " +
              place.address.toString().toStdString() + " (" + server_->errorString().toStdString() +
              "); imaging programs cannot reach it");
      server_.reset();
      return false;
    }
  }
  if (const std::string warning = exposureWarning(place.address, port()); !warning.empty())
    report_(warning);
  return true;
}

bool EventServer::listening() const {
  return server_ && server_->isListening();
}

quint16 EventServer::port() const {
  return server_ ? server_->serverPort() : 0;
}

void EventServer::accept() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    auto client = std::make_unique<Client>();
    client->socket = socket;
    client->peer = socket->peerAddress().toString() + ":" + QString::number(socket->peerPort());
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    connect(socket, &QTcpSocket::readyRead, this, [this, raw] { readFrom(*raw); });
    connect(socket, &QTcpSocket::disconnected, this, [this, raw] {
      raw->closed = true;
      removeClosed();
    });
    if (greeting_) {
      for (const QByteArray& line : greeting_()) {
        if (!send(*raw, line)) break;
      }
    }
    removeClosed();
  }
}

void EventServer::readFrom(Client& client) {
  if (client.closed || client.closing) return;
  ++busy_;
  client.pending += client.socket->readAll();
  qsizetype start = 0;
  bool tooLong = false;
  for (;;) {
    const qsizetype end = client.pending.indexOf('\n', start);
    if (end < 0) break;
    QByteArray line = client.pending.mid(start, end - start);
    start = end + 1;
    if (line.endsWith('\r')) line.chop(1);
    if (static_cast<std::size_t>(line.size()) > kMaxLineBytes) {
      tooLong = true;
      break;
    }
    if (line.trimmed().isEmpty() || !handler_) continue;
    const QByteArray answer = handler_(line);
    if (client.closed || client.closing) break;
    if (!answer.isEmpty() && !send(client, answer)) break;
  }
  if (!client.closed && !client.closing) {
    client.pending.remove(0, start);
    // A line already too long to be a request, whether or not its end has come.
    if (tooLong || static_cast<std::size_t>(client.pending.size()) > kMaxLineBytes) {
      client.pending.clear();
      static const QByteArray kTooLong =
          R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request: a line over 64 KiB"},"id":null})";
      if (send(client, kTooLong)) {
        client.closing = true;
        report_("the event client " + client.peer.toStdString() +
                " sent a line over 64 KiB: it is disconnected");
        client.socket->disconnectFromHost();  // after the answer has gone
      }
    }
  }
  --busy_;
  removeClosed();
}

bool EventServer::send(Client& client, const QByteArray& line) {
  if (client.closed || client.closing) return false;
  QTcpSocket* s = client.socket;
  if (static_cast<std::size_t>(s->bytesToWrite() + line.size() + 2) > kMaxQueuedBytes) {
    drop(client,
         "does not read its messages (" + std::to_string(kMaxQueuedBytes / 1024) + " KiB waiting)");
    return false;
  }
  if (s->write(line) < 0 || s->write(kLineEnd) < 0) {
    drop(client, "cannot be written to (" + s->errorString().toStdString() + ")");
    return false;
  }
  s->flush();  // as much as the kernel takes now; never waits
  return true;
}

void EventServer::drop(Client& client, const std::string& why) {
  if (client.closed) return;
  client.closed = true;
  ++dropped_;
  report_("the event client " + client.peer.toStdString() + " " + why + ": it is disconnected");
  client.socket->disconnect(this);
  client.socket->abort();
}

void EventServer::removeClosed() {
  if (busy_ > 0) return;  // a caller up the stack still holds a client
  for (auto& c : clients_) {
    if (c->closed && c->socket != nullptr) {
      c->socket->disconnect(this);
      c->socket->deleteLater();
      c->socket = nullptr;
    }
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const auto& c) { return c->socket == nullptr; }),
                 clients_.end());
}

void EventServer::broadcast(const QByteArray& line) {
  ++busy_;
  for (const auto& c : clients_) send(*c, line);
  --busy_;
  removeClosed();
}

void EventServer::flushAll() {
  for (const auto& c : clients_) {
    if (!c->closed && c->socket != nullptr) c->socket->flush();
  }
}

}  // namespace astreval
