// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/scripted_indi_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace astreval::testing {

namespace {

// One worker thread accepts loopback clients and runs the script on each in turn, while the
// owner's thread constructs and destroys the server. Both sides meet in the atomic stop flag, the
// eventfd and the mutex. waitFor, holdOpen and holdDeaf wait in slices of this many milliseconds
// so that they recheck the flag; the accept loop waits without a limit and is woken through the
// eventfd. What a client sent gathers in its Peer and is copied out after the script returns.
constexpr int kPollMs = 50;

}  // namespace

bool ScriptedIndiServer::Peer::stopping() const {
  return server_.stopping_.load();
}

bool ScriptedIndiServer::Peer::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stopping()) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ScriptedIndiServer::Peer::readSome(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // True means still connected, not that bytes came: a timeout ends here too.
  if (::poll(&p, 1, timeoutMs) <= 0) return true;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool ScriptedIndiServer::Peer::waitFor(const std::string& text, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Searches everything kept since the connection began, so text split over two reads is found,
  // and text that came earlier matches at once.
  while (received_.find(text) == std::string::npos) {
    if (stopping() || std::chrono::steady_clock::now() >= deadline) return false;
    if (!readSome(kPollMs)) return false;
  }
  return true;
}

void ScriptedIndiServer::Peer::holdOpen() {
  while (!stopping() && readSome(kPollMs)) {
  }
}

void ScriptedIndiServer::Peer::holdDeaf() {
  while (!stopping() && fd_ >= 0) {
    // POLLIN is left out, so unread data does not end the wait; it stays in the socket and fills
    // the receive buffer.
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, kPollMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

void ScriptedIndiServer::Peer::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};  // a reset, not an orderly end
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Makes later sends and reads return false and keeps run() from closing the descriptor again.
  fd_ = -1;
}

ScriptedIndiServer::ScriptedIndiServer(Script script, int receiveBuffer)
    : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || stopFd_ < 0) throw std::runtime_error("no socket for the scripted server");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets take the listener's buffer size.
  if (receiveBuffer > 0) {
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // The port stays 0, so bind picks a free one and getsockname writes it back here.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    ::close(stopFd_);
    throw std::runtime_error("the scripted server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedIndiServer::~ScriptedIndiServer() {
  // Set before the eventfd is written, so the woken thread finds the flag already true.
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string ScriptedIndiServer::lastReceived() const {
  std::lock_guard lock(mutex_);
  return lastReceived_;
}

void ScriptedIndiServer::run() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    // Checked before accepting, so a client still queued at the stop is not served.
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Peer peer(*this, fd);
    script_(peer);
    {
      std::lock_guard lock(mutex_);
      lastReceived_ = peer.received();
    }
    if (peer.fd_ >= 0) ::close(peer.fd_);
  }
}

}  // namespace astreval::testing
