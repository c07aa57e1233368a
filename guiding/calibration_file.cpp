// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/calibration_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <set>
#include <sstream>

namespace astreval {

namespace {

// First word of a calibration file: calibrationText writes it and parseCalibration demands it, so
// both follow a change here.
constexpr const char* kMagic = "astreval-calibration";
// Compared for equality when read, so raising it makes every file written with another number
// unreadable.
constexpr int kVersion = 1;
// A file larger than this is not one of ours.
constexpr std::streamoff kMaxFileBytes = 4096;

bool finite(double v) {
  return std::isfinite(v);
}

}  // namespace

// Each key written here needs its branch in parseCalibration, which refuses unknown keys. The
// declination and pier-side lines appear only when the calibration holds those values.
std::string calibrationText(const Calibration& c) {
  std::ostringstream out;
  out.imbue(std::locale::classic());  // a decimal point whatever the user's locale
  // Nine significant digits: 12.3456789012 is kept as 12.3456789, so a calibration read back may
  // not compare equal to the one written.
  out.precision(9);
  out << kMagic << ' ' << kVersion << '\n';
  out << "made " << c.madeAt << '\n';
  out << "west " << c.westX << ' ' << c.westY << '\n';
  out << "north " << c.northX << ' ' << c.northY << '\n';
  out << "backlash " << c.backlashMs << ' ' << c.backlashSteps << '\n';
  if (c.declination) out << "declination " << *c.declination << '\n';
  if (c.pierSide) out << "pier-side " << (*c.pierSide == 0 ? "east" : "west") << '\n';
  return out.str();
}

// Strict: the first bad line ends the parse, and a half-filled calibration never leaves it. why
// may be null and is written only on failure.
std::optional<Calibration> parseCalibration(const std::string& text, std::string* why) {
  const auto fail = [&](const std::string& reason) -> std::optional<Calibration> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  Calibration c;
  // Serves twice: a key met again is refused in the loop, and the needed keys are looked up here
  // after it.
  std::set<std::string> seen;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Skipped after being counted, so the line numbers in the messages match the file.
    if (line.empty()) continue;
    std::istringstream fields(line);
    fields.imbue(std::locale::classic());
    std::string key;
    fields >> key;
    const std::string at = "line " + std::to_string(number);
    if (number == 1 && key != kMagic) return fail(at + " is not \"" + kMagic + " 1\"");
    if (!seen.insert(key).second) return fail(at + ": \"" + key + "\" a second time");
    bool ok = true;
    if (key == kMagic) {
      int version = 0;
      ok = static_cast<bool>(fields >> version) && version == kVersion;
    } else if (key == "made") {
      ok = static_cast<bool>(fields >> c.madeAt);
    } else if (key == "west") {
      ok = static_cast<bool>(fields >> c.westX >> c.westY) && finite(c.westX) && finite(c.westY);
    } else if (key == "north") {
      ok =
          static_cast<bool>(fields >> c.northX >> c.northY) && finite(c.northX) && finite(c.northY);
    } else if (key == "backlash") {
      ok = static_cast<bool>(fields >> c.backlashMs >> c.backlashSteps) && finite(c.backlashMs) &&
           c.backlashMs >= 0.0 && c.backlashSteps >= 0;
    } else if (key == "declination") {
      double d = 0.0;
      ok = static_cast<bool>(fields >> d) && finite(d) && std::abs(d) <= 90.0;
      // Set even when the value was refused; that does no harm, since the check after the branches
      // then discards the whole calibration.
      c.declination = d;
    } else if (key == "pier-side") {
      std::string side;
      ok = static_cast<bool>(fields >> side) && (side == "east" || side == "west");
      c.pierSide = side == "east" ? 0 : 1;
    } else {
      return fail(at + ": unknown \"" + key + "\"");
    }
    std::string rest;
    // A word left over is refused too: "west 1.5 2.0 3" fails although both its numbers were read.
    if (!ok || (fields >> rest)) return fail(at + " (\"" + key + "\") is unreadable");
  }
  for (const char* needed : {kMagic, "made", "west", "north", "backlash"})
    if (seen.count(needed) == 0) return fail(std::string("no \"") + needed + "\" line");
  // Written as !(x > 0.0) so that NaN fails as well. secondsFor is called only for its verdict on
  // the axes: west (2, 0) and north (4, 0) both have a speed, but their determinant is 0, so they
  // are refused.
  if (!(c.raRate() > 0.0) || !(c.decRate() > 0.0) || !c.secondsFor(1.0, 1.0))
    return fail("its axes cannot guide (no speed, or parallel)");
  return c;
}

std::optional<Calibration> readCalibrationFile(const std::string& path, const ErrorReport& report) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    report("not calibrated: no calibration kept in " + path +
           " (\"Calibrer\" in the camera view's right-button menu makes one)");
    return std::nullopt;
  }
  std::string text;
  char chunk[1024];
  // The last, short read fails yet still delivers bytes, hence the gcount test: 1500 bytes come as
  // 1024, then 476, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Checked per chunk, so an oversized file costs at most 5120 bytes of memory.
    if (static_cast<std::streamoff>(text.size()) > kMaxFileBytes) break;
  }
  std::string why;
  std::optional<Calibration> c;
  if (static_cast<std::streamoff>(text.size()) > kMaxFileBytes) {
    why = "it is too large";
  } else {
    c = parseCalibration(text, &why);
  }
  if (!c)
    report("not calibrated: the calibration in " + path + " is damaged (" + why +
           "); calibrate again");
  return c;
}

// The text goes to a file beside the real one and takes its place by the rename, so a failed write
// leaves the calibration kept before untouched.
bool writeCalibrationFile(const std::string& path, const Calibration& calibration,
                          const ErrorReport& report) {
  const std::string temporary = path + ".new";
  const std::string text = calibrationText(calibration);
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  bool ok = f != nullptr;
  // errno is copied at each failure, because the later fclose and remove may overwrite it.
  int error = ok ? 0 : errno;
  if (ok && std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    ok = false;
    error = errno;
  }
  // Closes the file even after a failed write, but keeps that first error. Buffered bytes may
  // reach the disk only here, so a full disk can show up at this point.
  if (f != nullptr && std::fclose(f) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    std::remove(temporary.c_str());
    report("the calibration could not be kept in " + path + ": " + std::strerror(error) +
           "; it is used until the program ends");
  }
  return ok;
}

bool removeCalibrationFile(const std::string& path, const ErrorReport& report) {
  // A file that was not there counts as removed: nothing will be read at the next start either
  // way.
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return true;
  report("the calibration file " + path + " could not be removed: " + std::strerror(errno) +
         "; it will be read at the next start");
  return false;
}

}  // namespace astreval
