// SPDX-License-Identifier: GPL-3.0-or-later
#include "events/event_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <memory>

namespace astreval {

namespace {

const QByteArray kLineEnd("\r\n");
// How long the end of the program waits for each client's last lines to leave.
constexpr int kLastWriteMs = 200;

}  // namespace

// The sockets and what each client sent, on the server's thread. Everything here runs on
// that thread; the window's thread reaches it only by queued calls.
class EventServer::Network : public QObject {
 public:
  explicit Network(EventServer& owner) : owner_(owner) {}

  bool listen(const Place& place, quint16& port, int& instance, std::string& error) {
    server_ = std::make_unique<QTcpServer>();
    connect(server_.get(), &QTcpServer::newConnection, this, [this] { accept(); });
    bool bound = false;
    if (place.port) {
      bound = server_->listen(place.address, *place.port);
      instance = *place.port >= kFirstPort && *place.port < kFirstPort + kMaxInstances
                     ? *place.port - kFirstPort + 1
                     : 1;
      if (!bound) {
        error = "the event server cannot listen on " + place.address.toString().toStdString() +
                ":" + std::to_string(*place.port) + " (" + server_->errorString().toStdString() +
                "); imaging programs cannot reach it";
      }
    } else {
      // The n-th program on this host takes 4400 + n - 1, as imaging programs expect: they
      // ask for instance n by that port.
      for (int n = 1; n <= kMaxInstances && !bound; ++n) {
        bound = server_->listen(place.address, static_cast<quint16>(kFirstPort + n - 1));
        if (bound) instance = n;
      }
      if (!bound) {
        error = "the event server found no free port among " + std::to_string(kFirstPort) + ".." +
                std::to_string(kFirstPort + kMaxInstances - 1) + " on " +
                place.address.toString().toStdString() + " (" +
                server_->errorString().toStdString() + "); imaging programs cannot reach it";
      }
    }
    if (!bound) {
      server_.reset();
      return false;
    }
    port = server_->serverPort();
    return true;
  }

  // The greeting's lines, then the broadcasts from here on.
  void greeted(std::uint64_t id, const std::vector<QByteArray>& lines) {
    Client* c = find(id);
    if (c == nullptr) return;
    for (const QByteArray& line : lines) {
      if (!send(*c, line + kLineEnd)) break;
    }
    if (!c->gone && !c->closing) {
      c->greeted = true;
      ++owner_.clients_;
    }
    removeGone();
  }

  void sendAll(const QByteArray& ended) {
    ++busy_;
    for (auto& [id, c] : clients_) {
      if (c->greeted) send(*c, ended);
    }
    --busy_;
    removeGone();
  }

  void sendTo(std::uint64_t id, const QByteArray& ended) {
    if (Client* c = find(id)) send(*c, ended);
    removeGone();
  }

  // The end: what was handed over goes out (briefly bounded), then the sockets close.
  void finish() {
    for (auto& [id, c] : clients_) {
      if (c->gone) continue;
      c->socket->disconnect(this);
      if (c->socket->bytesToWrite() > 0) c->socket->waitForBytesWritten(kLastWriteMs);
      c->socket->abort();
    }
    clients_.clear();
    server_.reset();
  }

 private:
  struct Client {
    std::uint64_t id = 0;
    std::unique_ptr<QTcpSocket> socket;
    QByteArray pending;    // received, not yet a whole line
    bool greeted = false;  // has had its greeting: broadcasts reach it
    bool gone = false;     // dropped or disconnected: removed at the next chance
    bool closing = false;  // its last answer is on the way, then it closes
    QString peer;
  };

  Client* find(std::uint64_t id) {
    const auto it = clients_.find(id);
    return it == clients_.end() || it->second->gone ? nullptr : it->second.get();
  }

  void say(const std::string& line) {
    QMetaObject::invokeMethod(
        &owner_, [o = &owner_, line] { o->say(line); }, Qt::QueuedConnection);
  }

  void accept() {
    while (QTcpSocket* raw = server_->nextPendingConnection()) {
      auto c = std::make_unique<Client>();
      c->id = nextId_++;
      c->socket.reset(raw);
      raw->setParent(nullptr);
      c->peer = raw->peerAddress().toString() + ":" + QString::number(raw->peerPort());
      const std::uint64_t id = c->id;
      connect(raw, &QTcpSocket::readyRead, this, [this, id] { readFrom(id); });
      connect(raw, &QTcpSocket::disconnected, this, [this, id] {
        if (Client* gone = find(id)) markGone(*gone);
        removeGone();
      });
      clients_.emplace(id, std::move(c));
      QMetaObject::invokeMethod(
          &owner_, [o = &owner_, id] { o->greet(id); }, Qt::QueuedConnection);
    }
  }

