// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_device.h"

#include <algorithm>

namespace astreval {

namespace {

// Follows one named device through the signals of a shared IndiClient and turns them into owner
// callbacks and report lines. Server signals set or clear flags that last for one connection; a
// property of the device goes to the owner first and then, if it is CONNECTION, to onConnection(),
// which decides between up, down and asking the driver to connect. down_ keeps a loss from being
// told twice, and retired_ makes the signal handlers return without acting.
std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

}  // namespace

IndiDevice::IndiDevice(IndiClient& client, std::string device, std::string option,
                       const ErrorReport& report, Owner& owner)
    : client_(client),
      device_(std::move(device)),
      option_(std::move(option)),
      report_(report),
      owner_(owner) {
  deviceCheck_.setSingleShot(true);
  deviceCheck_.setInterval(kSettleMs);
  connect(&deviceCheck_, &QTimer::timeout, this, [this] { checkDevice(); });
}

void IndiDevice::start() {
  // A second round of connect() calls would deliver each signal twice.
  if (started_) return;
  started_ = true;
  connect(&client_, &IndiClient::serverConnected, this, [this] { onConnected(); });
  connect(&client_, &IndiClient::serverDisconnected, this, [this] { onDisconnected(); });
  connect(&client_, &IndiClient::connectFailed, this, [this] { onConnectFailed(); });
  connect(&client_, &IndiClient::deviceRemoved, this,
          [this](const QString& name) { onDeviceRemoved(name.toStdString()); });
  connect(&client_, &IndiClient::propertyDefined, this,
          [this](const IndiProperty& p) { onEvent(p, true); });
  connect(&client_, &IndiClient::propertyUpdated, this,
          [this](const IndiProperty& p) { onEvent(p, false); });
  // A connection made earlier sends no new signal, so it is handled here, after the handlers are
  // in place.
  if (client_.isServerConnected()) onConnected();
}

void IndiDevice::retire() {
  retired_ = true;
  deviceCheck_.stop();
}

std::string IndiDevice::server() const {
  return client_.host() + ":" + std::to_string(client_.port());
}

void IndiDevice::replay(const std::string& name) {
  // Passing true makes a known CONNECTION that is off count as a fresh definition, so it leads to
  // a connection request.
  if (const IndiProperty* p = client_.property(device_, name)) onEvent(*p, true);
}

bool IndiDevice::hasType(const IndiProperty& property, IndiProperty::Type type,
                         const std::string& consequence) {
  if (property.type == type) return true;
  // This list is not cleared on a new connection, unlike missingReported_, so the line comes once
  // per property for the life of this object.
  if (std::find(wrongTypeReported_.begin(), wrongTypeReported_.end(), property.name) ==
      wrongTypeReported_.end()) {
    wrongTypeReported_.push_back(property.name);
    report_("the INDI device " + quoted(device_) + " defines " + property.name + " as a " +
            typeName(property.type) + " property, not a " + typeName(type) +
            " one: it is not used" + consequence);
  }
  return false;
}

bool IndiDevice::has(const std::vector<std::string>& names, const std::string& takes,
                     const std::string& consequence) {
  std::string missing;
  for (const std::string& name : names) {
    if (client_.property(device_, name) == nullptr)
      missing += (missing.empty() ? "" : " and ") + name;
  }
  if (missing.empty()) return true;
  // Only the line is held back by takes; the answer itself is worked out anew on each call.
  if (std::find(missingReported_.begin(), missingReported_.end(), takes) ==
      missingReported_.end()) {
    missingReported_.push_back(takes);
    report_("the INDI device " + quoted(device_) + " has no " + missing + ": it takes no " + takes +
            ", so " + consequence);
  }
  return false;
}

std::string IndiDevice::downReason(Down why, const std::string& detail,
                                   const std::string& disconnected) {
  switch (why) {
    case Down::DriverGone:
      return "its driver went away";
    case Down::DriverRestarted:
      return "its driver restarted";
    case Down::Disconnected:
      return disconnected;
    case Down::ConnectFailed:
      break;
  }
  return "its driver could not connect it" + (detail.empty() ? "" : " (it says: " + detail + ")");
}

void IndiDevice::onConnected() {
  if (retired_) return;
  // Read before the flag is cleared: it tells a return after a loss from a first connection.
  const bool again = serverLost_;
  serverLost_ = false;
  noServerSaid_ = false;
  // The flags are reset before the owner is called, because its replay of CONNECTION may set
  // connectRequested_ again.
  connectRequested_ = false;
  missingSaid_ = false;
  missingReported_.clear();  // a restarted server may run another driver under that name
  deviceCheck_.start();
  owner_.serverConnected(again);
}

void IndiDevice::onDisconnected() {
  deviceCheck_.stop();
  if (retired_) return;
  serverLost_ = true;
  // Set without goDown(), since serverLost() tells this loss. It also keeps the driver's new
  // CONNECTION, defined off after the server returns, from being told as a restart.
  if (seen_) down_ = true;
  owner_.serverLost(seen_);
}

void IndiDevice::onConnectFailed() {
  // Once until a server answers; after the loss of one, its line said it all.
  if (retired_ || noServerSaid_ || serverLost_) return;
  noServerSaid_ = true;
  owner_.noServer();
}

void IndiDevice::onDeviceRemoved(const std::string& device) {
  if (retired_ || device != device_ || !seen_) return;
  goDown(Down::DriverGone);
}

void IndiDevice::checkDevice() {
  // The device may have appeared, or the server gone, while the timer ran.
  if (retired_ || !client_.isServerConnected() || client_.hasDevice(device_) || missingSaid_)
    return;
  missingSaid_ = true;
  report_(client_.missingDeviceReport(device_, option_));
}

void IndiDevice::onEvent(const IndiProperty& property, bool defined) {
  if (retired_ || property.device != device_) return;
  owner_.deviceEvent(property, defined);
  // The owner may have given the device up on this very property.
  if (!retired_ && property.name == kConnection) onConnection(property, defined);
}

void IndiDevice::onConnection(const IndiProperty& property, bool defined) {
  if (!hasType(property, IndiProperty::Type::Switch)) return;
  const IndiElement* connect = property.element("CONNECT");
  if (connect != nullptr && connect->on) {
    // Both are taken before the flags change. A repeated event with CONNECT on still reaches the
    // owner, with first and again both false.
    const bool first = !seen_;
    const bool again = down_;
    seen_ = true;
    down_ = false;
    connectRequested_ = false;
    owner_.deviceUp(first, again);
    return;
  }
  // connectRequested_ stays set, so an Alert that ends the attempt is still matched to our
  // request.
  if (property.state == IndiProperty::State::Busy) return;  // on its way
  if (property.state == IndiProperty::State::Alert && connectRequested_) {
    // The driver tried and gave up (a mount that does not answer on its port): its own
    // last word says why.
    goDown(Down::ConnectFailed, lastWord());
    return;
  }
  // A driver that starts (the first time, restarted by indiserver, or on a restarted
  // server) defines its CONNECTION off and is connected here, once per definition; a
  // device that was disconnected while this ran was disconnected by someone, and is
  // theirs to connect again.
  if (defined) {
    connectRequested_ = false;
    // Unlike the disconnection below, a restart goes on to the connection request.
    if (seen_) goDown(Down::DriverRestarted);
  } else if (seen_) {
    goDown(Down::Disconnected);
    return;
  }
  // After a failed attempt the flag is still set, so further updates that are off do not ask
  // again; a new definition clears it.
  if (!connectRequested_) {
    connectRequested_ = true;
    report_("connecting the INDI device " + quoted(device_) + " on " + server());
    client_.connectDevice(device_);
  }
}

void IndiDevice::goDown(Down why, const std::string& detail) {
  if (down_) return;
  // Set before the callback, so that an event handled during it cannot tell the same loss again.
  down_ = true;
  owner_.deviceDown(why, seen_, detail);
}

std::string IndiDevice::lastWord() const {
  const std::string prefix = device_ + ": ";
  // Searched from the newest back. For a device "Mount", "Mount: no reply" gives "no reply", while
  // "Mount 2: no reply" does not match because the prefix includes the colon.
  for (auto m = client_.messages().rbegin(); m != client_.messages().rend(); ++m) {
    if (m->compare(0, prefix.size(), prefix) == 0) return m->substr(prefix.size());
  }
  return {};
}

}  // namespace astreval
