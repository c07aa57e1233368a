// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_xml_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <zlib.h>

namespace astreval {

namespace {

// The wrapper each command is read in: the server's stream has no root of its own.
const QByteArray kRoot = QByteArrayLiteral("<indi>");

// The four characters XML counts as white space. Unlike the library's isspace it does not depend
// on the locale and takes a negative char.
bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The 6-bit value of each base64 character; -1 for others ('=' included).
const std::array<std::int8_t, 256> kBase64Value = [] {
  std::array<std::int8_t, 256> table{};
  // -1 everywhere first, so that only the 64 characters of the alphabet get a value: 'A' 0, 'a'
  // 26, '0' 52, '/' 63.
  table.fill(-1);
  const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

// What may stand in BLOB data: the 64 characters and '='. It is apart from kBase64Value because
// '=' is allowed here yet has no value there: feedBytes() filters with this table, takeBase64()
// looks values up in the other.
const std::array<bool, 256> kBase64 = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  table['+'] = table['/'] = table['='] = true;
  return table;
}();

// A text of white space alone gives an empty string: b reaches the end and e stays there.
std::string trimmed(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// The match is exact, case included. When it fails, state is left as it was, so a caller's default
// or the last known state stands.
bool stateOf(const std::string& text, IndiProperty::State& state) {
  const std::string t = trimmed(text);
  if (t == "Idle") {
    state = IndiProperty::State::Idle;
  } else if (t == "Ok") {
    state = IndiProperty::State::Ok;
  } else if (t == "Busy") {
    state = IndiProperty::State::Busy;
  } else if (t == "Alert") {
    state = IndiProperty::State::Alert;
  } else {
    return false;
  }
  return true;
}

struct VectorKind {
  IndiProperty::Type type;
  // True for a def...Vector, which replaces what is stored under the name; false for a
  // set...Vector, which only changes a property already defined.
  bool definition;
  const char* member;  // the tag of its members
};

// Both the type and the expected member tag follow from the command's name alone. On false, kind
// is untouched, and finishCommand() goes on to the commands that are no vectors.
bool vectorKindOf(const std::string& command, VectorKind& kind) {
  static const struct {
    const char* command;
    VectorKind kind;
  } kKinds[] = {
      {"defTextVector", {IndiProperty::Type::Text, true, "defText"}},
      {"defNumberVector", {IndiProperty::Type::Number, true, "defNumber"}},
      {"defSwitchVector", {IndiProperty::Type::Switch, true, "defSwitch"}},
      {"defLightVector", {IndiProperty::Type::Light, true, "defLight"}},
      {"defBLOBVector", {IndiProperty::Type::Blob, true, "defBLOB"}},
      {"setTextVector", {IndiProperty::Type::Text, false, "oneText"}},
      {"setNumberVector", {IndiProperty::Type::Number, false, "oneNumber"}},
      {"setSwitchVector", {IndiProperty::Type::Switch, false, "oneSwitch"}},
      {"setLightVector", {IndiProperty::Type::Light, false, "oneLight"}},
      {"setBLOBVector", {IndiProperty::Type::Blob, false, "oneBLOB"}},
  };
  for (const auto& k : kKinds) {
    if (command == k.command) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

// A missing attribute and an empty one look the same to the callers, which treat both as not
// given.
std::string attribute(const std::map<std::string, std::string>& attributes,
                      const std::string& name) {
  const auto a = attributes.find(name);
  return a == attributes.end() ? std::string() : a->second;
}

// The pointer goes into property.elements and is lost when that vector grows or is replaced. Names
// are unique there, since a definition refuses a second member of the same name.
IndiElement* elementOf(IndiProperty& property, const std::string& name) {
  for (IndiElement& e : property.elements) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Reads a plain decimal or a sexagesimal number: "12:30:36" is 12 + 30/60 + 36/3600 = 12.51. On
// false, value is not written, so callers can keep what they had.
bool parseIndiNumber(const std::string& text, double& value) {
  const std::string t = trimmed(text);
  if (t.empty()) return false;
  // Up to three parts, each a decimal; the first carries the sign of the whole.
  double parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = t.c_str();
  const char* const end = p + t.size();
  bool negative = false;
  while (p < end && count < 3) {
    // from_chars does not accept a leading '+', so it is stepped over, and only before the first
    // part.
    if (*p == '+' && count == 0) ++p;
    double part = 0;
    // Not strtod: the program's locale may write its decimals with a comma.
    const std::from_chars_result r = std::from_chars(p, end, part);
    if (r.ec != std::errc() || r.ptr == p) return false;
    // The sign bit, not a comparison with 0: "-0:30:00" begins with a part of -0, which is not
    // below 0, and must still give -0.5.
    if (count == 0) negative = std::signbit(part);
    if (count > 0 && std::signbit(part)) return false;
    parts[count++] = std::abs(part);
    p = r.ptr;
    if (p == end) break;
    // The parts may be separated by a colon, a space or a semicolon; spaces after the separator
    // are skipped as well, so "12: 30" reads as "12:30".
    if (*p != ':' && *p != ' ' && *p != ';') return false;
    ++p;
    while (p < end && *p == ' ') ++p;
  }
  // The loop stops after three parts, so a fourth one, as in "1:2:3:4", is still unread here and
  // makes the whole text invalid.
  if (p != end) return false;
  const double magnitude = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  // from_chars also reads "inf" and "nan"; neither gets past this test into a property.
  if (!std::isfinite(magnitude)) return false;
  value = negative ? -magnitude : magnitude;
  return true;
}

IndiXmlParser::IndiXmlParser(IndiParserLimits limits) : limits_(limits) {}

// The swap leaves events_ empty, so each event is handed out once, and a BLOB's bytes go to the
// caller without being copied.
std::vector<IndiEvent> IndiXmlParser::takeEvents() {
  std::vector<IndiEvent> out;
  out.swap(events_);
  return out;
}

std::vector<std::string> IndiXmlParser::takeWarnings() {
  std::vector<std::string> out;
  out.swap(warnings_);
  return out;
}

// The pointer goes into the parser's own map. It stays good while other properties come and go,
// its content changes with later updates, and it dies when the property or its device is deleted.
const IndiProperty* IndiXmlParser::defined(const std::string& device,
                                           const std::string& name) const {
  const auto d = defined_.find(device);
  if (d == defined_.end()) return nullptr;
  const auto p = d->second.find(name);
  return p == d->second.end() ? nullptr : &p->second;
}

std::size_t IndiXmlParser::propertyCount(const std::string& device) const {
  const auto d = defined_.find(device);
  return d == defined_.end() ? 0 : d->second.size();
}

// Ends the parsing: feedBytes() and pump() both stop on failed_, and the first reason is the one
// kept. Events and warnings gathered before it can still be taken.
void IndiXmlParser::fail(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  failure_ = why;
  reader_.reset();
  // Swapped with an empty vector rather than cleared, since clear() would keep the memory of a
  // half-read BLOB.
  if (!memberBlobs_.empty()) std::vector<std::uint8_t>().swap(memberBlobs_.back());
}

// The key decides, not the line. A general key such as "members" names the first property
// concerned and is silent on later ones; a key such as "type:" with device and name gives each
// property a line of its own.
void IndiXmlParser::warnOnce(const std::string& key, const std::string& line) {
  if (std::find(warnedAbout_.begin(), warnedAbout_.end(), key) != warnedAbout_.end()) return;
  warnedAbout_.push_back(key);
  warnings_.push_back(line);
}

// The wrapper goes in first, so the command is a child of an element that stays open. The reader
// therefore never sees a complete document and asks for more bytes instead. The wrapper is not
// counted in commandBytes_.
void IndiXmlParser::startCommand() {
  reader_ = std::make_unique<QXmlStreamReader>();
  reader_->addData(kRoot);
  commandBytes_ = 0;
  depth_ = 0;
}

namespace {

// The bytes of a UTF-8 sequence begun at the end of p[0..n) and not finished there.
std::size_t unfinishedUtf8(const char* p, std::size_t n) {
  // Looks back over continuation bytes for the lead byte and compares the length it announces with
  // the bytes present. E2 82 at the end gives k = 2 and need = 3, so 2 bytes are held; E2 82 AC is
  // complete and gives 0.
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<unsigned char>(p[n - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b < 0xC0) return 0;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > k ? k : 0;
  }
  // Three continuation bytes in a row end either a complete four-byte character or something that
  // is not UTF-8. There is nothing to wait for in either case.
  return 0;
}

// What a driver's text may hold that XML or UTF-8 does not allow (a control character, a
// byte of another encoding) is read as a space or a '?' rather than end the stream: the
// XML reader's own checks of encodings depend on where its reads end.
void readable(QByteArray& chunk) {
  // Works in place, one byte for one byte, so the chunk keeps its length.
  const qsizetype n = chunk.size();
  char* const p = chunk.data();
  qsizetype k = 0;
  while (k < n) {
    const auto b = static_cast<unsigned char>(p[k]);
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') p[k] = ' ';
      ++k;
      continue;
    }
    // The number of continuation bytes expected and the range allowed for the first of them. The
    // narrower ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and values
    // above U+10FFFF (after F4). A byte that can begin no sequence leaves need at 0.
    int need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    // A sequence running past the chunk counts as malformed: feedBytes() has already held back a
    // character cut by the end of a read, so here it was cut by a '>'.
    bool ok = need > 0 && k + need < n;
    for (int c = 1; ok && c <= need; ++c) {
      const auto next = static_cast<unsigned char>(p[k + c]);
      ok = c == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    }
    if (!ok) {
      // Only the lead byte is replaced and the scan goes on at the next one, so good text after a
      // stray byte survives: C3 41 becomes "?A".
      p[k] = '?';
      ++k;
      continue;
    }
    k += need + 1;
  }
}

// zlib data inflated into out, in pieces, never beyond most bytes. False when it is not
// zlib data, is cut short, or inflates to more.
bool inflateBounded(const std::vector<std::uint8_t>& in, std::size_t most,
                    std::vector<std::uint8_t>& out) {
  // avail_in is a uInt, so a longer input would have its length cut by the cast below.
  if (in.size() > std::numeric_limits<uInt>::max()) return false;
  // Zeroed, as inflateInit reads the allocator fields: null ones select zlib's own allocation.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  constexpr std::size_t kPiece = 1u << 20;
  int status = Z_OK;
  while (static_cast<std::size_t>(out.size()) <= most) {
    const auto have = static_cast<std::size_t>(out.size());
    // One byte more than the bound may be written, so that too long an output can be told from one
    // that just fits. With most = 10, data of 10 bytes ends at size 10, while longer data reaches
    // 11 and fails the last test.
    const std::size_t piece = std::min(kPiece, most + 1 - have);
    out.resize(have + piece);
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(piece);
    status = inflate(&z, Z_NO_FLUSH);
    // Gives back the part of the piece that inflate did not fill, so the size is again the count
    // of bytes really written.
    out.resize(have + piece - z.avail_out);
    if (status != Z_OK) break;                       // the end, or not zlib data
    if (z.avail_in == 0 && z.avail_out != 0) break;  // cut short
  }
  inflateEnd(&z);
  // Both conditions are needed: the end of the stream must have been reached, and within the
  // bound. On false, out may hold a partial result, which the caller drops.
  return status == Z_STREAM_END && static_cast<std::size_t>(out.size()) <= most;
}

}  // namespace

// Puts the bytes of a character cut by the last read in front of the new ones. carry_ is emptied
// before feedBytes() runs, because that may fill it again.
void IndiXmlParser::feed(const char* data, std::size_t size) {
  if (!carry_.empty()) {
    std::string joined = std::move(carry_);
    carry_.clear();
    joined.append(data, size);
    feedBytes(joined.data(), joined.size());
  } else {
    feedBytes(data, size);
  }
}

// Switches between two ways of reading: BLOB data is decoded right here, everything else goes to
// the XML reader in pieces. pump() turns inBlobData_ on and the next '<' turns it off, which can
// happen several times in one call or be spread over many.
void IndiXmlParser::feedBytes(const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && !failed_) {
    if (inBlobData_) {
      // The data runs to the next '<' (base64 has none); whitespace is dropped, the rest
      // kept while it fits the bound.
      const void* lt = std::memchr(data + i, '<', size - i);
      const std::size_t end =
          lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : size;
      // The characters that blobBytes bytes take in base64, whole groups of four for each three
      // bytes begun: a bound of 10 bytes gives (10 + 2) / 3 * 4 = 16.
      const std::size_t most = (limits_.blobBytes + 2) / 3 * 4;
      // Where the characters not yet handed on begin. White space or a foreign character ends the
      // run, and the next one starts just after it.
      std::size_t run = i;
      const auto keep = [&](std::size_t to) {
        if (to <= run || blobTooLarge_) return;
        // Tested before decoding, so the decoded bytes cannot outgrow the bound even for a moment.
        if (base64Chars_ + (to - run) > most) {
          blobTooLarge_ = true;
          std::vector<std::uint8_t>().swap(memberBlobs_.back());  // skipped as it streams past
          return;
        }
        if (blobBadCharacter_) {
          base64Chars_ += to - run;  // counted, no longer decoded
        } else {
          takeBase64(data + run, to - run);
        }
      };
      for (std::size_t k = i; k < end; ++k) {
        const char c = data[k];
        if (isSpace(c)) {
          keep(k);
          run = k + 1;
        } else if (!kBase64[static_cast<unsigned char>(c)]) {
          // Set before keep(), so that the run in front of the bad character is already only
          // counted. The count goes on because a BLOB that is also too long is to be reported as
          // too large.
          blobBadCharacter_ = true;
          keep(k);
          run = k + 1;
        }
      }
      keep(end);
      i = end;
      // The '<' itself is not consumed. It goes to the XML reader with the rest of the closing
      // tag, so the reader sees the element as if it were empty.
      if (lt != nullptr) {
        inBlobData_ = false;
        finishBlobData();
      }
      continue;
    }
    // The XML reader is given the bytes up to and including the next '>': it never holds
    // more than the tag it reads, so that a oneBLOB's data can be taken off the stream.
    const void* gt = std::memchr(data + i, '>', size - i);
    std::size_t end = gt ? static_cast<std::size_t>(static_cast<const char*>(gt) - data) + 1 : size;
    if (gt == nullptr) {
      // A character cut by the end of a read waits for the rest of it: the reader decodes
      // the same characters however the stream was cut.
      const std::size_t held = unfinishedUtf8(data + i, end - i);
      end -= held;
      carry_.assign(data + end, held);
    }
    // Only the held-back bytes are left, and they are in carry_. Without this the loop would go
    // round on the same bytes for ever.
    if (end == i) break;
    if (!reader_) startCommand();
    // BLOB data never passes here when it is taken off the stream, so the limit covers tags,
    // attributes and ordinary text.
    commandBytes_ += end - i;
    if (commandBytes_ > limits_.commandBytes) {
      fail("a command of more than " + std::to_string(limits_.commandBytes >> 20) +
           " MiB outside BLOB data");
      return;
    }
    QByteArray chunk(data + i, static_cast<qsizetype>(end - i));
    readable(chunk);
    reader_->addData(chunk);
    i = end;
    pump();
  }
}

// Takes tokens until the reader runs dry, fails, or is dropped by onEnd() at the end of a command,
// which is why the loop tests reader_ each time.
void IndiXmlParser::pump() {
  bool blobOpened = false;  // a oneBLOB start tag was the last thing read
  while (reader_ && !failed_) {
    const QXmlStreamReader::TokenType token = reader_->readNext();
    if (token == QXmlStreamReader::Invalid) {
      // The normal way out, not a fault: the bytes given so far are used up and the wrapper is
      // still open. The reader carries on from here after the next addData().
      if (reader_->error() == QXmlStreamReader::PrematureEndOfDocumentError) {
        // The chunk ended with the start tag, so the next bytes are the data. An empty <oneBLOB/>
        // gives its end token from the same chunk, which clears blobOpened, and no data is
        // expected.
        if (blobOpened) {
          reserveBlob();
          inBlobData_ = true;
          base64Chars_ = 0;
          group_ = 0;
          groupChars_ = 0;
          padding_ = 0;
          padded_ = false;
          blobBase64Error_ = false;
          blobTooLarge_ = false;
          blobBadCharacter_ = false;
        }
        return;
      }
      fail("not XML: " + reader_->errorString().toStdString());
      return;
    }
    blobOpened = false;
    switch (token) {
      case QXmlStreamReader::StartElement:
        onStart();
        // memberKept_ must come before the name: for a dropped member, back() would be the name of
        // an earlier one. The data of a dropped oneBLOB stays with the XML reader and counts
        // towards the command's bytes.
        blobOpened = depth_ == 3 && memberKept_ && memberNames_.back() == "oneBLOB" &&
                     command_ == "setBLOBVector";
        break;
      case QXmlStreamReader::EndElement:
        onEnd();
        break;
      case QXmlStreamReader::Characters:
        // Appended, since one text may come as several tokens when it is spread over chunks.
        if (depth_ == 3 && memberKept_) text_ += reader_->text();
        break;
      default:
        break;
    }
  }
}

// Depth counts from the wrapper: 1 between commands, 2 in a command, 3 in a member, beyond
// that inside something INDI does not have.
void IndiXmlParser::onStart() {
  ++depth_;
  // The wrapper is not counted, hence the - 1.
  if (depth_ - 1 > limits_.depth) {
    fail("elements nested more than " + std::to_string(limits_.depth) + " deep");
    return;
  }
  if (depth_ == 2) {
    command_ = reader_->name().toString().toStdString();
    commandAttributes_.clear();
    memberAttributes_.clear();
    memberNames_.clear();
    memberTexts_.clear();
    memberBlobs_.clear();
    memberBlobValid_.clear();
    membersDropped_ = 0;
    for (const QXmlStreamAttribute& a : reader_->attributes()) {
      commandAttributes_[a.name().toString().toStdString()] = a.value().toString().toStdString();
    }
  } else if (depth_ == 3) {
    text_.clear();
    // Decided once at the start tag; the text, the BLOB data and the end tag of this member all go
    // by it.
    memberKept_ = memberNames_.size() < limits_.elementsPerVector;
    if (!memberKept_) {
      ++membersDropped_;
      return;
    }
    // From here on the five member lists grow together, so that one index means the same member in
    // each of them. applyVector() relies on it.
    memberNames_.push_back(reader_->name().toString().toStdString());
    std::map<std::string, std::string> attributes;
    for (const QXmlStreamAttribute& a : reader_->attributes()) {
      attributes[a.name().toString().toStdString()] = a.value().toString().toStdString();
    }
    memberAttributes_.push_back(std::move(attributes));
    memberTexts_.emplace_back();
    memberBlobs_.emplace_back();
    // Holds unless finishBlobData() says otherwise, so a oneBLOB without any data counts as valid
    // and empty.
    memberBlobValid_.push_back(true);
  }
}

void IndiXmlParser::onEnd() {
  // Tested before depth_ goes down, when 3 still means that a member is closing. Elements nested
  // deeper leave the member's text alone.
  if (depth_ == 3) {
    if (memberKept_) memberTexts_.back() = text_.toStdString();
    text_.clear();
  }
  --depth_;
  // Back at the wrapper's level, so the command is complete. Dropping the reader loses nothing: a
  // chunk ends at its first '>', so it holds no byte beyond this tag.
  if (depth_ == 1) {
    finishCommand();
    reader_.reset();  // the next command gets a reader of its own
  } else if (depth_ < 1) {
    // Only an end tag for the wrapper itself leads here, as the reader rejects any other unmatched
    // one.
    fail("the stream's end tag");
  }
}

void IndiXmlParser::reserveBlob() {
  // Room for the bytes the BLOB says it decodes to, reserved before they come: grown a
  // doubling at a time instead, a large frame would be held twice for a moment (the old
  // room and the new), and in up to twice its size. Reserved memory costs nothing until
  // the bytes are written, so a size that lies costs nothing either (the BLOB is then
  // skipped, as one that decodes to another size always is). A compressed BLOB's size is
  // that of its inflated bytes, not of these: nothing is reserved for it.
  const std::map<std::string, std::string>& member = memberAttributes_.back();
  const std::string format = attribute(member, "format");
  if (format.size() >= 2 && format.compare(format.size() - 2, 2, ".z") == 0) return;
  const std::string size = attribute(member, "size");
  unsigned long long claimed = 0;
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), claimed);
  // The attribute must be digits from end to end and within the bound. Anything else just means
  // that no room is reserved; the size is judged later, in applyVector().
  if (error != std::errc() || end != size.data() + size.size() || claimed > limits_.blobBytes)
    return;
  try {
    memberBlobs_.back().reserve(static_cast<std::size_t>(claimed));
  } catch (const std::bad_alloc&) {
    // Only room asked for early: the bytes still come, grown as they come.
  }
}

// Gathers six bits per character in group_ and writes three bytes for each four: "TWFu" gives 4D
// 61 6E. The group lives in members, not locals, because a read or a line break may cut it
// anywhere.
void IndiXmlParser::takeBase64(const char* data, std::size_t size) {
  // Counted even after an error, since the bound in feedBytes() goes by this number.
  base64Chars_ += size;
  if (blobBase64Error_) return;
  std::vector<std::uint8_t>& out = memberBlobs_.back();
  for (std::size_t k = 0; k < size; ++k) {
    const char c = data[k];
    if (c == '=') {
      // Padding ends a group of at least two characters, and the data.
      if (padded_ || groupChars_ < 2 || groupChars_ + padding_ >= 4) {
        blobBase64Error_ = true;
        return;
      }
      // A group of two characters waits for "==", one of three for a single '='; only then are its
      // bytes written.
      if (groupChars_ + ++padding_ < 4) continue;
      // Two characters hold 12 bits, one byte and 4 to drop: "TQ==" gives 4D. Three hold 18 bits,
      // two bytes and 2 to drop: "TWE=" gives 4D 61.
      if (groupChars_ == 2) {
        out.push_back(static_cast<std::uint8_t>(group_ >> 4));
      } else {
        out.push_back(static_cast<std::uint8_t>(group_ >> 10));
        out.push_back(static_cast<std::uint8_t>(group_ >> 2));
      }
      padded_ = true;
      group_ = 0;
      groupChars_ = 0;
      padding_ = 0;
      continue;
    }
    // Once padding has begun, a further data character is an error: nothing may follow the end of
    // the data.
    if (padded_ || padding_ > 0) {
      blobBase64Error_ = true;
      return;
    }
    // The value is never -1 here: '=' was dealt with above and feedBytes() lets no other foreign
    // character through.
    group_ = group_ << 6 | static_cast<std::uint32_t>(kBase64Value[static_cast<unsigned char>(c)]);
    if (++groupChars_ == 4) {
      out.push_back(static_cast<std::uint8_t>(group_ >> 16));
      out.push_back(static_cast<std::uint8_t>(group_ >> 8));
      out.push_back(static_cast<std::uint8_t>(group_));
      group_ = 0;
      groupChars_ = 0;
    }
  }
}

// Settles the BLOB as soon as its data ends, before the closing tag is read. A bad one is marked
// invalid, its memory released and a line written for each, not once per kind as with warnOnce().
void IndiXmlParser::finishBlobData() {
  if (memberBlobs_.empty()) return;
  const std::size_t at = memberBlobs_.size() - 1;
  const std::string& name = attribute(memberAttributes_[at], "name");
  const std::string where = quoted(attribute(commandAttributes_, "device")) + " " +
                            attribute(commandAttributes_, "name") + "." + name;
  if (blobTooLarge_) {
    memberBlobValid_[at] = false;
    warnings_.push_back("skipped the BLOB " + where + ": more than " +
                        std::to_string(limits_.blobBytes >> 20) + " MiB");
  } else if (blobBadCharacter_) {
    memberBlobValid_[at] = false;
    warnings_.push_back("skipped the BLOB " + where + ": its data is not base64");
  } else {
    std::vector<std::uint8_t>& bytes = memberBlobs_[at];
    // Without padding a group's last characters still give their bytes; a group whose
    // padding is cut short, or a base64 error on the way, is no base64.
    if (padding_ > 0 || blobBase64Error_) {
      memberBlobValid_[at] = false;
      std::vector<std::uint8_t>().swap(bytes);
      warnings_.push_back("skipped the BLOB " + where + ": its data is not base64");
    } else if (groupChars_ == 2) {
      bytes.push_back(static_cast<std::uint8_t>(group_ >> 4));
    } else if (groupChars_ == 3) {
      bytes.push_back(static_cast<std::uint8_t>(group_ >> 10));
      bytes.push_back(static_cast<std::uint8_t>(group_ >> 2));
    }
  }
  // The slot stays in the list, only emptied, so that the indexes of the members still agree.
  if (!memberBlobValid_[at]) std::vector<std::uint8_t>().swap(memberBlobs_[at]);
  blobBase64Error_ = false;
  blobTooLarge_ = false;
  blobBadCharacter_ = false;
}

// Runs at the command's end tag, when all members are in. Lists are cleared afterwards, which also
// frees BLOB bytes that no event took.
void IndiXmlParser::finishCommand() {
  VectorKind kind{};
  if (vectorKindOf(command_, kind)) {
    applyVector(kind.definition);
  } else if (command_ == "delProperty") {
    applyDelete();
  } else if (command_ == "message") {
    applyMessage();
  } else {
    warnOnce("command:" + command_.substr(0, limits_.nameBytes),
             "ignored the command <" + command_.substr(0, limits_.nameBytes) +
                 "> (and any more of them): the client does not take it");
  }
  memberAttributes_.clear();
  memberNames_.clear();
  memberTexts_.clear();
  memberBlobs_.clear();
  memberBlobValid_.clear();
}

// A definition builds a new property and stores it in place of any old one. An update changes the
// stored property and sends a copy of the whole of it, members not named in the command included.
void IndiXmlParser::applyVector(bool definition) {
  VectorKind kind{};
  vectorKindOf(command_, kind);
  const std::string device = attribute(commandAttributes_, "device");
  const std::string name = attribute(commandAttributes_, "name");
  if (device.empty() || name.empty() || device.size() > limits_.nameBytes ||
      name.size() > limits_.nameBytes) {
    warnOnce("name", "ignored a <" + command_ +
                         "> without a device and a property name of at most " +
                         std::to_string(limits_.nameBytes) + " bytes (and any more such)");
    return;
  }
  if (membersDropped_ > 0) {
    warnOnce("members", quoted(device) + " " + name + " has more than " +
                            std::to_string(limits_.elementsPerVector) +
                            " members: those beyond are ignored (and so in any other property)");
  }
  IndiProperty::State state = IndiProperty::State::Idle;
  const std::string stateText = attribute(commandAttributes_, "state");
  // A missing or unknown state leaves hasState false: a definition then starts as Idle, and an
  // update keeps the state it had.
  const bool hasState = !stateText.empty() && stateOf(stateText, state);

  IndiEvent event;
  if (definition) {
    auto d = defined_.find(device);
    if (d == defined_.end()) {
      // The limit is met only by a device not seen yet; those already known can go on defining
      // properties. The same holds for the count of properties below.
      if (defined_.size() >= limits_.devices) {
        warnOnce("devices", "ignored the device " + quoted(device) + " and any more: more than " +
                                std::to_string(limits_.devices) + " devices on one server");
        return;
      }
      d = defined_.emplace(device, std::map<std::string, IndiProperty>{}).first;
    }
    auto p = d->second.find(name);
    if (p == d->second.end()) {
      if (d->second.size() >= limits_.propertiesPerDevice) {
        warnOnce("properties:" + device, "ignored the property " + name + " of " + quoted(device) +
                                             " and any more of that device: more than " +
                                             std::to_string(limits_.propertiesPerDevice) +
                                             " properties on one device");
        return;
      }
      p = d->second.emplace(name, IndiProperty{}).first;
    }
    // Built from nothing rather than on the stored one, so that members which the new definition
    // no longer has disappear.
    IndiProperty property;
    property.device = device;
    property.name = name;
    property.type = kind.type;
    property.state = state;
    for (std::size_t m = 0; m < memberNames_.size(); ++m) {
      const std::string element = attribute(memberAttributes_[m], "name");
      // Of two members with the same name the first is kept.
      if (memberNames_[m] != kind.member || element.empty() || element.size() > limits_.nameBytes ||
          elementOf(property, element) != nullptr) {
        warnOnce("definition-member", "ignored a member <" + memberNames_[m].substr(0, 64) +
                                          "> of " + quoted(device) + " " + name +
                                          " (and any more such): not a named <" + kind.member +
                                          "> defined once");
        continue;
      }
      IndiElement e;
      e.name = element;
      const std::string& text = memberTexts_[m];
      switch (kind.type) {
        case IndiProperty::Type::Number: {
          // Parsed into a local first: an unreadable number, minimum or maximum leaves the
          // element's own default in place.
          double value = 0;
          if (parseIndiNumber(text, value)) e.number = value;
          if (parseIndiNumber(attribute(memberAttributes_[m], "min"), value)) e.min = value;
          if (parseIndiNumber(attribute(memberAttributes_[m], "max"), value)) e.max = value;
          break;
        }
        case IndiProperty::Type::Switch:
          e.on = trimmed(text) == "On";
          break;
        case IndiProperty::Type::Light: {
          IndiProperty::State light = IndiProperty::State::Idle;
          stateOf(text, light);
          // A light has no field of its own: its state is kept in number, as the value of the
          // enumerator.
          e.number = static_cast<double>(light);
          break;
        }
        case IndiProperty::Type::Text:
          e.text = trimmed(text);  // servers lay texts out on lines of their own
          break;
        // A BLOB's definition only names its members; the bytes come with updates.
        default:
          break;
      }
      property.elements.push_back(std::move(e));
    }
    // Copied into the map before the move below empties it; the other order would store a hollow
    // property.
    p->second = property;
    event.kind = IndiEvent::Kind::Define;
    event.property = std::move(property);
    events_.push_back(std::move(event));
    return;
  }

  IndiProperty* known = nullptr;
  if (const auto d = defined_.find(device); d != defined_.end()) {
    if (const auto p = d->second.find(name); p != d->second.end()) known = &p->second;
  }
  if (known == nullptr) {
    warnOnce("undefined", "ignored an update of " + quoted(device) + " " + name +
                              ", which the server never defined (and any more such)");
    return;
  }
  IndiProperty& stored = *known;
  if (stored.type != kind.type) {
    warnOnce("type:" + device + "." + name, "ignored a <" + command_ + "> of " + quoted(device) +
                                                " " + name + ", defined as a " +
                                                typeName(stored.type) + " property");
    return;
  }
  if (hasState) stored.state = state;
  // Taken after the state is set, so the event carries it. The copy is cheap even for a camera's
  // property, because received bytes go only to the event and not into the stored elements.
  IndiProperty update = stored;
  for (std::size_t m = 0; m < memberNames_.size(); ++m) {
    const std::string element = attribute(memberAttributes_[m], "name");
    IndiElement* e = memberNames_[m] == kind.member ? elementOf(stored, element) : nullptr;
    if (e == nullptr) {
      warnOnce("undefined-member", "ignored the member " + quoted(element.substr(0, 64)) + " of " +
                                       quoted(device) + " " + name +
                                       ", which the property does not define (and any more such)");
      continue;
    }
    const std::string& text = memberTexts_[m];
    switch (kind.type) {
      case IndiProperty::Type::Number: {
        double value = 0;
        // An unreadable value keeps the last good one, and a minimum or maximum that is not sent
        // stays as defined.
        if (parseIndiNumber(text, value)) e->number = value;
        if (parseIndiNumber(attribute(memberAttributes_[m], "min"), value)) e->min = value;
        if (parseIndiNumber(attribute(memberAttributes_[m], "max"), value)) e->max = value;
        break;
      }
      case IndiProperty::Type::Switch:
        e->on = trimmed(text) == "On";
        break;
      case IndiProperty::Type::Light: {
        IndiProperty::State light = IndiProperty::State::Idle;
        if (stateOf(text, light)) e->number = static_cast<double>(light);
        break;
      }
      case IndiProperty::Type::Text:
        e->text = trimmed(text);
        break;
      case IndiProperty::Type::Blob: {
        e->blobFormat = attribute(memberAttributes_[m], "format");
        // Never null: update is a copy of stored, where this name was just found.
        IndiElement* out = elementOf(update, element);
        out->blobFormat = e->blobFormat;
        // Leaves the switch, not the function: the update still goes out, with the member's format
        // and no bytes.
        if (!memberBlobValid_[m]) break;
        std::vector<std::uint8_t>& bytes = memberBlobs_[m];
        const std::string what = "the BLOB " + quoted(device) + " " + name + "." + element;
        // A ".z" format is zlib-compressed by the driver: inflated here, as the INDI library
        // did, within the same bound, and given the format without ".z".
        if (e->blobFormat.size() >= 2 &&
            e->blobFormat.compare(e->blobFormat.size() - 2, 2, ".z") == 0) {
          std::vector<std::uint8_t> inflated;
          if (!inflateBounded(bytes, limits_.blobBytes, inflated)) {
            warnings_.push_back("skipped " + what + ": it is not zlib data of at most " +
                                std::to_string(limits_.blobBytes >> 20) + " MiB");
            break;
          }
          bytes = std::move(inflated);
          // Shortened only after a successful inflate, so a BLOB that fails keeps the ".z" it came
          // with.
          e->blobFormat.resize(e->blobFormat.size() - 2);
          out->blobFormat = e->blobFormat;
        }
        // The size a server claims is the decoded (and inflated) size.
        const std::string size = attribute(memberAttributes_[m], "size");
        if (!size.empty()) {
          char* after = nullptr;
          const unsigned long long claimed = std::strtoull(size.c_str(), &after, 10);
          // The whole attribute must be one number equal to the bytes in hand. The '-' is tested
          // by itself because strtoull accepts it and wraps the value round. Without a size
          // attribute there is no such check.
          if (after == size.c_str() || *after != '\0' || size[0] == '-' ||
              claimed != static_cast<unsigned long long>(bytes.size())) {
            warnings_.push_back("skipped " + what + ": it claims " + size.substr(0, 32) +
                                " bytes and decodes to " + std::to_string(bytes.size()));
            break;
          }
        }
        out->blob = std::move(bytes);  // the decoded bytes, moved: never a second copy
        break;
      }
      default:
        break;
    }
    // Brings the changed element into the event. BLOBs are left out, as this copy would overwrite
    // the bytes just moved there with the stored element, which has none.
    if (kind.type != IndiProperty::Type::Blob) *elementOf(update, element) = *e;
  }
  update.state = stored.state;
  event.kind = IndiEvent::Kind::Update;
  event.property = std::move(update);
  events_.push_back(std::move(event));
}

// Without a name the whole device goes, and the event's empty name tells so. Deleting something
// unknown makes no event.
void IndiXmlParser::applyDelete() {
  const std::string device = attribute(commandAttributes_, "device");
  const std::string name = attribute(commandAttributes_, "name");
  const auto d = defined_.find(device);
  if (d == defined_.end()) return;
  if (name.empty()) {
    defined_.erase(d);
  } else if (d->second.erase(name) == 0) {
    return;
  }
  IndiEvent event;
  event.kind = IndiEvent::Kind::Delete;
  event.property.device = device;
  event.property.name = name;
  events_.push_back(std::move(event));
}

// The device need not be defined, and its name is empty when the command gives none.
void IndiXmlParser::applyMessage() {
  IndiEvent event;
  event.kind = IndiEvent::Kind::Message;
  event.property.device = attribute(commandAttributes_, "device").substr(0, limits_.nameBytes);
  std::string text = attribute(commandAttributes_, "message");
  if (text.size() > limits_.messageBytes) {
    // Cut at a character's start, so that the text stays UTF-8.
    std::size_t cut = limits_.messageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // cut is the first byte dropped. With a limit of 5, "abcd" followed by the bytes C3 A9 has A9
    // at 5, so the cut moves back to 4 and "abcd" is left.
    text.resize(cut);
  }
  event.message = std::move(text);
  events_.push_back(std::move(event));
}

}  // namespace astreval
