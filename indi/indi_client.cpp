// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "indi/indi_xml_parser.h"

namespace astreval {

namespace {

using Clock = std::chrono::steady_clock;

// How long one attempt may wait for the server to answer.
constexpr std::chrono::milliseconds kConnectTimeout{3000};
// The server's thread looks at its requests and its stop at least this often.
constexpr int kPollMs = 250;
// Bytes read from the socket at a time.
constexpr std::size_t kReadBytes = 1u << 16;
// Events handed to the window's thread and not yet taken there: beyond this the server's
// thread stops reading (the server waits, or drops us itself) so that a server talking
// faster than the window can follow costs no memory here.
constexpr std::size_t kMaxPendingEvents = 4096;
// How long the destructor waits for the server's thread before leaving it to end alone.
constexpr std::chrono::milliseconds kStopWait{1000};

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string numberText(double value) {
  // Not printf: the program's locale may write a decimal comma.
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

// The request as the server takes it, with the members the server defined; empty when it
// does not fit what the server defined (as a request for a property it has not).
std::string requestText(const IndiRequest& request, const IndiXmlParser& known) {
  std::string out;
  if (const auto* number = std::get_if<IndiNumberRequest>(&request)) {
    const IndiProperty* p = known.defined(number->device, number->property);
    if (p == nullptr || p->type != IndiProperty::Type::Number) return {};
    out = "<newNumberVector device='" + escaped(number->device) + "' name='" +
          escaped(number->property) + "'>\n";
    // The whole vector, as a driver expects it: the members not named at their values.
    for (const IndiElement& e : p->elements) {
      double value = e.number;
      for (const auto& [name, v] : number->values) {
        if (name == e.name) value = v;
      }
      out += "  <oneNumber name='" + escaped(e.name) + "'>" + numberText(value) + "</oneNumber>\n";
    }
    out += "</newNumberVector>\n";
  } else if (const auto* sw = std::get_if<IndiSwitchRequest>(&request)) {
    const IndiProperty* p = known.defined(sw->device, sw->property);
    if (p == nullptr || p->type != IndiProperty::Type::Switch || p->element(sw->element) == nullptr)
      return {};
    // The element on and the others off, as a one-of-many vector wants it sent.
    out = "<newSwitchVector device='" + escaped(sw->device) + "' name='" + escaped(sw->property) +
          "'>\n";
    for (const IndiElement& e : p->elements) {
      out += "  <oneSwitch name='" + escaped(e.name) + "'>" +
             (e.name == sw->element ? "On" : "Off") + "</oneSwitch>\n";
    }
    out += "</newSwitchVector>\n";
  } else if (const auto* blob = std::get_if<IndiBlobModeRequest>(&request)) {
    out = "<enableBLOB device='" + escaped(blob->device) + "'";
    if (!blob->property.empty()) out += " name='" + escaped(blob->property) + "'";
    out += std::string(">") +
           (!blob->receive ? "Never"
            : blob->only   ? "Only"
                           : "Also") +
           "</enableBLOB>\n";
  }
  return out;
}

}  // namespace

const char* typeName(IndiProperty::Type type) {
  switch (type) {
    case IndiProperty::Type::Number:
      return "number";
    case IndiProperty::Type::Switch:
      return "switch";
    case IndiProperty::Type::Text:
      return "text";
    case IndiProperty::Type::Light:
      return "light";
    case IndiProperty::Type::Blob:
      return "BLOB";
    case IndiProperty::Type::Unknown:
      break;
  }
  return "unknown";
}

const IndiElement* IndiProperty::element(const std::string& elementName) const {
  for (const IndiElement& e : elements) {
    if (e.name == elementName) return &e;
  }
  return nullptr;
}

void IndiRequestQueue::push(IndiRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  ready_.notify_one();
}

std::deque<IndiRequest> IndiRequestQueue::takeAll(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, until, [this] { return woken_ || !requests_.empty(); });
  woken_ = false;
  std::deque<IndiRequest> out;
  out.swap(requests_);
  return out;
}

void IndiRequestQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  ready_.notify_one();
}

void IndiRequestQueue::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t IndiRequestQueue::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// What the server's thread and the client share. The thread holds it too, so that a
// thread left to end alone (a name lookup that hangs) touches nothing freed.
struct IndiClient::Link {
  Link(std::string h, int p, std::chrono::milliseconds r)
      : host(std::move(h)),
        port(p),
        retryPeriod(r),
        wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Link() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string host;
  const int port;
  const std::chrono::milliseconds retryPeriod;
  const int wakeFd;
  IndiRequestQueue requests;
  std::atomic<std::size_t> pendingEvents{0};