  void readFrom(std::uint64_t id) {
    Client* c = find(id);
    if (c == nullptr || c->closing) return;
    c->pending += c->socket->readAll();
    qsizetype start = 0;
    bool tooLong = false;
    for (;;) {
      const qsizetype end = c->pending.indexOf('\n', start);
      if (end < 0) break;
      QByteArray line = c->pending.mid(start, end - start);
      start = end + 1;
      if (line.endsWith('\r')) line.chop(1);
      if (static_cast<std::size_t>(line.size()) > kMaxLineBytes) {
        tooLong = true;
        break;
      }
      if (line.trimmed().isEmpty()) continue;
      QMetaObject::invokeMethod(
          &owner_, [o = &owner_, id, line] { o->request(id, line); }, Qt::QueuedConnection);
    }
    c->pending.remove(0, start);
    // A line already too long to be a request, whether or not its end has come.
    if (tooLong || static_cast<std::size_t>(c->pending.size()) > kMaxLineBytes) {
      c->pending.clear();
      static const QByteArray kTooLong =
          R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request: a line over 64 KiB"},"id":null})"
          "\r\n";
      if (send(*c, kTooLong)) {
        c->closing = true;
        say("the event client " + c->peer.toStdString() +
            " sent a line over 64 KiB: it is disconnected");
        c->socket->disconnectFromHost();  // after the answer has gone
      }
    }
    removeGone();
  }

  // false: the client was dropped (its queue overflowed or its socket failed).
  bool send(Client& c, const QByteArray& ended) {
    if (c.gone || c.closing) return false;
    QTcpSocket& s = *c.socket;
    if (static_cast<std::size_t>(s.bytesToWrite() + ended.size()) > kMaxQueuedBytes) {
      drop(c, "does not read its messages (" + std::to_string(kMaxQueuedBytes / 1024) +
                  " KiB waiting)");
      return false;
    }
    if (s.write(ended) != ended.size()) {
      drop(c, "cannot be written to (" + s.errorString().toStdString() + ")");
      return false;
    }
    s.flush();  // as much as the kernel takes now; never waits
    return true;
  }

  void drop(Client& c, const std::string& why) {
    if (c.gone) return;
    ++owner_.dropped_;
    say("the event client " + c.peer.toStdString() + " " + why + ": it is disconnected");
    markGone(c);
  }

  void markGone(Client& c) {
    if (c.gone) return;
    if (c.greeted) --owner_.clients_;
    c.gone = true;
    c.socket->disconnect(this);
    c.socket->abort();
  }

  void removeGone() {
    if (busy_ > 0) return;  // a caller up the stack still holds a client
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->gone) {
        // Deleted later: it may be inside its own signal.
        it->second->socket.release()->deleteLater();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  EventServer& owner_;
  std::unique_ptr<QTcpServer> server_;
  std::map<std::uint64_t, std::unique_ptr<Client>> clients_;
  std::uint64_t nextId_ = 1;
  int busy_ = 0;
};

EventServer::EventServer(ErrorReport report) : report_(std::move(report)) {
  thread_.setObjectName("event server");
}

EventServer::~EventServer() {
  if (network_ != nullptr) {
    Network* n = network_;
    QMetaObject::invokeMethod(
        n, [n] { n->finish(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete n;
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
  if (network_ != nullptr) return false;
  auto network = std::make_unique<Network>(*this);
  network->moveToThread(&thread_);
  thread_.start();
  bool ok = false;
  std::string error;
  quint16 port = 0;
  int instance = 1;
  Network* n = network.get();
  QMetaObject::invokeMethod(
      n, [&] { ok = n->listen(place, port, instance, error); }, Qt::BlockingQueuedConnection);
  if (!ok) {
    thread_.quit();
    thread_.wait();
    report_(error);
    return false;
  }
  network_ = network.release();
  port_ = port;
  instance_ = instance;
  if (const std::string warning = exposureWarning(place.address, port_); !warning.empty())
    report_(warning);
  return true;
}

void EventServer::broadcast(const QByteArray& line) {
  if (network_ == nullptr) return;
  if (handed_.load() >= kMaxHandedLines) {
    ++droppedLines_;
    return;
  }
  ++handed_;
  Network* n = network_;
  QMetaObject::invokeMethod(
      n,
      [this, n, ended = line + kLineEnd] {
        n->sendAll(ended);
        --handed_;
      },
      Qt::QueuedConnection);
}

void EventServer::greet(std::uint64_t client) {
  std::vector<QByteArray> lines;
  if (greeting_) lines = greeting_();
  Network* n = network_;
  QMetaObject::invokeMethod(
      n, [n, client, lines] { n->greeted(client, lines); }, Qt::QueuedConnection);
}

void EventServer::request(std::uint64_t client, const QByteArray& line) {
  if (!handler_) return;
  const QByteArray answer = handler_(line);
  if (answer.isEmpty() || network_ == nullptr) return;
  Network* n = network_;
  QMetaObject::invokeMethod(
      n, [n, client, ended = answer + kLineEnd] { n->sendTo(client, ended); },
      Qt::QueuedConnection);
}

}  // namespace astreval
