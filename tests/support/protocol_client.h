// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace astreval::testing {

// An imaging program's side of the event-monitoring protocol, written from its published
// description: one TCP connection; every line the guider sends is one JSON object ended by
// CR LF, either an event ("Event") or the answer to a request (its "id"). Plain sockets,
// never blocking, so that the test's one thread also runs the guider's events.
class ProtocolClient {
 public:
  // receiveBuffer: a small one (bytes) makes a client that soon stops taking data.
  explicit ProtocolClient(quint16 port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~ProtocolClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Bytes exactly as given.
  void sendRaw(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += n;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        QCoreApplication::processEvents();  // the guider reads on this same thread
        read();
      } else {
        throw std::runtime_error("send failed");
      }
    }
  }
  // A request; returns its id.
  int request(const QString& method, const QJsonValue& params = QJsonValue::Undefined) {
    const int id = nextId_++;
    QJsonObject o{{"method", method}, {"id", id}, {"jsonrpc", "2.0"}};
    if (!params.isUndefined()) o.insert("params", params);
    sendRaw(QJsonDocument(o).toJson(QJsonDocument::Compact) + "\r\n");
    return id;
  }

  // Takes whatever has arrived. false once the guider closed the connection.
  bool read() {
    if (closed_) return false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, n);
        bytes_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) closed_ = true;
      break;
    }
    for (;;) {
      const qsizetype end = received_.indexOf("\n");
      if (end < 0) break;
      QByteArray line = received_.left(end + 1);
      received_.remove(0, end + 1);
      if (!line.endsWith("\r\n")) {
        badLines.push_back(line);
        continue;
      }
      line.chop(2);
      const QJsonDocument doc = QJsonDocument::fromJson(line);
      if (!doc.isObject()) {
        badLines.push_back(line);
        continue;
      }
      const QJsonObject o = doc.object();
      all.push_back(o);
      if (o.contains("Event")) {
        events.push_back(o);
      } else if (o.value("id").isDouble()) {
        answers[o.value("id").toInt()] = o;
      } else {
        nullIdAnswers.push_back(o);
      }
    }
    return !closed_;
  }

  bool closed() const { return closed_; }
  std::size_t bytesReceived() const { return bytes_; }

  // The events of this name, in order.
  std::vector<QJsonObject> named(const QString& name) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject& e : events) {
      if (e.value("Event").toString() == name) out.push_back(e);
    }
    return out;
  }
  bool has(const QString& name) const { return !named(name).empty(); }
  bool answered(int id) const { return answers.count(id) != 0; }

  std::vector<QJsonObject> all;     // every message, in order
  std::vector<QJsonObject> events;  // those with "Event"
  std::map<int, QJsonObject> answers;
  std::vector<QJsonObject> nullIdAnswers;
  std::vector<QByteArray> badLines;  // not CR LF ended, or not one JSON object

 private:
  int fd_ = -1;
  int nextId_ = 1;
  QByteArray received_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

// Runs the guider's events and reads every client until done() holds; false when the bound
// of rounds ran out first (the bound is there so a broken guider fails instead of hanging).
inline bool pumpUntil(const std::vector<ProtocolClient*>& clients,
                      const std::function<bool()>& done, int rounds = 4000) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    for (ProtocolClient* c : clients) c->read();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return done();
}

// A client of a guider started as another process, connected once the guider listens:
// tried every 25 ms for 10 s at most; none when it never listened.
inline std::unique_ptr<ProtocolClient> connectWhenListening(quint16 port) {
  for (int i = 0; i < 400; ++i) {
    try {
      return std::make_unique<ProtocolClient>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return nullptr;
}

}  // namespace astreval::testing