  // BLOB handlers by device and property; set from the window's thread, run on this one.
  std::mutex handlersMutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const BlobHandler>> handlers;

  std::mutex mutex;
  IndiClient* owner = nullptr;  // null once the client is going
  bool stopping = false;
  bool finished = false;
  std::condition_variable done;

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
  void drainWake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // Runs f(client) on the client's thread, unless the client is gone.
  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (owner == nullptr) return;
    QMetaObject::invokeMethod(
        owner, [c = owner, f = std::forward<F>(f)]() mutable { f(*c); }, Qt::QueuedConnection);
  }
  void say(const std::string& line) {
    post([line](IndiClient& c) { c.report_(line); });
  }
  std::string where() const { return host + ":" + std::to_string(port); }

  // Waits for the wake or until `until`; false when stopping.
  bool waitUntil(Clock::time_point until) {
    for (;;) {
      if (stopped()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return true;
      pollfd p{wakeFd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMs)));
      if (p.revents & POLLIN) drainWake();
    }
  }

  int connectOnce();
  bool serve(int fd);
  void handleBlobs(std::vector<IndiEvent>& events, Clock::time_point read);
  static void run(const std::shared_ptr<Link>& link);
};

// A connected socket, non-blocking, or -1.
int IndiClient::Link::connectOnce() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    bool ok = false;
    if (errno == EINPROGRESS) {
      const Clock::time_point until = Clock::now() + kConnectTimeout;
      while (!stopped() && Clock::now() < until) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, kPollMs) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) drainWake();
        if (p[0].revents != 0) {
          int error = 0;
          socklen_t length = sizeof error;
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
          break;
        }
      }
    }
    if (!ok) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// On this thread, before the events are handed over: each BLOB that came is stamped with
// the time its last bytes were read, and given to its property's handler if it has one.
void IndiClient::Link::handleBlobs(std::vector<IndiEvent>& events, Clock::time_point read) {
  for (IndiEvent& event : events) {
    IndiProperty& p = event.property;
    if (event.kind == IndiEvent::Kind::Delete || event.kind == IndiEvent::Kind::Message ||
        p.type != IndiProperty::Type::Blob)
      continue;
    std::shared_ptr<const BlobHandler> handler;
    {
      std::lock_guard lock(handlersMutex);
      const auto h = handlers.find({p.device, p.name});
      if (h != handlers.end()) handler = h->second;
    }
    for (IndiElement& e : p.elements) {
      if (e.blob.empty()) continue;
      e.blobSize = e.blob.size();
      e.blobReceived = read;
      if (!handler) continue;
      e.blobResult = (*handler)(e.blobFormat, std::move(e.blob));
      std::vector<std::uint8_t>().swap(e.blob);  // whatever the handler left of it
    }
  }
}

