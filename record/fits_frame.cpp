// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/fits_frame.h"

#include <fitsio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace astreval {

namespace {

// Loads one FITS image into a FrameBuffer through cfitsio, with whatever times its header gives.
// The open, the shape check and the pixel read share one status, and a failure there ends in an
// error. The header cards each use a status of their own, so a bad one only adds a note. Pixels
// land in a local array first, and the caller's frame is written only once nothing can fail any
// more.
constexpr int kColumns = FrameBuffer::kColumns;
constexpr int kRows = FrameBuffer::kRows;
constexpr std::uint8_t kTopLevel = 63;

// cfitsio takes char* for names it does not change.
char* text(const char* s) {
  return const_cast<char*>(s);
}

std::string statusText(int status) {
  char why[FLEN_STATUS] = {};
  fits_get_errstatus(status, why);
  return why;
}

// Whether the header has the card at all (a missing card is no fault of the file).
bool hasCard(fitsfile* file, const char* key) {
  // A status of its own: the error for a missing card would otherwise make the caller's later
  // cfitsio calls do nothing.
  int status = 0;
  char card[FLEN_CARD] = {};
  fits_read_card(file, text(key), card, &status);
  return status == 0;
}

// A status of 0 means cfitsio read the value but a check here turned it down, so there is no
// library text to add.
FitsFrameRead::CardNote unreadable(const char* key, int status, const char* wanted) {
  return {key, std::string("its ") + key + " card is not " + wanted +
                   (status != 0 ? " (" + statusText(status) + ")" : std::string()) +
                   "; it is read as if it had none"};
}

// UTC milliseconds since 1970 of a FITS date, 'YYYY-MM-DDThh:mm:ss[.s...]' or 'YYYY-MM-DD'.
std::optional<double> millisecondsOf(const char* date) {
  int status = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0.0;
  fits_str2time(text(date), &year, &month, &day, &hour, &minute, &second, &status);
  if (status != 0) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  const double days = static_cast<double>(sys_days{ymd}.time_since_epoch().count());
  // For example, 1970-01-02T00:00:01.5 is day 1: 24 hours, 1440 minutes, 86400000 ms, plus 1500
  // gives 86401500.
  return ((days * 24.0 + hour) * 60.0 + minute) * 60'000.0 + second * 1000.0;
}

}  // namespace

FitsFrameRead readFitsFrame(const std::string& path, FrameBuffer& frame) {
  FitsFrameRead read;
  int status = 0;
  fitsfile* file = nullptr;
  fits_open_diskfile(&file, text(path.c_str()), READONLY, &status);
  int bitpix = 0, naxis = 0;
  long axes[2] = {0, 0};
  // After a failed open this call and the pixel read return at once, since cfitsio does nothing
  // while status is set; the failure is reported at the common exit below.
  fits_get_img_param(file, 2, &bitpix, &naxis, axes, &status);
  if (status == 0 &&
      (bitpix != BYTE_IMG || naxis != 2 || axes[0] != kColumns || axes[1] != kRows)) {
    read.error = "not a 320 x 240 frame of bytes";
    fits_close_file(file, &status);
    return read;
  }
  if (status == 0) {
    if (hasCard(file, kTickCard)) {
      int s = 0;
      long long tick = 0;
      fits_read_key(file, TLONGLONG, kTickCard, &tick, nullptr, &s);
      if (s == 0) {
        // A wrapping 32-bit count, as the program's clock is.
        read.tickMs = static_cast<std::uint32_t>(static_cast<unsigned long long>(tick));
      } else {
        read.notes.push_back(unreadable(kTickCard, s, "a whole number of ms"));
      }
    }
    for (const char* key : {"EXPTIME", "EXPOSURE"}) {
      if (!hasCard(file, key)) continue;
      int s = 0;
      double exposure = 0.0;
      fits_read_key(file, TDOUBLE, key, &exposure, nullptr, &s);
      if (s == 0 && std::isfinite(exposure) && exposure >= 0.0) {
        read.exposureS = exposure;
      } else {
        read.notes.push_back(unreadable(key, s, "a time in seconds"));
      }
      break;  // EXPOSURE is only a stand-in for an EXPTIME that is not there
    }
    if (hasCard(file, "DATE-OBS")) {
      int s = 0;
      char date[FLEN_VALUE] = {};
      fits_read_key(file, TSTRING, "DATE-OBS", date, nullptr, &s);
      read.startMs = s == 0 ? millisecondsOf(date) : std::nullopt;
      if (!read.startMs) read.notes.push_back(unreadable("DATE-OBS", s, "a FITS date"));
    }
  }
  bool topDown = false;
  if (status == 0 && hasCard(file, "ROWORDER")) {
    int s = 0;
    char order[FLEN_VALUE] = {};
    fits_read_key(file, TSTRING, "ROWORDER", order, nullptr, &s);
    topDown = s == 0 && std::strcmp(order, "TOP-DOWN") == 0;
  }
  std::array<std::uint8_t, kColumns * kRows> pixels;
  int anyNull = 0;
  std::uint8_t nothing = 0;
  // Pixel numbers start at 1 in cfitsio. A null value of 0 switches off its check for undefined
  // pixels.
  fits_read_img(file, TBYTE, 1, static_cast<LONGLONG>(pixels.size()), &nothing, pixels.data(),
                &anyNull, &status);
  // Closing has its own status so that the result of the read is what decides; the pixels are
  // already in memory by then.
  int closeStatus = 0;
  if (file != nullptr) fits_close_file(file, &closeStatus);
  if (status != 0) {
    // Drops the times and notes gathered so far: a failed read returns nothing but its error.
    read = FitsFrameRead{};
    read.error = statusText(status);
    return read;
  }
  // A file from elsewhere may hold brighter bytes than a frame has levels.
  for (int y = 0; y < kRows; ++y) {
    // Bottom-up, frame row 0 comes from stored row 239 and row 239 from stored row 0.
    const int stored = topDown ? y : kRows - 1 - y;
    const std::uint8_t* from = &pixels[static_cast<std::size_t>(stored * kColumns)];
    std::uint8_t* to = frame.row(y);
    for (int x = 0; x < kColumns; ++x) to[x] = std::min(from[x], kTopLevel);
  }
  read.ok = true;
  return read;
}

}  // namespace astreval
