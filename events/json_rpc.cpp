// SPDX-License-Identifier: GPL-3.0-or-later
#include "events/json_rpc.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cstring>

namespace astreval::rpc {

// Turns one line of text into a checked request, builds the compact JSON answers, and reads a
// method's parameters. Parsing stops at the first fault and leaves the request empty, so a caller
// tests the request before looking at the error. Params sorts what it was given into an array or
// an object once, and the typed getters and required() all look names up through value(). They
// record a failure rather than throw, so error() has to be read after the last of them has run.
Parsed parse(const QByteArray& line) {
  Parsed out;
  QJsonParseError jsonError{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &jsonError);
  if (jsonError.error != QJsonParseError::NoError) {
    out.error = {kParseError, "Parse error: " + jsonError.errorString()};
    return out;
  }
  if (!doc.isObject()) {
    out.error = {kInvalidRequest, "Invalid request: not one JSON object (batches are not taken)"};
    return out;
  }
  const QJsonObject o = doc.object();
  const QJsonValue id = o.value("id");
  // An id of a wrong type is refused before it is stored, so that answer carries a null id.
  if (!id.isUndefined() && !id.isString() && !id.isDouble() && !id.isNull()) {
    out.error = {kInvalidRequest, "Invalid request: the id is neither a number nor a string"};
    return out;
  }
  // From here on an error answer carries the caller's id; an absent one leaves the null default.
  if (!id.isUndefined()) out.id = id;
  const QJsonValue method = o.value("method");
  if (!method.isString() || method.toString().isEmpty()) {
    out.error = {kInvalidRequest, "Invalid request: no method name"};
    return out;
  }
  const QJsonValue params = o.value("params");
  if (!params.isUndefined() && !params.isArray() && !params.isObject() && !params.isNull()) {
    out.error = {kInvalidRequest, "Invalid request: params are neither an array nor an object"};
    return out;
  }
  // The raw id goes in, not out.id: it stays undefined for a notification, while an explicit null
  // stays null. Null params become undefined, the same as none given.
  out.request =
      Request{method.toString(), params.isNull() ? QJsonValue(QJsonValue::Undefined) : params, id};
  return out;
}

QByteArray result(const QJsonValue& id, const QJsonValue& value) {
  QJsonObject o{{"jsonrpc", "2.0"}, {"result", value}, {"id", id}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray error(const QJsonValue& id, const Error& e) {
  QJsonObject o{{"jsonrpc", "2.0"},
                {"error", QJsonObject{{"code", e.code}, {"message", e.message}}},
                {"id", id}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Only the name pointers are kept, so the strings must outlive this object; literals do.
Params::Params(const QJsonValue& params, std::initializer_list<const char*> names) : names_(names) {
  if (params.isArray()) {
    positional_ = true;
    byPosition_ = params.toArray();
    if (static_cast<std::size_t>(byPosition_.size()) > names_.size()) {
      error_ = Error{kInvalidParams, QString("Invalid params: at most %1 expected, %2 given")
                                         .arg(names_.size())
                                         .arg(byPosition_.size())};
    }
  } else if (params.isObject()) {
    byName_ = params.toObject();
  }
}

QJsonValue Params::value(const char* name) const {
  QJsonValue v(QJsonValue::Undefined);
  if (positional_) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // With two names and one position given, the second name fails the size test and stays
      // undefined.
      if (std::strcmp(names_[i], name) == 0 && i < static_cast<std::size_t>(byPosition_.size()))
        v = byPosition_.at(static_cast<qsizetype>(i));
    }
  } else {
    v = byName_.value(name);
  }
  return v.isNull() ? QJsonValue(QJsonValue::Undefined) : v;
}

void Params::wrongType(const char* name, const char* type) {
  // The first error wins, so a later check cannot replace it.
  if (!error_)
    error_ = Error{kInvalidParams, QString("Invalid params: %1 must be %2").arg(name, type)};
}

void Params::required(const char* name) {
  if (value(name).isUndefined() && !error_)
    error_ = Error{kInvalidParams, QString("Invalid params: %1 is missing").arg(name)};
}

std::optional<bool> Params::boolean(const char* name) {
  const QJsonValue v = value(name);
  // Absence is no error here; a mandatory parameter also needs required().
  if (v.isUndefined()) return std::nullopt;
  if (!v.isBool()) {
    wrongType(name, "true or false");
    return std::nullopt;
  }
  return v.toBool();
}

std::optional<double> Params::number(const char* name) {
  const QJsonValue v = value(name);
  if (v.isUndefined()) return std::nullopt;
  // JSON has one number type, so 5 passes as well as 5.5.
  if (!v.isDouble()) {
    wrongType(name, "a number");
    return std::nullopt;
  }
  return v.toDouble();
}

std::optional<QString> Params::string(const char* name) {
  const QJsonValue v = value(name);
  if (v.isUndefined()) return std::nullopt;
  if (!v.isString()) {
    wrongType(name, "a string");
    return std::nullopt;
  }
  return v.toString();
}

std::optional<QJsonObject> Params::object(const char* name) {
  const QJsonValue v = value(name);
  if (v.isUndefined()) return std::nullopt;
  if (!v.isObject()) {
    wrongType(name, "an object");
    return std::nullopt;
  }
  return v.toObject();
}

}  // namespace astreval::rpc
