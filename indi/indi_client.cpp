// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_client.h"

#include <libindi/baseclient.h>
#include <libindi/basedevice.h>
#include <libindi/indiproperty.h>
#include <libindi/indipropertynumber.h>
#include <libindi/indipropertyswitch.h>

#include <QMetaObject>
#include <algorithm>

namespace astreval {

namespace {

// How long one attempt may wait for the server to answer, seconds.
constexpr std::uint32_t kConnectTimeoutSeconds = 3;
// While connected, the server's thread looks for requests at least this often.
constexpr std::chrono::milliseconds kIdleWake{1000};

IndiProperty::State stateOf(IPState state) {
  switch (state) {
    case IPS_IDLE:
      return IndiProperty::State::Idle;
    case IPS_OK:
      return IndiProperty::State::Ok;
    case IPS_BUSY:
      return IndiProperty::State::Busy;
    case IPS_ALERT:
      return IndiProperty::State::Alert;
  }
  return IndiProperty::State::Alert;
}

std::string textOf(const char* text) {
  return text ? std::string(text) : std::string();
}

// The library's property, copied: the copy crosses to the window's thread.
IndiProperty copyOf(const INDI::Property& p) {
  IndiProperty v;
  v.device = textOf(p.getDeviceName());
  v.name = textOf(p.getName());
  v.state = stateOf(p.getState());
  switch (p.getType()) {
    case INDI_NUMBER:
      v.type = IndiProperty::Type::Number;
      if (auto* view = p.getNumber()) {
        for (const auto& w : *view) {
          IndiElement e;
          e.name = textOf(w.getName());
          e.number = w.getValue();
          e.min = w.getMin();
          e.max = w.getMax();
          v.elements.push_back(std::move(e));
        }
      }
      break;
    case INDI_SWITCH:
      v.type = IndiProperty::Type::Switch;
      if (auto* view = p.getSwitch()) {
        for (const auto& w : *view) {
          IndiElement e;
          e.name = textOf(w.getName());
          e.on = w.getState() == ISS_ON;
          v.elements.push_back(std::move(e));
        }
      }
      break;
    case INDI_TEXT:
      v.type = IndiProperty::Type::Text;
      if (auto* view = p.getText()) {
        for (const auto& w : *view) {
          IndiElement e;
          e.name = textOf(w.getName());
          e.text = textOf(w.getText());
          v.elements.push_back(std::move(e));
        }
      }
      break;
    case INDI_LIGHT:
      v.type = IndiProperty::Type::Light;
      if (auto* view = p.getLight()) {
        for (const auto& w : *view) {
          IndiElement e;
          e.name = textOf(w.getName());
          e.number = static_cast<double>(w.getState());  // IPS_IDLE..IPS_ALERT
          v.elements.push_back(std::move(e));
        }
      }
      break;
    case INDI_BLOB:
      v.type = IndiProperty::Type::Blob;
      if (auto* view = p.getBLOB()) {
        for (const auto& w : *view) {
          IndiElement e;
          e.name = textOf(w.getName());
          e.blobFormat = textOf(w.getFormat());
          const auto* bytes = static_cast<const std::uint8_t*>(w.getBlob());
          if (bytes != nullptr && w.getBlobLen() > 0) e.blob.assign(bytes, bytes + w.getBlobLen());
          v.elements.push_back(std::move(e));
        }
      }
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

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

// The library's side: its callbacks run on its own thread and only copy what they were
// given and queue it to the owner's thread. The owner detaches first when it goes away.
class IndiClientBridge final : public INDI::BaseClient {
 public:
  explicit IndiClientBridge(IndiClient* owner) : owner_(owner) {}

  void detach() {
    std::lock_guard lock(ownerMutex_);
    owner_ = nullptr;
  }

 protected:
  void newDevice(INDI::BaseDevice device) override {
    post([name = textOf(device.getDeviceName())](IndiClient& c) { c.onDevice(name, true); });
  }
  void removeDevice(INDI::BaseDevice device) override {
    post([name = textOf(device.getDeviceName())](IndiClient& c) { c.onDevice(name, false); });
  }
  void newProperty(INDI::Property property) override {
    post([p = copyOf(property)](IndiClient& c) mutable { c.onProperty(std::move(p), true); });
  }
  void updateProperty(INDI::Property property) override {
    post([p = copyOf(property)](IndiClient& c) mutable { c.onProperty(std::move(p), false); });
  }
  void removeProperty(INDI::Property property) override {
    post([device = textOf(property.getDeviceName()),
          name = textOf(property.getName())](IndiClient& c) { c.onPropertyRemoved(device, name); });
  }
  void newMessage(INDI::BaseDevice device, int messageId) override {
    const std::string text = device.messageQueue(static_cast<std::size_t>(messageId));
    post([name = textOf(device.getDeviceName()), text](IndiClient& c) {
      emit c.messageReceived(QString::fromStdString(name), QString::fromStdString(text));
    });
  }
  void serverConnected() override {
    post([](IndiClient& c) { c.onConnected(); });
  }
  void serverDisconnected(int) override {
    std::lock_guard lock(ownerMutex_);
    if (owner_ == nullptr) return;
    {
      std::lock_guard link(owner_->linkMutex_);
      owner_->linkUp_ = false;
    }
    owner_->queue_.wake();  // the server's thread starts retrying
    QMetaObject::invokeMethod(
        owner_, [c = owner_] { c->onDisconnected(); }, Qt::QueuedConnection);
  }

 private:
  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(ownerMutex_);
    if (owner_ == nullptr) return;
    QMetaObject::invokeMethod(
        owner_, [c = owner_, f = std::forward<F>(f)]() mutable { f(*c); }, Qt::QueuedConnection);
  }

  std::mutex ownerMutex_;
  IndiClient* owner_;
};

IndiClient::IndiClient(std::string host, int port, QObject* parent,
                       std::chrono::milliseconds retryPeriod)
    : QObject(parent),
      host_(std::move(host)),
      port_(port),
      retryPeriod_(retryPeriod),
      bridge_(std::make_unique<IndiClientBridge>(this)) {
  bridge_->setServer(host_.c_str(), static_cast<unsigned int>(port_));
  bridge_->setConnectionTimeout(kConnectTimeoutSeconds, 0);
}

IndiClient::~IndiClient() {
  bridge_->detach();
  {
    std::lock_guard lock(linkMutex_);
    stopping_ = true;
  }
  queue_.wake();
  if (thread_.joinable()) thread_.join();
  if (bridge_->isServerConnected()) bridge_->disconnectServer();
  bridge_.reset();
}

void IndiClient::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void IndiClient::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextAttempt = Clock::now();
  for (;;) {
    bool up = false;
    {
      std::lock_guard lock(linkMutex_);
      if (stopping_) return;
      up = linkUp_;
    }
    if (!up && Clock::now() >= nextAttempt) {
      // After a loss the library still counts itself connected until told otherwise.
      if (bridge_->isServerConnected()) bridge_->disconnectServer();
      // Blocks for at most the connection timeout; the window's thread goes on meanwhile.
      const bool ok = bridge_->connectServer();
      nextAttempt = Clock::now() + retryPeriod_;
      if (ok) {
        std::lock_guard lock(linkMutex_);
        linkUp_ = true;
        up = true;
      } else {
        QMetaObject::invokeMethod(
            this, [this] { onConnectFailed(); }, Qt::QueuedConnection);
      }
    }
    const std::deque<IndiRequest> requests =
        queue_.takeAll(up ? Clock::now() + kIdleWake : nextAttempt);
    {
      std::lock_guard lock(linkMutex_);
      if (stopping_) return;
      up = linkUp_;
    }
    if (!up) continue;  // nothing waits for a server that is not there
    for (const IndiRequest& request : requests) execute(request);
  }
}

void IndiClient::execute(const IndiRequest& request) {
  if (const auto* number = std::get_if<IndiNumberRequest>(&request)) {
    INDI::BaseDevice device = bridge_->getDevice(number->device.c_str());
    if (!device.isValid()) return;
    INDI::PropertyNumber property = device.getNumber(number->property.c_str());
    if (!property.isValid()) return;
    for (const auto& [name, value] : number->values) {
      if (auto* w = property.findWidgetByName(name.c_str())) w->setValue(value);
    }
    bridge_->sendNewNumber(property);
  } else if (const auto* sw = std::get_if<IndiSwitchRequest>(&request)) {
    INDI::BaseDevice device = bridge_->getDevice(sw->device.c_str());
    if (!device.isValid()) return;
    INDI::PropertySwitch property = device.getSwitch(sw->property.c_str());
    if (!property.isValid()) return;
    auto* element = property.findWidgetByName(sw->element.c_str());
    if (element == nullptr) return;
    // The element on and the others off, as a one-of-many vector wants it sent.
    property.reset();
    element->setState(ISS_ON);
    bridge_->sendNewSwitch(property);
  } else if (const auto* blob = std::get_if<IndiBlobModeRequest>(&request)) {
    bridge_->setBLOBMode(blob->receive ? B_ALSO : B_NEVER, blob->device.c_str(),
                         blob->property.empty() ? nullptr : blob->property.c_str());
  }
}

std::vector<std::string> IndiClient::devices() const {
  return deviceOrder_;
}

std::string IndiClient::missingDeviceReport(const std::string& device,
                                            const std::string& option) const {
  const auto quoted = [](const std::string& name) { return "\"" + name + "\""; };
  std::string known;
  for (const std::string& name : deviceOrder_) known += (known.empty() ? "" : ", ") + quoted(name);
  return "astreval: the INDI server at " + host() + ":" + std::to_string(port()) +
         " has no device " + quoted(device) + "; it has " +
         (known.empty() ? std::string("no device at all") : known) + " (" + option +
         " takes one of these names)";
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
  queue_.push(std::move(request));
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
  queue_.clear();
  if (was) emit serverDisconnected();
}

void IndiClient::onConnectFailed() {
  emit connectFailed();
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
  IndiProperty& slot = properties_[property.device][property.name];
  slot = std::move(property);
  if (defined) {
    emit propertyDefined(slot);
  } else {
    emit propertyUpdated(slot);
  }
}

void IndiClient::onPropertyRemoved(const std::string& device, const std::string& name) {
  const auto d = properties_.find(device);
  if (d == properties_.end() || d->second.erase(name) == 0) return;
  emit propertyRemoved(QString::fromStdString(device), QString::fromStdString(name));
}

}  // namespace astreval
