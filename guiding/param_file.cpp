// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/param_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guiding/float48.h"
#include "platform/regular_file.h"

namespace astreval {

namespace {

static_assert(kParamFileSize == 38);
using Record = std::array<std::uint8_t, kParamFileSize>;

// The camera's exposure codes run from 96; 328 is the largest whose exposure timer period
// still fits in 16 bits. A code from the file outside that range is brought back into it.
constexpr std::uint16_t kExposureCodeMin = 96;
constexpr std::uint16_t kExposureCodeMax = 328;

// The record as stored: type id, then the fields in declaration order, then the flags.
// All integers little-endian.
class RecordWriter {
 public:
  void u16(std::uint16_t v) {
    bytes_[at_++] = static_cast<std::uint8_t>(v & 0xFF);
    bytes_[at_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u8(std::uint8_t v) { bytes_[at_++] = v; }
  void real(double v) {
    for (std::uint8_t b : encodeFloat48(v)) bytes_[at_++] = b;
  }
  const Record& bytes() const { return bytes_; }

 private:
  Record bytes_{};
  std::size_t at_ = 0;
};

class RecordReader {
 public:
  explicit RecordReader(const Record& bytes) : bytes_(bytes) {}
  std::uint16_t u16() {
    const auto lo = bytes_[at_++];
    const auto hi = bytes_[at_++];
    return static_cast<std::uint16_t>(lo | (hi << 8));
  }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::uint8_t u8() { return bytes_[at_++]; }
  double real() {
    const double v = decodeFloat48(std::span<const std::uint8_t, 6>(&bytes_[at_], 6));
    at_ += 6;
    return v;
  }

 private:
  const Record& bytes_;
  std::size_t at_ = 0;
};

Record encodeRecord(const GuideParams& p, std::uint8_t invertDec, std::uint8_t invertRa) {
  RecordWriter w;
  w.u16(kGuideParamsTypeId);
  w.real(p.focalLength);
  w.real(p.pixelSize);
  w.real(p.raDriftSpeed);
  w.real(p.decDriftSpeed);
  w.i16(p.comIndex);
  w.u16(p.exposureCode);
  w.u16(p.contrast);
  w.u16(p.whiteBalance);
  w.i16(p.protocolIndex);
  w.u8(invertDec);
  w.u8(invertRa);
  return w.bytes();
}

// Reads the whole record or nothing: false on a short read, an error or a foreign type.
bool readRecord(const std::string& fileName, Record& out) {
  // Non-blocking so that a FIFO of that name cannot hang the start-up.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::size_t got = 0;
  while (ok && got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;  // end of file before a whole record, or a read error
    }
  }
  ::close(fd);
  return ok && got == out.size();
}

}  // namespace

std::string instanceLockPath(const std::string& paramFile) {
  const std::string::size_type slash = paramFile.rfind('/');
  if (slash == std::string::npos) return kInstanceLockName;  // the working directory
  return paramFile.substr(0, slash + 1) + kInstanceLockName;
}

ParamSource loadParams(GuideParams& params, std::uint8_t& invertDec, std::uint8_t& invertRa,
                       const std::string& fileName) {
  Record bytes{};
  if (readRecord(fileName, bytes)) {
    RecordReader r(bytes);
    if (r.u16() == kGuideParamsTypeId) {
      GuideParams p = params;
      p.focalLength = r.real();
      p.pixelSize = r.real();
      p.raDriftSpeed = r.real();
      p.decDriftSpeed = r.real();
      p.comIndex = r.i16();
      p.exposureCode = std::clamp(r.u16(), kExposureCodeMin, kExposureCodeMax);
      p.contrast = r.u16();
      p.whiteBalance = r.u16();
      p.protocolIndex = r.i16();
      const std::uint8_t dec = r.u8();
      const std::uint8_t ra = r.u8();
      params = p;
      invertDec = dec;  // kept as stored: any non-zero byte means true
      invertRa = ra;
      return ParamSource::File;
    }
  }
  // Missing, unreadable, short or foreign: the defaults, and the file is rewritten whole
  // at the end of the run. The protocol and the flags keep the values they had.
  params.setDefaults();
  return ParamSource::Defaults;
}

namespace {

// write() until everything went, retrying interrupted calls.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, data + put, size - put);
    if (n > 0) {
      put += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

std::string reasonOf(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// What lies beyond the record in the file being replaced, so that a longer file keeps its
// tail. Only a regular file is read, and never through a link: a campar.dat that is a link
// is replaced by a file of our own, and what the link pointed at is not copied into it.
bool readTail(const std::string& fileName, std::vector<std::uint8_t>& tail, std::string& reason) {
  const RegularFile file = openRegularFile(fileName, O_RDONLY);
  if (!file) return true;  // missing, a link, a FIFO or a device: nothing to keep
  const int fd = file.fd;
  std::uint8_t buffer[4096];
  std::size_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = reasonOf(fileName, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++seen) {
      if (seen >= static_cast<std::size_t>(kParamFileSize)) tail.push_back(buffer[i]);
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

bool saveParams(const GuideParams& params, std::uint8_t invertDec, std::uint8_t invertRa,
                const std::string& fileName, std::string* reason) {
  std::string why;
  const bool ok = [&] {
    // Only a regular file or a link is ever replaced; a directory, a device or a FIFO of
    // that name is left alone and the save fails.
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      why = fileName + ": not a regular file";
      return false;
    }
    std::vector<std::uint8_t> tail;
    if (!readTail(fileName, tail, why)) return false;

    // The new file is written beside the old one and renamed over its name once it is on
    // the disk, so a crash or a full disk leaves either the old record or the new one,
    // never a mix or an empty file. rename() replaces the name itself, a link included,
    // and never writes through it.
    const std::string folder = fileName.find('/') == std::string::npos
                                   ? std::string(".")
                                   : fileName.substr(0, fileName.rfind('/') + 1);
    std::string temporary = fileName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
      why = reasonOf(folder, errno);
      return false;
    }
    // mkostemp makes the file 0600; a saved campar.dat has the usual rights for a new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    const Record bytes = encodeRecord(params, invertDec, invertRa);
    bool written = writeAll(fd, bytes.data(), bytes.size()) &&
                   writeAll(fd, tail.data(), tail.size()) && ::fsync(fd) == 0;
    if (!written) why = reasonOf(fileName, errno);
    if (::close(fd) != 0 && written) {
      why = reasonOf(fileName, errno);
      written = false;
    }
    if (written && ::rename(temporary.c_str(), fileName.c_str()) != 0) {
      why = reasonOf(fileName, errno);
      written = false;
    }
    if (!written) {
      ::unlink(temporary.c_str());
      return false;
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return true;
  }();
  if (reason != nullptr) *reason = ok ? std::string() : why;
  return ok;
}

}  // namespace astreval
