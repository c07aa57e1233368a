// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>
#include <string>
#include <vector>

#include "indi/indi_client.h"
#include "platform/error_report.h"

namespace astreval {

// The life of one device on an INDI server, followed the same way for the camera and the
// mount:
// - the server: no server at the first attempts is told once (and not again once the
//   loss of a server was told, until one answers); a server lost, and back, is told once
//   each;
// - the device: kSettleMs after the server answers, a server without it says so once,
//   with the devices it has; a driver that defines its CONNECTION off (at its start, or
//   restarted by indiserver) is connected, once per definition, and said so;
// - its connection, once each way: down when the server or the driver goes, when the
//   driver restarts, when someone disconnects it (it is then left to them: not connected
//   again behind their back), or when the driver answers the connection with Alert (what
//   its driver last said goes with it); up when its CONNECTION is on again.
// What each of these means and how it is said is the owner's: the camera's and the
// mount's lines keep their own words. The owner also hears every property of the device.
class IndiDevice : public QObject {
  Q_OBJECT

 public:
  // From a connection to the check that the server has the device: its properties arrive
  // one by one after it.
  static constexpr int kSettleMs = 3000;
  static constexpr const char* kConnection = "CONNECTION";

  // Why a device is not connected (any more).
  enum class Down {
    DriverGone,       // the server deleted the device: its driver ended
    DriverRestarted,  // its CONNECTION was defined anew, off
    Disconnected,     // its CONNECTION was turned off, by another client or the driver
    ConnectFailed,    // the driver answered the connection with Alert
  };

  class Owner {
   public:
    virtual ~Owner() = default;
    // No server answered an attempt: said at most once until a server answers.
    virtual void noServer() = 0;
    // The server answers: the first time, or again after it was lost. The owner replays
    // the properties it follows (replay()) if it wants those known already.
    virtual void serverConnected(bool again) = 0;
    // The server went away. seen: the device had been connected (it is now down).
    virtual void serverLost(bool seen) = 0;
    // Its CONNECTION is on: first, the first time ever; again, after a going down was told.
    virtual void deviceUp(bool first, bool again) = 0;
    // It went down, told once until it is up again. seen: it had been connected; detail:
    // for a failed connection, what its driver last said (may be empty).
    virtual void deviceDown(Down why, bool seen, const std::string& detail) = 0;
    // Every property of the device, defined or updated (CONNECTION too, before it is
    // followed here).
    virtual void deviceEvent(const IndiProperty& property, bool defined) = 0;
  };

  // option: the command-line option that names the device ("--indi-camera"). client,
  // report and owner outlive this; nothing is followed before start().
  IndiDevice(IndiClient& client, std::string device, std::string option, const ErrorReport& report,
             Owner& owner);

  // Follows the client from now on: once the owner is made, since a client already
  // connected is heard at once.
  void start();
  // Nothing more is followed, said or asked (a camera given up).
  void retire();
  // The property as the client knows it, if it does, through the same path as a
  // definition.
  void replay(const std::string& name);
  // Said once per property: one of another type than the owner reads is not used, with
  // the consequence (", and no frames come from it") when there is one.
  bool hasType(const IndiProperty& property, IndiProperty::Type type,
               const std::string& consequence = "");
  // Whether the device has all the properties of names. Those it lacks are said, joined by
  // " and ": "has no X: it takes no <takes>, so <consequence>", once per server connection
  // for each takes (a driver's properties may come one by one: the first verdict stands).
  bool has(const std::vector<std::string>& names, const std::string& takes,
           const std::string& consequence);
  // Why a device went down, in the words its owner's lines use; disconnected: the words
  // for Down::Disconnected, which the camera and the mount say differently.
  static std::string downReason(Down why, const std::string& detail,
                                const std::string& disconnected);

  const std::string& device() const { return device_; }
  std::string server() const;  // host:port
  bool seen() const { return seen_; }
  bool down() const { return down_; }

 private:
  void onConnected();
  void onDisconnected();
  void onConnectFailed();
  void onDeviceRemoved(const std::string& device);
  void onEvent(const IndiProperty& property, bool defined);
  void onConnection(const IndiProperty& property, bool defined);
  void checkDevice();
  void goDown(Down why, const std::string& detail = "");
  // What the driver said last, from the client's kept messages; empty if nothing.
  std::string lastWord() const;

  IndiClient& client_;
  std::string device_;
  std::string option_;
  const ErrorReport& report_;
  Owner& owner_;
  QTimer deviceCheck_;

  bool started_ = false;
  bool retired_ = false;
  bool seen_ = false;              // the device was connected once
  bool down_ = false;              // a going down was told, and it is not up since
  bool serverLost_ = false;        // the server's loss was told, and it has not answered since
  bool noServerSaid_ = false;      // since a server last answered
  bool connectRequested_ = false;  // asked of this definition of CONNECTION
  bool missingSaid_ = false;       // the server has no such device, told (per connection)
  std::vector<std::string> wrongTypeReported_;
  std::vector<std::string> missingReported_;  // the takes has() spoke of (per connection)
};

}  // namespace astreval