// One connection, until it ends or the client stops. True when this side dropped it.
bool IndiClient::Link::serve(int fd) {
  IndiXmlParser parser;
  // The protocol's version this client speaks.
  std::string outgoing = "<getProperties version='1.7'/>\n";
  Clock::time_point lastSent = Clock::now();  // or since something waits to be sent
  std::string why;  // why the connection ends, when it is this side that ends it
  std::vector<char> buffer(kReadBytes);
  requests.clear();
  post([](IndiClient& c) { c.onConnected(); });
  while (!stopped()) {
    for (const IndiRequest& request : requests.takeAll(Clock::now())) {
      if (outgoing.empty()) lastSent = Clock::now();
      outgoing += requestText(request, parser);
    }
    if (outgoing.size() > kMaxOutgoingBytes) {
      why =
          "it has not taken the last " + std::to_string(outgoing.size() / 1024) + " KiB sent to it";
      break;
    }
    if (!outgoing.empty() && Clock::now() - lastSent > kStallTimeout) {
      why = "it has read nothing for " + std::to_string(kStallTimeout.count() / 1000) + " s";
      break;
    }
    const bool reading = pendingEvents.load() < kMaxPendingEvents;
    pollfd p[2] = {
        {fd, static_cast<short>((reading ? POLLIN : 0) | (outgoing.empty() ? 0 : POLLOUT)), 0},
        {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) < 0) {
      if (errno == EINTR) continue;
      why = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (p[1].revents & POLLIN) drainWake();
    if ((p[0].revents & POLLOUT) && !outgoing.empty()) {
      // MSG_NOSIGNAL: a server gone is an error here, not a SIGPIPE.
      const ssize_t n = ::send(fd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outgoing.erase(0, static_cast<std::size_t>(n));
        lastSent = Clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        why = std::string("sending: ") + std::strerror(errno);
        break;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      const Clock::time_point read = Clock::now();
      if (n == 0) break;  // the server closed: said by the devices as a lost server
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (errno != ECONNRESET) why = std::string("reading: ") + std::strerror(errno);
        break;
      }
      parser.feed(buffer.data(), static_cast<std::size_t>(n));
      std::vector<IndiEvent> events = parser.takeEvents();
      std::vector<std::string> lines = parser.takeWarnings();
      handleBlobs(events, read);
      if (!events.empty() || !lines.empty()) {
        pendingEvents += events.size();
        post([events = std::move(events), lines = std::move(lines)](IndiClient& c) mutable {
          c.onEvents(std::move(events), std::move(lines));
        });
      }
      if (parser.failed()) {
        why = "what it sends cannot be read (" + parser.failure() + ")";
        break;
      }
    }
  }
  ::close(fd);
  if (!why.empty() && !stopped()) {
    say("dropped the connection to the INDI server at " + where() + ": " + why +
        "; trying again in " + std::to_string(retryPeriod.count() / 1000) + " s");
  }
  requests.clear();
  post([](IndiClient& c) { c.onDisconnected(); });
  return !why.empty();
}

void IndiClient::Link::run(const std::shared_ptr<Link>& link) {
  while (!link->stopped()) {
    Clock::time_point next = Clock::now() + link->retryPeriod;
    const int fd = link->connectOnce();
    if (fd >= 0) {
      // A server this side dropped gets the whole period before it is tried again, as
      // the line that says so promises; one that went away, a period after the last try.
      if (link->serve(fd)) next = Clock::now() + link->retryPeriod;
    } else if (!link->stopped()) {
      link->post([](IndiClient& c) { c.onConnectFailed(); });
    }
    if (!link->waitUntil(next)) break;
  }
  std::lock_guard lock(link->mutex);
  link->finished = true;
  link->done.notify_all();
}

IndiClient::IndiClient(std::string host, int port, QObject* parent,
                       std::chrono::milliseconds retryPeriod)
    : QObject(parent),
      host_(std::move(host)),
      port_(port),
      retryPeriod_(retryPeriod),
      link_(std::make_shared<Link>(host_, port_, retryPeriod_)) {
  link_->owner = this;
}

IndiClient::~IndiClient() {
  std::unique_lock lock(link_->mutex);
  link_->owner = nullptr;
  link_->stopping = true;
  link_->wake();
  const bool started = link_->finished || thread_.joinable();
  if (started) link_->done.wait_for(lock, kStopWait, [this] { return link_->finished; });
  const bool ended = link_->finished;
  lock.unlock();
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();  // in a name lookup that hangs: it ends alone, on its own Link
    }
  }
}

void IndiClient::setBlobHandler(const std::string& device, const std::string& property,
                                BlobHandler handler) {
  std::lock_guard lock(link_->handlersMutex);
  if (handler) {
    link_->handlers[{device, property}] = std::make_shared<const BlobHandler>(std::move(handler));
  } else {
    link_->handlers.erase({device, property});
  }
}

void IndiClient::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([link = link_] { Link::run(link); });
}

std::vector<std::string> IndiClient::devices() const {
  return deviceOrder_;
}

std::string IndiClient::missingDeviceReport(const std::string& device,
                                            const std::string& option) const {
  const auto quoted = [](const std::string& name) { return "\"" + name + "\""; };
  std::string known;
  for (const std::string& name : deviceOrder_) known += (known.empty() ? "" : ", ") + quoted(name);
  return "the INDI server at " + host() + ":" + std::to_string(port()) + " has no device " +
         quoted(device) + "; it has " + (known.empty() ? std::string("no device at all") : known) +
         " (" + option + " takes one of these names)";
}

bool IndiClient::hasDevice(const std::string& device) const {
  return std::find(deviceOrder_.begin(), deviceOrder_.end(), device) != deviceOrder_.end();
}

