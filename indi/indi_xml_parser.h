// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QXmlStreamReader>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "indi/indi_client.h"

namespace astreval {

// What the parser lets a server send before it refuses. A server beyond these is either
// broken or hostile: nothing a real driver sends comes near them.
struct IndiParserLimits {
  // Elements inside one another, counting the command itself: INDI's deepest is 2 (a
  // vector and its members). Deeper and the stream is given up (the connection dropped).
  int depth = 8;
  // Device, property and element names, bytes; longer and the command is ignored.
  std::size_t nameBytes = 256;
  // Members of one vector; those beyond are ignored.
  std::size_t elementsPerVector = 1024;
  // Properties of one device and devices of one server: so that a driver defining
  // 100,000 properties costs a bounded time, and the camera's frames keep coming.
  std::size_t propertiesPerDevice = 1000;
  std::size_t devices = 64;
  // A command's bytes outside BLOB data (its texts, numbers, attributes); beyond it the
  // stream is given up: nothing else would bound what the XML reader holds.
  std::size_t commandBytes = 4u << 20;
  // A BLOB's decoded bytes (a 60-megapixel 32-bit frame is 240 MiB); a larger one is
  // skipped as it streams past, never held.
  std::size_t blobBytes = 256u << 20;
  // A driver's message, bytes; longer ones are cut.
  std::size_t messageBytes = 4096;
};

// One thing the server said, as the parser understood it.
struct IndiEvent {
  enum class Kind { Define, Update, Delete, Message };
  Kind kind = Kind::Update;
  // Define and Update: the property as it now is (BLOB bytes only of the elements this
  // update carried). Delete: device and name only (an empty name: the whole device).
  IndiProperty property;
  std::string message;  // Message: the text; property.device names its device (or none)
};

// The INDI server's byte stream in, events out; no socket. The stream is a sequence of
// top-level XML elements, not one document: each is read by a QXmlStreamReader of its
// own, fed incrementally. BLOB data never goes through the XML reader: it is taken off the
// stream here, its whitespace dropped as it comes, decoded as it comes, and its `size`
// attribute checked against what it decoded to (used only to reserve room for the bytes,
// within blobBytes, never to write to it).
//
// The parser keeps what was defined: updates of properties never defined, and members a
// property does not define, are ignored with one line each (the first of each kind).
class IndiXmlParser {
 public:
  explicit IndiXmlParser(IndiParserLimits limits = {});

  // Takes the next bytes of the stream. Once failed() it takes nothing more.
  void feed(const char* data, std::size_t size);
  void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }

  // What the bytes so far have given, in order, since the last take.
  std::vector<IndiEvent> takeEvents();
  // Lines about what was ignored or refused (no "astreval: " prefix), since the last take.
  std::vector<std::string> takeWarnings();

  // The stream cannot be read any further (not XML, nested too deep, a command too large):
  // the connection has to be dropped. Why, in a few words.
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }

  // As defined so far: the members of a property, with the last values seen (no BLOB
  // bytes). Null when the server has not defined it.
  const IndiProperty* defined(const std::string& device, const std::string& name) const;
  std::size_t deviceCount() const { return defined_.size(); }
  std::size_t propertyCount(const std::string& device) const;

  const IndiParserLimits& limits() const { return limits_; }

 private:
  void feedBytes(const char* data, std::size_t size);
  void startCommand();
  void pump();  // reads the tokens the XML reader has
  void onStart();
  void onEnd();
  void finishCommand();
  void finishBlobData();
  void fail(const std::string& why);
  void warnOnce(const std::string& key, const std::string& line);
  void applyVector(bool definition);
  void applyDelete();
  void applyMessage();

  IndiParserLimits limits_;
  std::unique_ptr<QXmlStreamReader> reader_;
  bool failed_ = false;
  std::string failure_;
  std::string carry_;             // the start of a UTF-8 character the last read cut
  std::size_t commandBytes_ = 0;  // fed into this command's reader, outside BLOB data

  // The command being read.
  int depth_ = 0;  // 1: between commands, 2: in a command, 3: in a member
  std::string command_;
  std::map<std::string, std::string> commandAttributes_;
  std::vector<std::map<std::string, std::string>> memberAttributes_;
  std::vector<std::string> memberNames_;  // the member elements' own tag names
  std::vector<std::string> memberTexts_;
  std::vector<std::vector<std::uint8_t>> memberBlobs_;  // decoded, for oneBLOB members
  std::vector<bool> memberBlobValid_;
  std::size_t membersDropped_ = 0;
  bool memberKept_ = false;  // the member being read is within elementsPerVector
  QString text_;             // the current member's characters

  // Within a oneBLOB's data: decoded as its characters come (so that the base64 text is
  // never held whole beside the bytes), a group of four at a time.
  void takeBase64(const char* data, std::size_t size);
  void reserveBlob();
  bool inBlobData_ = false;
  std::size_t base64Chars_ = 0;
  std::uint32_t group_ = 0;  // the 6-bit values of the group so far
  int groupChars_ = 0;       // 0..3 of them
  int padding_ = 0;          // '=' in the group so far
  bool padded_ = false;      // a group ended in '=': nothing may follow
  bool blobBase64Error_ = false;
  bool blobTooLarge_ = false;
  bool blobBadCharacter_ = false;

  std::map<std::string, std::map<std::string, IndiProperty>> defined_;
  std::vector<std::string> warnedAbout_;
  std::vector<IndiEvent> events_;
  std::vector<std::string> warnings_;
};

// The number of an INDI number's text: decimal, or sexagesimal ("-12:30:15.5", also with
// spaces or ';' between the parts). False when it is neither.
bool parseIndiNumber(const std::string& text, double& value);

}  // namespace astreval
