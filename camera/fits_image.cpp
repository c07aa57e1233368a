// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/fits_image.h"

#include <fitsio.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace astreval {

namespace {

constexpr double kUnsignedShortZero = 32768.0;  // BZERO of unsigned 16-bit data
constexpr std::size_t kBlock = 2880;            // FITS files are whole blocks of this
constexpr double kNormalisedScale = 65535.0;

// cfitsio's view of one FITS file in memory, closed however decoding ends.
class MemoryFits {
 public:
  MemoryFits(const std::uint8_t* data, std::size_t size) : size_(size) {
    // cfitsio reads whole blocks, also past the end of a file cut inside one: such a file
    // is read from a copy padded with zeros to the next block, and the caller checks that
    // the image lies within the bytes that came.
    if (size % kBlock != 0) {
      padded_.assign(data, data + size);
      padded_.resize((size / kBlock + 1) * kBlock, 0);
      data = padded_.data();
      size_ = padded_.size();
    }
    // Opened read-only: cfitsio neither writes to the buffer nor grows it.
    data_ = data;
    buffer_ = const_cast<std::uint8_t*>(data);
    fits_open_memfile(&file_, "frame.fits", READONLY, &buffer_, &size_, 0, nullptr, &status_);
  }
  ~MemoryFits() {
    int status = 0;
    if (file_ != nullptr) fits_close_file(file_, &status);
    fits_clear_errmsg();
  }
  MemoryFits(const MemoryFits&) = delete;
  MemoryFits& operator=(const MemoryFits&) = delete;

  fitsfile* file() { return file_; }
  // The bytes cfitsio reads: the file, padded to whole blocks.
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  int& status() { return status_; }
  std::string statusText() const {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status_, text);
    return text;
  }

 private:
  std::vector<std::uint8_t> padded_;
  const std::uint8_t* data_ = nullptr;
  fitsfile* file_ = nullptr;
  void* buffer_ = nullptr;
  std::size_t size_;
  int status_ = 0;
};

FitsDecode refuse(std::string reason) {
  return {false, std::move(reason)};
}

double keyOr(fitsfile* file, const char* name, double otherwise) {
  int status = 0;
  double value = otherwise;
  fits_read_key_dbl(file, name, &value, nullptr, &status);
  return status == 0 ? value : otherwise;
}

// The header that starts at offset, read here before cfitsio is moved to it: each card's
// value as text (a string without its quotes and trailing blanks).
struct RawHeader {
  std::map<std::string, std::string> cards;
  bool ended = false;     // its END card is within the file
  bool printable = true;  // nothing but printable ASCII, as FITS headers are
  std::string twice;      // a key given twice, which readers take differently
  std::string malformed;  // a card whose value is followed by more than its comment
  std::size_t end = 0;    // offset of its END card
};

RawHeader headerAt(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  constexpr std::size_t kCard = 80;
  constexpr std::size_t kMostCards = 36 * 100;  // a hundred blocks of header
  RawHeader header;
  for (std::size_t n = 0; n < kMostCards && offset + kCard <= size; ++n, offset += kCard) {
    const std::string card(reinterpret_cast<const char*>(data + offset), kCard);
    if (!std::all_of(card.begin(), card.end(), [](char c) { return c >= ' ' && c <= '~'; }))
      header.printable = false;
    std::string key = card.substr(0, 8);
    key.erase(key.find_last_not_of(' ') + 1);
    if (key == "END") {
      header.ended = true;
      header.end = offset;
      break;
    }
    // Keys as readers compare them, whatever their case; a value wherever column 9 holds
    // "=", also without the blank the standard puts after it (cfitsio reads those too).
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (card[8] != '=') continue;
    // A value, then nothing but blanks up to the comment: anything else is a card that
    // readers would each read their own way.
    std::string value;
    std::size_t at = card.find_first_not_of(' ', 9);
    if (at == std::string::npos) continue;
    if (card[at] == '\'') {
      for (++at; at < kCard; ++at) {
        if (card[at] != '\'') {
          value += card[at];
        } else if (at + 1 < kCard && card[at + 1] == '\'') {
          value += card[at++];  // a quote doubled within the string
        } else {
          break;
        }
      }
      if (at >= kCard) {
        if (header.malformed.empty()) header.malformed = key;
        continue;
      }
      ++at;
      value.erase(value.find_last_not_of(' ') + 1);
    } else {
      const std::size_t end = card.find_first_of(" /", at);
      value = card.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? kCard : end;
    }
    at = card.find_first_not_of(' ', at);
    if (at != std::string::npos && card[at] != '/' && header.malformed.empty())
      header.malformed = key;
    if (!header.cards.emplace(key, value).second && header.twice.empty()) header.twice = key;
  }
  return header;
}