const IndiProperty* IndiClient::property(const std::string& device, const std::string& name) const {
  const auto d = properties_.find(device);
  if (d == properties_.end()) return nullptr;
  const auto p = d->second.find(name);
  return p == d->second.end() ? nullptr : &p->second;
}

bool IndiClient::deviceConnected(const std::string& device) const {
  const IndiProperty* connection = property(device, "CONNECTION");
  if (connection == nullptr) return false;
  const IndiElement* connect = connection->element("CONNECT");
  return connect != nullptr && connect->on;
}

void IndiClient::send(IndiRequest request) {
  if (!connected_) return;
  link_->requests.push(std::move(request));
  link_->wake();
}

void IndiClient::sendNumbers(std::string device, std::string property,
                             std::vector<std::pair<std::string, double>> values) {
  send(IndiNumberRequest{std::move(device), std::move(property), std::move(values)});
}

void IndiClient::sendSwitch(std::string device, std::string property, std::string element) {
  send(IndiSwitchRequest{std::move(device), std::move(property), std::move(element)});
}

void IndiClient::connectDevice(const std::string& device) {
  sendSwitch(device, "CONNECTION", "CONNECT");
}

void IndiClient::onConnected() {
  if (connected_) return;
  connected_ = true;
  emit serverConnected();
}

void IndiClient::onDisconnected() {
  const bool was = connected_;
  connected_ = false;
  deviceOrder_.clear();
  properties_.clear();
  link_->requests.clear();
  if (was) emit serverDisconnected();
}

void IndiClient::onConnectFailed() {
  emit connectFailed();
}

void IndiClient::onEvents(std::vector<IndiEvent> events, std::vector<std::string> lines) {
  link_->pendingEvents -= events.size();
  for (const std::string& line : lines)
    report_("the INDI server at " + host_ + ":" + std::to_string(port_) + ": " + line);
  for (IndiEvent& event : events) {
    switch (event.kind) {
      case IndiEvent::Kind::Define:
      case IndiEvent::Kind::Update:
        onProperty(std::move(event.property), event.kind == IndiEvent::Kind::Define);
        break;
      case IndiEvent::Kind::Delete:
        if (event.property.name.empty()) {
          if (hasDevice(event.property.device)) onDevice(event.property.device, false);
        } else {
          onPropertyRemoved(event.property.device, event.property.name);
        }
        break;
      case IndiEvent::Kind::Message:
        ++messagesReceived_;
        messages_.push_back(event.property.device + ": " + event.message);
        while (messages_.size() > kKeptMessages) messages_.pop_front();
        emit messageReceived(QString::fromStdString(event.property.device),
                             QString::fromStdString(event.message));
        break;
    }
  }
}

void IndiClient::onDevice(const std::string& device, bool added) {
  if (added) {
    if (hasDevice(device)) return;
    deviceOrder_.push_back(device);
    emit deviceAdded(QString::fromStdString(device));
  } else {
    deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), device),
                       deviceOrder_.end());
    properties_.erase(device);
    emit deviceRemoved(QString::fromStdString(device));
  }
}

void IndiClient::onProperty(IndiProperty property, bool defined) {
  if (!hasDevice(property.device)) onDevice(property.device, true);
  const std::string device = property.device;
  const std::string name = property.name;
  IndiProperty& slot = properties_[device][name];
  slot = std::move(property);
  if (defined) {
    emit propertyDefined(slot);
  } else {
    emit propertyUpdated(slot);
  }
  // A BLOB is news, not state: once said, the kept property holds no frame (a camera's
  // would otherwise stay in memory beside the next one for the whole night). Looked up
  // again: a slot's nested event loop may have dropped the server meanwhile.
  const auto d = properties_.find(device);
  if (d == properties_.end()) return;
  const auto kept = d->second.find(name);
  if (kept == d->second.end()) return;
  for (IndiElement& e : kept->second.elements) {
    std::vector<std::uint8_t>().swap(e.blob);
    e.blobResult.reset();
  }
}

void IndiClient::onPropertyRemoved(const std::string& device, const std::string& name) {
  const auto d = properties_.find(device);
  if (d == properties_.end() || d->second.erase(name) == 0) return;
  emit propertyRemoved(QString::fromStdString(device), QString::fromStdString(name));
}

}  // namespace astreval
