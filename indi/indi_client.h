// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error_report.h"

namespace astreval {

// One element of an INDI property, as the server last sent it: numbers, switches, texts,
// lights and BLOBs each fill their own fields.
struct IndiBlobResult;

struct IndiElement {
  std::string name;
  double number = 0.0;
  double min = 0.0;  // a number's limits, as the driver defines them
  double max = 0.0;
  bool on = false;  // a switch
  std::string text;
  std::vector<std::uint8_t> blob;  // a BLOB's bytes, as received
  std::string blobFormat;          // such as ".fits"
  // A BLOB that this update carried: its size (also when a handler took its bytes), when
  // its last byte had been read, and what the handler made of it (IndiClient::
  // setBlobHandler).
  std::size_t blobSize = 0;
  std::chrono::steady_clock::time_point blobReceived{};
  std::shared_ptr<const IndiBlobResult> blobResult;
};

// What a BLOB handler made of a BLOB on the server's thread (a decoded image), handed to
// the window's thread with the property instead of the BLOB's bytes.
struct IndiBlobResult {
  virtual ~IndiBlobResult() = default;
};

// A property of a device on the server, by value: what the window's thread knows of it.
struct IndiProperty {
  enum class Type { Number, Switch, Text, Light, Blob, Unknown };
  enum class State { Idle, Ok, Busy, Alert };

  std::string device;
  std::string name;
  Type type = Type::Unknown;
  State state = State::Idle;
  std::vector<IndiElement> elements;

  const IndiElement* element(const std::string& elementName) const;
};

// The type's name as the stderr lines give it: "number", "switch", "text", "light", "BLOB".
const char* typeName(IndiProperty::Type type);

// What the window's thread asks the server for. A number request sets the named
// elements and sends the whole vector; a switch request turns one element of a switch
// vector on (the driver turns the others of a one-of-many vector off).
struct IndiNumberRequest {
  std::string device;
  std::string property;
  std::vector<std::pair<std::string, double>> values;
};
struct IndiSwitchRequest {
  std::string device;
  std::string property;
  std::string element;
};
struct IndiBlobModeRequest {
  std::string device;
  std::string property;  // empty: every BLOB of the device
  bool receive = true;   // false: the server keeps the device's BLOBs to itself
  bool only = false;     // with receive: the device's BLOBs and nothing else of it
};
using IndiRequest = std::variant<IndiNumberRequest, IndiSwitchRequest, IndiBlobModeRequest>;

// Requests on their way from the window's thread to the thread that talks to the server.
// Handing one over is a lock and a push; nothing here waits on the network.
class IndiRequestQueue {
 public:
  void push(IndiRequest request);
  // Waits until a request is there, `until` passes, or wake() is called; empty then.
  std::deque<IndiRequest> takeAll(std::chrono::steady_clock::time_point until);
  void wake();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<IndiRequest> requests_;
  bool woken_ = false;
};

struct IndiEvent;

// One connection to an INDI server, shared by every device the program uses on it (a
// mount, a camera). It lives on the window's thread and never blocks it:
// - a thread of its own connects to the server, retries every retryPeriod while the
//   server cannot be reached or after it went away, reads what the server sends through an
//   IndiXmlParser (indi/indi_xml_parser.h) and sends the requests;
// - what the server said is handed to this object's thread by queued calls, by value, so
//   that everything seen through the signals and lookups below happens on the window's
//   thread.
// A server that stops reading (nothing of what waits to be sent goes for kStallTimeout, or
// more than kMaxOutgoingBytes wait) or that sends what cannot be read is dropped with one
// line and tried again after retryPeriod. The destructor waits at most about a second for
// the network.
// Every device the server has is followed; lookups go by device and property name.
class IndiClient : public QObject {
  Q_OBJECT

 public:
  static constexpr int kDefaultPort = 7624;
  static constexpr std::chrono::milliseconds kRetryPeriod{5000};
  static constexpr std::chrono::milliseconds kStallTimeout{5000};
  static constexpr std::size_t kMaxOutgoingBytes = 1u << 20;
  // Driver messages kept for messages(); each one is also posted once by messageReceived.
  static constexpr std::size_t kKeptMessages = 20;