std::optional<long long> wholeNumber(const std::map<std::string, std::string>& cards,
                                     const std::string& key) {
  const auto it = cards.find(key);
  if (it == cards.end() || it->second.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(it->second.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// Why cfitsio must not even be moved to this extension header, or empty. Moving to a
// tile-compressed image, cfitsio works with its compression parameters as they stand (a
// BLOCKSIZE of 0 hung it), and only its RICE_1 decoder is made safe here (see
// riceTileFits), so a compressed image must be RICE_1 with sound parameters.
std::string compressedHeaderFault(const std::map<std::string, std::string>& cards) {
  const auto zimage = cards.find("ZIMAGE");
  if (zimage == cards.end() || zimage->second != "T") return {};
  const auto method = cards.find("ZCMPTYPE");
  const std::string name = method == cards.end() ? std::string("(none)") : method->second;
  if (name != "RICE_1" && name != "RICE_ONE")
    return "compression " + name + " is not decoded (RICE_1 is)";
  const std::optional<long long> axes = wholeNumber(cards, "ZNAXIS");
  if (axes != 2) {
    return "compressed image of " + (axes ? std::to_string(*axes) : std::string("unknown")) +
           " axes; only 2-axis grey images are guided on";
  }
  // Floating-point tiles are quantised, with dithering parameters of their own that cfitsio
  // takes from the file as well; cameras send whole counts.
  const std::optional<long long> bitpix = wholeNumber(cards, "ZBITPIX");
  if (bitpix != 8 && bitpix != 16 && bitpix != 32)
    return "compressed image of a BITPIX other than 8, 16, 32";
  long long pixels = 1;
  for (const char* axis : {"1", "2"}) {
    const std::optional<long long> length = wholeNumber(cards, std::string("ZNAXIS") + axis);
    if (!length || *length < 1 || *length > kMaxSensorPixels) return "absurd image size";
    pixels *= *length;
    if (pixels > kMaxSensorPixels) return "compressed image beyond any sensor";
    const std::string tileKey = std::string("ZTILE") + axis;
    if (cards.count(tileKey) != 0) {
      const std::optional<long long> tile = wholeNumber(cards, tileKey);
      if (!tile || *tile < 1 || *tile > *length) return "absurd tile size " + tileKey;
    }
  }
  std::optional<long long> blockSize, bytePix;
  for (int i = 1; i <= 9; ++i) {
    const auto parameter = cards.find("ZNAME" + std::to_string(i));
    if (parameter == cards.end()) continue;
    const std::optional<long long> value = wholeNumber(cards, "ZVAL" + std::to_string(i));
    if (parameter->second == "BLOCKSIZE") blockSize = value;
    if (parameter->second == "BYTEPIX") bytePix = value;
  }
  if (!blockSize || !bytePix || *blockSize < 1 || *blockSize > 65536 ||
      (*bytePix != 1 && *bytePix != 2 && *bytePix != 4)) {
    return "RICE_1 without a usable BLOCKSIZE and BYTEPIX";
  }
  return {};
}

// A TFORM of a compressed image's table: a repeat count, then a type letter, or P or Q, a
// type letter and the longest array in parentheses; the counts within limit.
bool soundTableForm(const std::string& form, long long limit) {
  std::size_t at = 0;
  long long repeat = 0;
  while (at < form.size() && at < 6 && std::isdigit(static_cast<unsigned char>(form[at])))
    repeat = repeat * 10 + (form[at++] - '0');
  if (at == form.size() || at >= 6 || repeat > limit) return false;
  const std::string types = "LXBIJKAEDCM";
  if (form[at] == 'P' || form[at] == 'Q') {
    if (repeat > 1 || ++at == form.size() || types.find(form[at]) == std::string::npos)
      return false;
    ++at;
    if (at == form.size()) return true;
    if (form[at] != '(' || form.back() != ')') return false;
    const std::string longest = form.substr(at + 1, form.size() - at - 2);
    if (longest.empty() || longest.size() > 12 ||
        !std::all_of(longest.begin(), longest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    return std::stoll(longest) <= limit;
  }
  return types.find(form[at]) != std::string::npos && at + 1 == form.size();
}

// Why cfitsio must not be moved to the extension that starts here, or empty when it may:
// an image, or a RICE_1 tile-compressed image (compressedHeaderFault) whose table is sound.
// cfitsio sizes what it allocates for a table by its header as it stands (a damaged row
// width asked for petabytes), so a table's numbers must agree with the bytes there are.
// stop is set when the extension is no image at all.
std::string extensionFault(const RawHeader& header, std::size_t bytesLeft, bool& stop) {
  stop = false;
  if (!header.ended) return "extension header cut short";
  if (!header.printable) return "extension header that is not text";
  if (!header.twice.empty()) return "extension header with " + header.twice + " twice";
  if (!header.malformed.empty()) return "extension header card " + header.malformed + " unreadable";
  const auto kind = header.cards.find("XTENSION");
  const std::string type = kind == header.cards.end() ? std::string() : kind->second;
  if (type == "IMAGE") return {};
  const auto zimage = header.cards.find("ZIMAGE");
  if (type != "BINTABLE" || zimage == header.cards.end() || zimage->second == "F") {
    stop = true;
    return {};
  }
  if (zimage->second != "T") return "extension header card ZIMAGE unreadable";
  const std::string fault = compressedHeaderFault(header.cards);
  if (!fault.empty()) return fault;
  const long long left = static_cast<long long>(bytesLeft);
  const std::optional<long long> rowBytes = wholeNumber(header.cards, "NAXIS1");
  const std::optional<long long> rows = wholeNumber(header.cards, "NAXIS2");
  const std::optional<long long> heap = wholeNumber(header.cards, "PCOUNT");
  const std::optional<long long> fields = wholeNumber(header.cards, "TFIELDS");
  if (wholeNumber(header.cards, "NAXIS") != 2 || wholeNumber(header.cards, "BITPIX") != 8 ||
      wholeNumber(header.cards, "GCOUNT") != 1 || !rowBytes || *rowBytes < 1 ||
      *rowBytes > 10'000 || !rows || *rows < 1 || *rows > left || !heap || *heap < 0 ||
      *heap > left || *rowBytes * *rows + *heap > left || !fields || *fields < 1 || *fields > 999) {
    return "compressed image table whose size does not hold";
  }
  if (header.cards.count("THEAP") != 0) {
    const std::optional<long long> heapStart = wholeNumber(header.cards, "THEAP");
    if (!heapStart || *heapStart < 0 || *heapStart > *rowBytes * *rows + *heap)
      return "compressed image table whose size does not hold";
  }
  for (long long n = 1; n <= *fields; ++n) {
    const auto form = header.cards.find("TFORM" + std::to_string(n));
    if (form == header.cards.end() || !soundTableForm(form->second, left))
      return "compressed image table with an unreadable TFORM" + std::to_string(n);
  }
  return {};
}

// One RICE_1 tile: nx pixels of bytepix bytes, in blocks of nblock, each block a 3-, 4- or
// 5-bit code (the split, or all differences zero, or pixels written whole), then the
// pixels' differences from the one before, mapped to unsigned and Rice coded. Decoded here
// rather than by cfitsio, whose decoder reads on past a damaged tile's end (and whose
// reading of the compressed table takes the file's sizes as they stand): every byte read
// is checked against the tile's. Values wrap at bytepix bytes, as the coder's do.
bool riceDecode(const std::uint8_t* tile, std::size_t length, std::size_t nx, int bytepix,
                int nblock, std::uint32_t* out) {
  int fsbits = 5, fsmax = 25, bbits = 32;
  if (bytepix == 1) {
    fsbits = 3, fsmax = 6, bbits = 8;
  } else if (bytepix == 2) {
    fsbits = 4, fsmax = 14, bbits = 16;
  }
  const std::uint32_t mask = bbits == 32 ? 0xFFFFFFFFu : (1u << bbits) - 1;
  if (length < static_cast<std::size_t>(bytepix) + 1) return false;
  std::uint32_t last = 0;  // the first pixel, as it is, most significant byte first
  for (int i = 0; i < bytepix; ++i) last = (last << 8) | tile[i];
  std::size_t at = static_cast<std::size_t>(bytepix);
  std::uint32_t byte = 0;
  const auto next = [&]() {
    if (at >= length) return false;
    byte = tile[at++];
    return true;
  };
  next();
  std::uint32_t b = byte;  // the bit buffer
  int nbits = 8;           // bits left in it
  const auto unmap = [](std::uint32_t diff) { return (diff & 1) == 0 ? diff >> 1 : ~(diff >> 1); };
  for (std::size_t i = 0; i < nx;) {
    nbits -= fsbits;
    while (nbits < 0) {
      if (!next()) return false;
      b = (b << 8) | byte;
      nbits += 8;
    }
    const int fs = static_cast<int>(b >> nbits) - 1;
    b &= (1u << nbits) - 1;
    const std::size_t end = std::min(i + static_cast<std::size_t>(nblock), nx);
    if (fs < 0) {
      for (; i < end; ++i) out[i] = last;  // all differences zero
    } else if (fs == fsmax) {
      for (; i < end; ++i) {  // differences written whole, bbits each
        std::uint64_t diff = static_cast<std::uint64_t>(b) << (bbits - nbits);
        int k = bbits - nbits - 8;
        for (; k >= 0; k -= 8) {
          if (!next()) return false;
          diff |= static_cast<std::uint64_t>(byte) << k;
        }
        if (nbits > 0) {
          if (!next()) return false;
          diff |= byte >> (-k);
          b = byte & ((1u << nbits) - 1);
        } else {
          b = 0;
        }
        last = (unmap(static_cast<std::uint32_t>(diff)) + last) & mask;
        out[i] = last;
      }
    } else {
      for (; i < end; ++i) {
        while (b == 0) {  // the leading zeros: the high part of the difference
          nbits += 8;
          if (!next()) return false;
          b = byte;
        }
        const int nzero = nbits - static_cast<int>(std::bit_width(b));
        nbits -= nzero + 1;
        b ^= 1u << nbits;  // the leading one
        nbits -= fs;
        while (nbits < 0) {
          if (!next()) return false;
          b = (b << 8) | byte;
          nbits += 8;
        }
        const std::uint32_t diff = (static_cast<std::uint32_t>(nzero) << fs) | (b >> nbits);
        b &= (1u << nbits) - 1;
        last = (unmap(diff) + last) & mask;
        out[i] = last;
      }
    }
  }
  return true;
}

long long bigEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

std::optional<double> realNumber(const std::map<std::string, std::string>& cards,
                                 const std::string& key, double otherwise) {
  const auto it = cards.find(key);
  if (it == cards.end()) return otherwise;
  char* end = nullptr;
  const double value = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Bytes of one table field of this TFORM (soundTableForm has passed it).
long long fieldBytes(const std::string& form) {
  std::size_t at = 0;
  long long repeat = 0;
  bool counted = false;
  while (at < form.size() && std::isdigit(static_cast<unsigned char>(form[at]))) {
    repeat = repeat * 10 + (form[at++] - '0');
    counted = true;
  }
  if (!counted) repeat = 1;
  switch (form[at]) {
    case 'P':
      return 8 * repeat;
    case 'Q':
      return 16 * repeat;
    case 'X':
      return (repeat + 7) / 8;
    case 'L':
    case 'B':
    case 'A':
      return repeat;
    case 'I':
      return 2 * repeat;
    case 'J':
    case 'E':
      return 4 * repeat;
    case 'K':
    case 'D':
    case 'C':
      return 8 * repeat;
    case 'M':
      return 16 * repeat;
    default:
      return -1;
  }
}

// A RICE_1 tile-compressed image (its extension header read, extensionFault passed),
// decoded from the file's bytes here, tile by tile, without cfitsio.
FitsDecode decodeRiceImage(const std::uint8_t* data, std::size_t size, const RawHeader& header,
                           SensorImage& image) {
  const auto& cards = header.cards;
  const long long width = *wholeNumber(cards, "ZNAXIS1");
  const long long height = *wholeNumber(cards, "ZNAXIS2");
  const long long bitpix = *wholeNumber(cards, "ZBITPIX");
  long long blockSize = 0, bytePix = 0;
  for (int i = 1; i <= 9; ++i) {
    const auto parameter = cards.find("ZNAME" + std::to_string(i));
    if (parameter == cards.end()) continue;
    const std::optional<long long> value = wholeNumber(cards, "ZVAL" + std::to_string(i));
    if (parameter->second == "BLOCKSIZE") blockSize = value.value_or(0);
    if (parameter->second == "BYTEPIX") bytePix = value.value_or(0);
  }
  if (bytePix != bitpix / 8) return refuse("FITS compressed image of BYTEPIX other than ZBITPIX");
  const long long across = wholeNumber(cards, "ZTILE1").value_or(width);
  const long long down = wholeNumber(cards, "ZTILE2").value_or(1);
  const std::optional<double> zero = realNumber(cards, "BZERO", 0.0);
  const std::optional<double> scale = realNumber(cards, "BSCALE", 1.0);
  if (!zero || !scale) return refuse("FITS compressed image with an unreadable BZERO or BSCALE");
  if (cards.count("ZSCALE") != 0 || cards.count("ZZERO") != 0 || cards.count("ZQUANTIZ") != 0)
    return refuse("FITS compressed image of quantised values, which are not decoded");

  const long long rowBytes = *wholeNumber(cards, "NAXIS1");
  const long long rows = *wholeNumber(cards, "NAXIS2");
  const long long heap = *wholeNumber(cards, "PCOUNT");
  const long long heapStart = wholeNumber(cards, "THEAP").value_or(rowBytes * rows);
  const std::size_t dataStart = (header.end / 2880 + 1) * 2880;
  if (dataStart + static_cast<std::size_t>(rowBytes * rows + heap) > size) {
    return refuse("FITS file cut short: " + std::to_string(size) +
                  " bytes for a header and a compressed image of " +
                  std::to_string(rowBytes * rows + heap));
  }
  // The table's fields: COMPRESSED_DATA holds each tile's bytes; the others cfitsio may
  // write hold none in a RICE_1 image of whole numbers, and anything in them is refused.
  const long long fields = *wholeNumber(cards, "TFIELDS");
  long long offset = 0, dataColumn = -1;
  int dataDescriptor = 0;  // bytes of each of the descriptor's two numbers
  std::vector<std::pair<long long, int>> otherArrays;
  for (long long n = 1; n <= fields; ++n) {
    const std::string form = cards.at("TFORM" + std::to_string(n));
    const auto type = cards.find("TTYPE" + std::to_string(n));
    const std::string name = type == cards.end() ? std::string() : type->second;
    const std::size_t letter = form.find_first_not_of("0123456789");
    const bool array = form[letter] == 'P' || form[letter] == 'Q';
    if (name == "COMPRESSED_DATA") {
      if (!array || form[letter + 1] != 'B') return refuse("FITS compressed image unreadable");
      dataColumn = offset;
      dataDescriptor = form[letter] == 'P' ? 4 : 8;
    } else if (array && (name == "GZIP_COMPRESSED_DATA" || name == "UNCOMPRESSED_DATA")) {
      otherArrays.emplace_back(offset, form[letter] == 'P' ? 4 : 8);
    } else {
      return refuse("FITS compressed image with a " + (name.empty() ? form : name) +
                    " column, which is not decoded");
    }
    offset += fieldBytes(form);
  }
  if (dataColumn < 0 || offset != rowBytes) return refuse("FITS compressed image unreadable");

  const long long columnsOfTiles = (width + across - 1) / across;
  const long long rowsOfTiles = (height + down - 1) / down;
  if (columnsOfTiles * rowsOfTiles > rows) return refuse("FITS compressed image short of tiles");
  const long long heapBytes = rowBytes * rows + heap - heapStart;
  const std::uint8_t* table = data + dataStart;
  const std::uint8_t* heapAt = table + heapStart;
  std::vector<std::uint32_t> raw(static_cast<std::size_t>(width * height));
  std::vector<std::uint32_t> tile(static_cast<std::size_t>(across * down));
  for (long long r = 0; r < columnsOfTiles * rowsOfTiles; ++r) {
    const std::uint8_t* row = table + r * rowBytes;
    for (const auto& [at, bytes] : otherArrays) {
      if (bigEndian(row + at, bytes) != 0)
        return refuse("FITS compressed image of tiles stored otherwise than with RICE_1");
    }
    const long long length = bigEndian(row + dataColumn, dataDescriptor);
    const long long start = bigEndian(row + dataColumn + dataDescriptor, dataDescriptor);
    if (length <= 0 || start < 0 || start > heapBytes || length > heapBytes - start)
      return refuse("FITS compressed image unreadable: compressed tile beyond the file");
    const long long tx = r % columnsOfTiles, ty = r / columnsOfTiles;
    const long long tileWidth = std::min(across, width - tx * across);
    const long long tileHeight = std::min(down, height - ty * down);
    if (!riceDecode(heapAt + start, static_cast<std::size_t>(length),
                    static_cast<std::size_t>(tileWidth * tileHeight), static_cast<int>(bytePix),
                    static_cast<int>(blockSize), tile.data())) {
      return refuse("FITS compressed image unreadable: damaged RICE_1 tile " +
                    std::to_string(r + 1));
    }
    for (long long y = 0; y < tileHeight; ++y) {
      std::copy_n(tile.data() + y * tileWidth, tileWidth,
                  raw.data() + (ty * down + y) * width + tx * across);
    }
  }

  // As cfitsio gives them: bytes unsigned, 16 and 32 bits signed, then BSCALE and BZERO.
  const auto signedValue = [&](std::uint32_t v) -> double {
    if (bitpix == 8) return v;
    if (bitpix == 16) return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    return static_cast<std::int32_t>(v);
  };
  SensorImage decoded;
  decoded.width = static_cast<int>(width);
  decoded.height = static_cast<int>(height);
  decoded.unitsPerLevel = bitpix == 8 ? 1.0 : 16.0;
  const bool wholeCounts =
      *scale == 1.0 && ((bitpix == 8 && *zero == 0.0) || (bitpix == 16 && *zero == 32768.0));
  if (wholeCounts) {
    decoded.counts.resize(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
      decoded.counts[i] = static_cast<std::uint16_t>(signedValue(raw[i]) + *zero);
  } else {
    decoded.values.resize(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
      decoded.values[i] = static_cast<float>(signedValue(raw[i]) * *scale + *zero);
  }
  image = std::move(decoded);
  return {true, {}};
}

// The card at index n of a header at data: its key as written (columns 1 to 8, trailing
// blanks cut) and, when column 9 holds "=", its value up to a blank or "/".
struct CardText {
  std::string key;
  std::string value;
};
CardText cardAt(const std::uint8_t* data, std::size_t n) {
  const char* card = reinterpret_cast<const char*>(data + n * 80);
  CardText text;
  text.key.assign(card, 8);
  text.key.erase(text.key.find_last_not_of(' ') + 1);
  if (card[8] != '=') return text;
  std::size_t at = 9;
  while (at < 80 && card[at] == ' ') ++at;
  const std::size_t from = at;
  while (at < 80 && card[at] != ' ' && card[at] != '/') ++at;
  text.value.assign(card + from, at - from);
  return text;
}

// A card written as the standard writes one: its key of capitals, digits, "-" and "_" from
// column 1, then blanks only; "= " in columns 9 and 10 and a value after them, unless it
// is commentary (COMMENT, HISTORY, a blank key). cfitsio also reads keys by other rules (a key cut
// at its first blank, "=" further on, a value without "=" for some keys), so any other card sends
// the file to cfitsio.
bool standardCard(const std::uint8_t* card) {
  std::size_t length = 0;
  while (length < 8 && ((card[length] >= 'A' && card[length] <= 'Z') ||
                        (card[length] >= '0' && card[length] <= '9') || card[length] == '-' ||
                        card[length] == '_'))
    ++length;
  for (std::size_t at = length; at < 8; ++at)
    if (card[at] != ' ') return false;
  const std::string key(reinterpret_cast<const char*>(card), length);
  if (key.empty() || key == "COMMENT" || key == "HISTORY") return true;
  if (key == "HIERARCH" || key == "CONTINUE" || key == "END" || card[8] != '=' || card[9] != ' ')
    return false;
  // A value there: cfitsio takes a key without one ("GCOUNT  =") its own way.
  const std::uint8_t* const value =
      std::find_if(card + 10, card + 80, [](std::uint8_t c) { return c != ' '; });
  return value != card + 80 && *value != '/';
}

// The END card with nothing after END.
bool endCard(const std::uint8_t* card) {
  return std::memcmp(card, "END", 3) == 0 &&
         std::all_of(card + 3, card + 80, [](std::uint8_t c) { return c == ' '; });
}

// A whole number of digits only, such as NAXIS1 is: 1 to 9 of them.
std::optional<long> plainWhole(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::strtol(text.c_str(), nullptr, 10);
}

// A real written the plain way (digits, a point, an exponent with E): no D exponent, hex,
// "inf", blanks or anything else that readers may each take their own way.
std::optional<double> plainReal(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t digits = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  bool any = at > digits;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    any = any || at > fraction;
  }
  if (!any) return std::nullopt;
  if (at < text.size() && text[at] == 'E') {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == exponent) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// An image of 16-bit whole counts in the primary HDU, decoded where it lies in bytes. The
// header is read here, and only when it is plain: SIMPLE = T, BITPIX = 16, NAXIS = 2,
// NAXIS1 and NAXIS2 in the first five cards as the standard orders them, BZERO 32768 and
// BSCALE 1 (or none) written the plain way, PCOUNT 0 and GCOUNT 1 (or none), every card in
// the standard's form and no key twice, nothing but printable text. What cfitsio reads of
// such a header is just that, so the decoders agree; any other header goes to cfitsio (no
// header is decoded two ways). The big-endian signed values with BZERO 32768 become native
// counts, each moved down over the header as it is converted, so that the counts start
// where the file did. None for any other file, and for one whose image is not all there:
// the decoder that copies then says why, as it always has. Without cfitsio, a camera's
// frames also spare the program cfitsio's tables and code (some 1.7 MiB, touched at its
// first use).
std::optional<FitsDecode> decodeInPlace(std::vector<std::uint8_t>& bytes, SensorImage& image) {
  const RawHeader primary = headerAt(bytes.data(), bytes.size(), 0);
  if (!primary.ended || !primary.printable || !primary.twice.empty() || !primary.malformed.empty())
    return std::nullopt;
  const std::size_t cards = primary.end / 80;
  if (cards < 5) return std::nullopt;
  for (std::size_t n = 0; n < cards; ++n) {
    if (!standardCard(bytes.data() + n * 80)) return std::nullopt;
  }
  if (!endCard(bytes.data() + cards * 80)) return std::nullopt;
  const CardText simple = cardAt(bytes.data(), 0);
  const CardText bitpix = cardAt(bytes.data(), 1);
  const CardText naxis = cardAt(bytes.data(), 2);
  const CardText naxis1 = cardAt(bytes.data(), 3);
  const CardText naxis2 = cardAt(bytes.data(), 4);
  if (simple.key != "SIMPLE" || simple.value != "T" || bitpix.key != "BITPIX" ||
      bitpix.value != "16" || naxis.key != "NAXIS" || naxis.value != "2" ||
      naxis1.key != "NAXIS1" || naxis2.key != "NAXIS2")
    return std::nullopt;
  const std::optional<long> width = plainWhole(naxis1.value);
  const std::optional<long> height = plainWhole(naxis2.value);
  if (!width || !height || *width < 1 || *height < 1 ||
      static_cast<std::int64_t>(*width) * *height > kMaxSensorPixels)
    return std::nullopt;
  const auto zero = primary.cards.find("BZERO");
  const auto scale = primary.cards.find("BSCALE");
  if (zero == primary.cards.end() || plainReal(zero->second) != kUnsignedShortZero) {
    return std::nullopt;
  }
  if (scale != primary.cards.end() && plainReal(scale->second) != 1.0) return std::nullopt;
  // cfitsio reads PCOUNT and GCOUNT in a primary header too, and they change how much of the
  // data is the image (or make it refuse the file): only their plain values stay here.
  const auto extra = primary.cards.find("PCOUNT");
  const auto groups = primary.cards.find("GCOUNT");
  if ((extra != primary.cards.end() && extra->second != "0") ||
      (groups != primary.cards.end() && groups->second != "1"))
    return std::nullopt;
  const std::size_t dataStart = (primary.end / kBlock + 1) * kBlock;
  const auto n = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  if (dataStart + 2 * n > bytes.size()) return std::nullopt;

  // A chunk at a time through a buffer of its own, which lets the compiler vectorise the
  // conversion: each chunk is written below the bytes not yet read (the header's length
  // lies between them).
  constexpr std::size_t kChunk = 4096;  // counts
  std::uint16_t chunk[kChunk];
  std::uint8_t* const base = bytes.data();
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t m = std::min(kChunk, n - at);
    std::memcpy(chunk, base + dataStart + 2 * at, 2 * m);
    for (std::size_t k = 0; k < m; ++k) {
      // Big-endian signed, plus 32768: the sign bit flipped.
      const std::uint16_t v = chunk[k];
      chunk[k] = static_cast<std::uint16_t>(((v >> 8) | (v << 8)) ^ 0x8000u);
    }
    std::memcpy(base + 2 * at, chunk, 2 * m);
  }
  SensorImage decoded;
  decoded.width = static_cast<int>(*width);
  decoded.height = static_cast<int>(*height);
  decoded.unitsPerLevel = 16.0;
  decoded.counts.adopt(std::move(bytes), n);
  image = std::move(decoded);
  return FitsDecode{true, {}};
}

}  // namespace

SensorCounts::SensorCounts(std::initializer_list<std::uint16_t> counts) {
  resize(counts.size());
  std::copy(counts.begin(), counts.end(), data());
}

SensorCounts::SensorCounts(const std::vector<std::uint16_t>& counts) {
  resize(counts.size());
  std::copy(counts.begin(), counts.end(), data());
}

void SensorCounts::resize(std::size_t n) {
  std::vector<std::uint8_t>(2 * n, 0).swap(storage_);
  size_ = n;
}

void SensorCounts::adopt(std::vector<std::uint8_t> bytes, std::size_t n) {
  storage_ = std::move(bytes);
  size_ = std::min(n, storage_.size() / 2);
}

bool SensorCounts::operator==(const SensorCounts& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

FitsDecode decodeFits(std::vector<std::uint8_t>&& bytes, SensorImage& image) {
  std::vector<std::uint8_t> owned = std::move(bytes);
  image = SensorImage{};
  if (std::optional<FitsDecode> done = decodeInPlace(owned, image)) return *done;
  return decodeFits(owned.data(), owned.size(), image);
}

FitsDecode decodeFits(const std::uint8_t* data, std::size_t size, SensorImage& image) {
  image = SensorImage{};
  if (data == nullptr || size == 0) return refuse("empty FITS file");
  MemoryFits fits(data, size);
  if (fits.status() != 0) return refuse("not a FITS file (" + fits.statusText() + ")");

  int bitpix = 0;
  int naxis = 0;
  long axes[3] = {0, 0, 0};
  fits_get_img_param(fits.file(), 3, &bitpix, &naxis, axes, &fits.status());
  if (fits.status() != 0) return refuse("unreadable FITS header (" + fits.statusText() + ")");
  // A camera driver with compression on sends a tile-compressed image: an empty primary
  // HDU, then the image in an extension, which cfitsio reads as an image once there. The
  // first extension that is an image with axes is taken.
  while (naxis == 0) {
    LONGLONG headerStart = 0, dataStart = 0, next = 0;
    fits_get_hduaddrll(fits.file(), &headerStart, &dataStart, &next, &fits.status());
    if (fits.status() != 0) return refuse("unreadable FITS header (" + fits.statusText() + ")");
    if (next < 0 || static_cast<std::size_t>(next) >= fits.size())
      return refuse("no image in the FITS file");
    bool stop = false;
    const RawHeader extension = headerAt(fits.data(), fits.size(), static_cast<std::size_t>(next));
    const std::string fault =
        extensionFault(extension, fits.size() - static_cast<std::size_t>(next), stop);
    if (!fault.empty()) return refuse("FITS extension refused: " + fault);
    if (stop) return refuse("no image in the FITS file");
    // A tile-compressed image is decoded here; cfitsio is not moved to it.
    if (extension.cards.count("ZIMAGE") != 0) return decodeRiceImage(data, size, extension, image);
    int type = 0;
    fits_movrel_hdu(fits.file(), 1, &type, &fits.status());
    if (fits.status() == END_OF_FILE) return refuse("no image in the FITS file");
    if (fits.status() != 0) return refuse("unreadable FITS extension (" + fits.statusText() + ")");
    if (type != IMAGE_HDU) continue;
    fits_get_img_param(fits.file(), 3, &bitpix, &naxis, axes, &fits.status());
    if (fits.status() != 0) return refuse("unreadable FITS header (" + fits.statusText() + ")");
  }
  if (naxis != 2) {
    return refuse("FITS image has " + std::to_string(naxis) + " axes" +
                  (naxis == 3 ? " (a colour or multi-plane image?)" : "") +
                  "; only 2-axis grey images are guided on");
  }
  if (bitpix != BYTE_IMG && bitpix != SHORT_IMG && bitpix != LONG_IMG && bitpix != FLOAT_IMG) {
    return refuse("FITS BITPIX " + std::to_string(bitpix) + " is not one of 8, 16, 32, -32");
  }
  const long width = axes[0];
  const long height = axes[1];
  if (width <= 0 || height <= 0) {
    return refuse("FITS image of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is empty");
  }
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (width > kMaxSensorPixels || height > kMaxSensorPixels || pixels > kMaxSensorPixels) {
    return refuse("FITS image of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is beyond any sensor");
  }
  // The data must be there before anything is allocated for it.
  LONGLONG headerStart = 0;
  LONGLONG dataStart = 0;
  LONGLONG dataEnd = 0;
  fits_get_hduaddrll(fits.file(), &headerStart, &dataStart, &dataEnd, &fits.status());
  const std::int64_t bytes = pixels * (std::abs(bitpix) / 8);
  if (fits.status() != 0 || dataStart < 0 ||
      static_cast<std::int64_t>(dataStart) + bytes > static_cast<std::int64_t>(size)) {
    return refuse("FITS file cut short: " + std::to_string(size) + " bytes for a header and an " +
                  "image of " + std::to_string(bytes));
  }

  const double zero = keyOr(fits.file(), "BZERO", 0.0);
  const double scale = keyOr(fits.file(), "BSCALE", 1.0);
  const bool wholeCounts = scale == 1.0 && ((bitpix == BYTE_IMG && zero == 0.0) ||
                                            (bitpix == SHORT_IMG && zero == kUnsignedShortZero));
  const auto n = static_cast<std::size_t>(pixels);
  int anyNull = 0;
  SensorImage decoded;
  decoded.width = static_cast<int>(width);
  decoded.height = static_cast<int>(height);
  decoded.unitsPerLevel = bitpix == BYTE_IMG ? 1.0 : 16.0;
  if (wholeCounts) {
    decoded.counts.resize(n);
    fits_read_img(fits.file(), TUSHORT, 1, static_cast<LONGLONG>(n), nullptr, decoded.counts.data(),
                  &anyNull, &fits.status());
  } else {
    decoded.values.resize(n);
    fits_read_img(fits.file(), TFLOAT, 1, static_cast<LONGLONG>(n), nullptr, decoded.values.data(),
                  &anyNull, &fits.status());
  }
  if (fits.status() != 0) return refuse("FITS image unreadable (" + fits.statusText() + ")");

  if (bitpix == FLOAT_IMG) {
    const bool normalised = std::all_of(decoded.values.begin(), decoded.values.end(),
                                        [](float v) { return !(v < 0.0f || v > 1.0f); });
    if (normalised) {
      for (float& v : decoded.values) v = static_cast<float>(v * kNormalisedScale);
    }
  }
  image = std::move(decoded);
  return {true, {}};
}

}  // namespace astreval
