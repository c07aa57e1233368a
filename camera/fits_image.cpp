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

// The bytes a tile-compressed image's binary table takes after its header: the rows
// (NAXIS1 x NAXIS2, read from the table's own cards) and the heap (PCOUNT); -1 when they
// cannot be read or make no sense.
std::int64_t compressedBytes(fitsfile* file) {
  int status = 0;
  LONGLONG rowBytes = 0;
  LONGLONG rows = 0;
  LONGLONG heap = 0;
  fits_read_key_lnglng(file, "NAXIS1", &rowBytes, nullptr, &status);
  fits_read_key_lnglng(file, "NAXIS2", &rows, nullptr, &status);
  fits_read_key_lnglng(file, "PCOUNT", &heap, nullptr, &status);
  constexpr LONGLONG kLimit = LONGLONG{1} << 40;  // far beyond any file held in memory
  if (status != 0 || rowBytes < 0 || rows < 0 || heap < 0 || rowBytes > kLimit || rows > kLimit ||
      heap > kLimit || (rowBytes > 0 && rows > kLimit / rowBytes)) {
    return -1;
  }
  return static_cast<std::int64_t>(rowBytes * rows + heap);
}

// The header that starts at offset, read here before cfitsio is moved to it: each card's
// value as text (a string without its quotes and trailing blanks).
struct RawHeader {
  std::map<std::string, std::string> cards;
  bool ended = false;     // its END card is within the file
  bool printable = true;  // nothing but printable ASCII, as FITS headers are
  std::string twice;      // a key given twice, which readers take differently
  std::string malformed;  // a card whose value is followed by more than its comment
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

// Whether cfitsio's Rice decoder stays within a tile's compressed bytes. It reads the
// stream without looking at its end inside a block (a damaged tile ran it off its buffer),
// so every tile is first walked here exactly as it walks it, bit for bit, with the bounds
// checked: nx pixels of bytepix bytes in blocks of nblock.
bool riceTileFits(const std::vector<std::uint8_t>& tile, LONGLONG nx, int bytepix, int nblock) {
  int fsbits = 5, fsmax = 25, bbits = 32;  // 4-byte pixels
  if (bytepix == 1) {
    fsbits = 3, fsmax = 6, bbits = 8;
  } else if (bytepix == 2) {
    fsbits = 4, fsmax = 14, bbits = 16;
  }
  std::size_t at = static_cast<std::size_t>(bytepix);  // the first pixel, as it is
  std::uint32_t byte = 0;
  const auto next = [&]() {
    if (at >= tile.size()) return false;
    byte = tile[at++];
    return true;
  };
  if (!next()) return false;
  std::uint32_t b = byte;  // the bit buffer
  int nbits = 8;           // bits left in it
  for (LONGLONG i = 0; i < nx;) {
    nbits -= fsbits;
    while (nbits < 0) {
      if (!next()) return false;
      b = (b << 8) | byte;
      nbits += 8;
    }
    const int fs = static_cast<int>(b >> nbits) - 1;
    b &= (1u << nbits) - 1;
    const LONGLONG end = std::min<LONGLONG>(i + nblock, nx);
    if (fs < 0) {
      i = end;  // all differences zero: nothing read
    } else if (fs == fsmax) {
      for (; i < end; ++i) {  // the pixels written out whole
        for (int k = bbits - nbits - 8; k >= 0; k -= 8) {
          if (!next()) return false;
          b = byte;
        }
        if (nbits > 0) {
          if (!next()) return false;
          b = byte & ((1u << nbits) - 1);
        } else {
          b = 0;
        }
      }
    } else {
      for (; i < end; ++i) {
        while (b == 0) {
          nbits += 8;
          if (!next()) return false;
          b = byte;
        }
        const int nzero = nbits - static_cast<int>(std::bit_width(b));
        nbits -= nzero + 1;
        if (nbits < 0 || nbits > 31) return false;  // cannot happen in a stream it wrote
        b ^= 1u << nbits;
        nbits -= fs;
        while (nbits < 0) {
          if (!next()) return false;
          b = (b << 8) | byte;
          nbits += 8;
        }
        b &= (1u << nbits) - 1;
      }
    }
  }
  return true;
}

// The value of a compression parameter (ZNAMEi = name, ZVALi = its value), when there.
std::optional<long> compressionParameter(fitsfile* file, const char* name) {
  for (int i = 1; i <= 9; ++i) {
    int status = 0;
    char value[FLEN_VALUE] = {};
    const std::string key = "ZNAME" + std::to_string(i);
    fits_read_key(file, TSTRING, key.c_str(), value, nullptr, &status);
    if (status != 0) return std::nullopt;
    if (std::strcmp(value, name) != 0) continue;
    long number = 0;
    fits_read_key_lng(file, ("ZVAL" + std::to_string(i)).c_str(), &number, nullptr, &status);
    return status == 0 ? std::optional<long>(number) : std::nullopt;
  }
  return std::nullopt;
}

// Why cfitsio must not decompress this image, or empty when it may. cfitsio takes a
// tile's size and each tile's compressed length from the file as they stand, and asks for
// that much memory before it reads a byte (a damaged file asked for 4 GiB): every tile
// must lie within the image, and every compressed tile within the table's heap.
// Tile sizes: ZTILE1 x ZTILE2, whole rows when not given.
bool tileSizeOf(fitsfile* file, long width, long height, long& across, long& down) {
  across = width;
  down = 1;
  for (auto [key, axis, size] :
       {std::tuple{"ZTILE1", width, &across}, std::tuple{"ZTILE2", height, &down}}) {
    int s = 0;
    long tile = 0;
    fits_read_key_lng(file, key, &tile, nullptr, &s);
    if (s == KEY_NO_EXIST) continue;
    if (s != 0 || tile < 1 || tile > axis) return false;
    *size = tile;
  }
  return true;
}

// The Rice streams of every tile, walked before cfitsio decodes them. Only RICE_1 is
// decoded, the compression INDI drivers (cfitsio's fits_img_compress) and fpack write:
// cfitsio's other decoders are not walked here, and its gzip one leaks a damaged tile's
// buffer.
std::string riceTilesFault(fitsfile* file, long width, long height, LONGLONG tableRows) {
  int status = 0;
  char method[FLEN_VALUE] = {};
  fits_read_key(file, TSTRING, "ZCMPTYPE", method, nullptr, &status);
  if (status != 0) return "no ZCMPTYPE";
  if (std::strcmp(method, "RICE_1") != 0 && std::strcmp(method, "RICE_ONE") != 0)
    return std::string("compression ") + method + " is not decoded (RICE_1 is)";
  const std::optional<long> blockSize = compressionParameter(file, "BLOCKSIZE");
  const std::optional<long> bytePix = compressionParameter(file, "BYTEPIX");
  if (!blockSize || !bytePix || *blockSize < 1 || *blockSize > 65536 ||
      (*bytePix != 1 && *bytePix != 2 && *bytePix != 4)) {
    return "RICE_1 without a usable BLOCKSIZE and BYTEPIX";
  }
  long across = 0, down = 0;
  if (!tileSizeOf(file, width, height, across, down)) return "absurd tile size";
  const LONGLONG columnsOfTiles = (width + across - 1) / across;
  const LONGLONG rowsOfTiles = (height + down - 1) / down;
  if (tableRows < columnsOfTiles * rowsOfTiles) return "fewer tiles than the image needs";
  int column = 0;
  fits_get_colnum(file, CASEINSEN, const_cast<char*>("COMPRESSED_DATA"), &column, &status);
  if (status != 0) return "no COMPRESSED_DATA column";
  std::vector<std::uint8_t> tile;
  for (LONGLONG row = 1; row <= columnsOfTiles * rowsOfTiles; ++row) {
    LONGLONG length = 0, offset = 0;
    fits_read_descriptll(file, column, row, &length, &offset, &status);
    if (status != 0) return "unreadable compressed tile";
    if (length == 0) continue;  // a tile of no data, which cfitsio fills with blanks
    tile.resize(static_cast<std::size_t>(length));
    int anyNull = 0;
    fits_read_col(file, TBYTE, column, row, 1, length, nullptr, tile.data(), &anyNull, &status);
    if (status != 0) return "unreadable compressed tile";
    const LONGLONG tx = (row - 1) % columnsOfTiles;
    const LONGLONG ty = (row - 1) / columnsOfTiles;
    const LONGLONG nx = std::min<LONGLONG>(across, width - tx * across) *
                        std::min<LONGLONG>(down, height - ty * down);
    if (!riceTileFits(tile, nx, static_cast<int>(*bytePix), static_cast<int>(*blockSize)))
      return "damaged RICE_1 tile " + std::to_string(row);
  }
  return {};
}

std::string compressedTableFault(fitsfile* file, long width, long height) {
  int status = 0;
  long across = 0, down = 0;
  if (!tileSizeOf(file, width, height, across, down)) return "absurd tile size";
  LONGLONG rowBytes = 0, rows = 0, heap = 0, heapStart = 0;
  fits_read_key_lnglng(file, "NAXIS1", &rowBytes, nullptr, &status);
  fits_read_key_lnglng(file, "NAXIS2", &rows, nullptr, &status);
  fits_read_key_lnglng(file, "PCOUNT", &heap, nullptr, &status);
  if (status != 0) return "unreadable compressed table";
  heapStart = rowBytes * rows;  // the default THEAP
  int s = 0;
  fits_read_key_lnglng(file, "THEAP", &heapStart, nullptr, &s);
  const LONGLONG heapBytes = rowBytes * rows + heap - heapStart;
  if (heapStart < 0 || heapBytes < 0) return "absurd compressed table heap";
  int columns = 0;
  LONGLONG tableRows = 0;
  fits_get_num_cols(file, &columns, &status);
  fits_get_num_rowsll(file, &tableRows, &status);
  if (status != 0) return "unreadable compressed table";
  for (int column = 1; column <= columns; ++column) {
    int type = 0;
    LONGLONG repeat = 0, elementBytes = 0;
    fits_get_coltypell(file, column, &type, &repeat, &elementBytes, &status);
    if (status != 0) return "unreadable compressed table column";
    if (type >= 0) continue;  // not a variable-length array
    char name[FLEN_VALUE] = {};
    int s2 = 0;
    fits_read_key(file, TSTRING, ("TTYPE" + std::to_string(column)).c_str(), name, nullptr, &s2);
    const bool riceColumn = s2 == 0 && std::strcmp(name, "COMPRESSED_DATA") == 0;
    for (LONGLONG row = 1; row <= tableRows; ++row) {
      LONGLONG length = 0, offset = 0;
      fits_read_descriptll(file, column, row, &length, &offset, &status);
      if (status != 0) return "unreadable compressed tile";
      const LONGLONG bytes = elementBytes > 0 ? elementBytes : 1;
      if (length < 0 || offset < 0 || offset > heapBytes || length > (heapBytes - offset) / bytes)
        return "compressed tile beyond the file";
      // Tiles kept another way (gzip or whole) take other decoders of cfitsio's.
      if (!riceColumn && length > 0) return "tiles stored otherwise than with RICE_1";
    }
  }
  return riceTilesFault(file, width, height, tableRows);
}

}  // namespace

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
    const std::string fault =
        extensionFault(headerAt(fits.data(), fits.size(), static_cast<std::size_t>(next)),
                       fits.size() - static_cast<std::size_t>(next), stop);
    if (!fault.empty()) return refuse("FITS extension refused: " + fault);
    if (stop) return refuse("no image in the FITS file");
    int type = 0;
    fits_movrel_hdu(fits.file(), 1, &type, &fits.status());
    if (fits.status() == END_OF_FILE) return refuse("no image in the FITS file");
    if (fits.status() != 0) return refuse("unreadable FITS extension (" + fits.statusText() + ")");
    if (type != IMAGE_HDU) continue;
    fits_get_img_param(fits.file(), 3, &bitpix, &naxis, axes, &fits.status());
    if (fits.status() != 0) return refuse("unreadable FITS header (" + fits.statusText() + ")");
  }
  int compressed = fits_is_compressed_image(fits.file(), &fits.status());
  if (fits.status() != 0) compressed = 0;
  fits.status() = 0;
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
  // A compressed image's data are its table's rows and their heap.
  const std::int64_t bytes =
      compressed != 0 ? compressedBytes(fits.file()) : pixels * (std::abs(bitpix) / 8);
  if (fits.status() != 0 || dataStart < 0 || bytes < 0 ||
      static_cast<std::int64_t>(dataStart) + bytes > static_cast<std::int64_t>(size)) {
    return refuse("FITS file cut short: " + std::to_string(size) + " bytes for a header and " +
                  (compressed != 0 ? "a compressed image of " : "an image of ") +
                  std::to_string(bytes));
  }

  if (compressed != 0) {
    const std::string fault = compressedTableFault(fits.file(), width, height);
    if (!fault.empty()) return refuse("FITS compressed image unreadable: " + fault);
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