  IndiClient(std::string host, int port, QObject* parent = nullptr,
             std::chrono::milliseconds retryPeriod = kRetryPeriod);
  ~IndiClient() override;
  IndiClient(const IndiClient&) = delete;
  IndiClient& operator=(const IndiClient&) = delete;

  // Where the client's own lines go (a dropped connection, what the server sent that was
  // ignored); standard error unless set. Before start().
  void setReport(ErrorReport report) { report_ = std::move(report); }

  // Runs on the server's thread for each BLOB of the device's property as it arrives,
  // with the BLOB's format and its bytes (moved in: the handler frees them when it has
  // read them); what it returns goes to the window's thread as the element's blobResult,
  // and the element's blob stays empty. So a large frame is decoded while the window's
  // thread goes on, and its bytes are neither copied across nor held after. An empty
  // handler removes the one set. Any thread, at any time.
  using BlobHandler = std::function<std::shared_ptr<const IndiBlobResult>(
      const std::string& format, std::vector<std::uint8_t> bytes)>;
  void setBlobHandler(const std::string& device, const std::string& property, BlobHandler handler);

  // The first attempt starts at once; nothing happens before this is called.
  void start();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::chrono::milliseconds retryPeriod() const { return retryPeriod_; }

  // As this thread knows it, from what was handed over so far.
  bool isServerConnected() const { return connected_; }
  std::vector<std::string> devices() const;  // in the order the server defined them
  bool hasDevice(const std::string& device) const;
  // The line that says this server has no such device, listing those it has, for the
  // option that named it (without the program's name).
  std::string missingDeviceReport(const std::string& device, const std::string& option) const;
  const IndiProperty* property(const std::string& device, const std::string& name) const;
  // The device's CONNECTION switch: CONNECT on. False while it is unknown.
  bool deviceConnected(const std::string& device) const;
  // The last kKeptMessages driver messages, oldest first, as "device: text".
  const std::deque<std::string>& messages() const { return messages_; }
  std::uint64_t messagesReceived() const { return messagesReceived_; }

  // Handed to the server's thread; dropped while the server is not connected.
  void send(IndiRequest request);
  void sendNumbers(std::string device, std::string property,
                   std::vector<std::pair<std::string, double>> values);
  void sendSwitch(std::string device, std::string property, std::string element);
  void connectDevice(const std::string& device);  // CONNECTION: CONNECT

  struct Link;  // what the server's thread shares with this object

 signals:
  void serverConnected();
  void serverDisconnected();  // the connection was lost (or closed)
  void connectFailed();       // one attempt found no server
  void deviceAdded(const QString& device);
  void deviceRemoved(const QString& device);
  void propertyDefined(const IndiProperty& property);
  void propertyUpdated(const IndiProperty& property);
  void propertyRemoved(const QString& device, const QString& name);
  void messageReceived(const QString& device, const QString& text);

 private:
  friend struct Link;

  // On this object's thread, from the server's thread's queued calls.
  void onConnected();
  void onDisconnected();
  void onConnectFailed();
  void onEvents(std::vector<IndiEvent> events, std::vector<std::string> lines);
  void onDevice(const std::string& device, bool added);
  void onProperty(IndiProperty property, bool defined);
  void onPropertyRemoved(const std::string& device, const std::string& name);

  std::string host_;
  int port_;
  std::chrono::milliseconds retryPeriod_;
  ErrorReport report_;

  // The window's thread's picture of the server.
  bool connected_ = false;
  std::vector<std::string> deviceOrder_;
  std::map<std::string, std::map<std::string, IndiProperty>> properties_;
  std::deque<std::string> messages_;
  std::uint64_t messagesReceived_ = 0;

  std::shared_ptr<Link> link_;
  std::thread thread_;
};

}  // namespace astreval

Q_DECLARE_METATYPE(astreval::IndiProperty)
