// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <initializer_list>
#include <optional>
#include <vector>

namespace astreval {

// JSON-RPC 2.0 as the event-monitoring protocol uses it: a request is one object with
// "method", "params" (an array by position or an object by name, or none) and "id".
namespace rpc {

// The standard codes, and the one the protocol gives for a request that cannot be done now.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kFailed = 1;

struct Error {
  int code = kFailed;
  QString message;
};

struct Request {
  QString method;
  QJsonValue params{QJsonValue::Undefined};  // none given
  QJsonValue id{QJsonValue::Undefined};      // a notification, which gets no answer
};

// The request of one line, or the error to answer (id null) when it is not one.
struct Parsed {
  std::optional<Request> request;
  Error error;
  QJsonValue id = QJsonValue::Null;  // the id the error answer carries
};
Parsed parse(const QByteArray& line);

QByteArray result(const QJsonValue& id, const QJsonValue& value);
QByteArray error(const QJsonValue& id, const Error& error);

// A method's parameters, by position or by name, in the order the method lists them.
class Params {
 public:
  // An error when params is neither an array, an object nor absent, or has more positions
  // than names.
  Params(const QJsonValue& params, std::initializer_list<const char*> names);

  const std::optional<Error>& error() const { return error_; }
  // Undefined when not given (a null counts as not given).
  QJsonValue value(const char* name) const;

  // Each: nothing when absent; a wrong type sets the error and gives nothing.
  std::optional<bool> boolean(const char* name);
  std::optional<double> number(const char* name);
  std::optional<QString> string(const char* name);
  std::optional<QJsonObject> object(const char* name);
  // Absent: the error "missing parameter".
  void required(const char* name);

 private:
  void wrongType(const char* name, const char* type);

  std::vector<const char*> names_;
  QJsonArray byPosition_;
  QJsonObject byName_;
  bool positional_ = false;
  std::optional<Error> error_;
};

}  // namespace rpc
}  // namespace astreval
