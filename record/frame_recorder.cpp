// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/frame_recorder.h"

#include <fcntl.h>
#include <fitsio.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/regular_file.h"
#include "record/fits_frame.h"

namespace astreval {

namespace {

// Records shown frames as numbered FITS files without making the guiding loop wait for the disk.
// The constructor takes the folder's lock, finds the last number used and starts a writer thread.
// frameShown puts a job in a bounded queue, and writeLoop takes jobs out in order and has each
// written to a .part file that gets its final name once complete. The queue, the numbering and the
// names are shared under mutex_. The first failure clears ok_, which ends recording for the life
// of the object.
constexpr int kColumns = FrameBuffer::kColumns;
constexpr int kRows = FrameBuffer::kRows;
// Magnitude 63 stands for a full 1000 ms, so magnitude 21 is about 333.3 ms.
constexpr double kMsPerMagnitude = 1000.0 / 63.0;
constexpr double kMmPerCm = 10.0;  // campar.dat keeps the focal length in centimetres

// The start of the exposure in UTC, as FITS dates are: 2026-12-23T20:04:56.125.
std::string dateObs(std::chrono::system_clock::time_point shown, double exposureMs) {
  using namespace std::chrono;
  // Goes back by the exposure in whole microseconds: a frame shown at 20:04:56.625 after 500 ms
  // started at 20:04:56.125.
  const auto start = shown - microseconds(std::llround(exposureMs * 1000.0));
  const auto ms = duration_cast<milliseconds>(start.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// cfitsio takes char* for names and texts it does not change.
char* text(const char* s) {
  return const_cast<char*>(s);
}

void card(fitsfile* f, const char* key, long value, const char* comment, int* status) {
  fits_write_key(f, TLONG, key, &value, text(comment), status);
}
void card(fitsfile* f, const char* key, double value, const char* comment, int* status) {
  // A negative count of decimals makes cfitsio use its general format, here with 6 significant
  // digits: 158.730158 is stored as 158.73.
  fits_write_key_dbl(f, text(key), value, -6, text(comment), status);
}
void flag(fitsfile* f, const char* key, bool value, const char* comment, int* status) {
  int v = value ? 1 : 0;
  fits_write_key(f, TLOGICAL, key, &v, text(comment), status);
}
void words(fitsfile* f, const char* key, const std::string& value, const char* comment,
           int* status) {
  // A FITS header holds printable ASCII only: anything else (an accent in a device's
  // name) would make cfitsio refuse the whole file, so it becomes '?'.
  std::string ascii = value;
  // Works byte by byte, so an accented letter that takes two bytes in UTF-8 becomes two question
  // marks.
  for (char& c : ascii) {
    if (c < ' ' || c > '~') c = '?';
  }
  fits_write_key_str(f, text(key), text(ascii.c_str()), text(comment), status);
}

// TELESCOP without a mount name: the serial line and protocol guided.
std::string serialMountOf(const GuideParams& params) {
  // The parameters dialog's names, in ASCII as a header must be.
  static constexpr const char* kProtocols[] = {"Norvel standard", "Dorvan's interface",
                                               "LX 200 liaison serie"};
  // The indexes count from 0: comIndex 1 with protocolIndex 2 gives "mount on COM2 (LX 200 liaison
  // serie)". An index outside the table is named "no protocol" instead of being looked up.
  const int index = params.protocolIndex;
  const char* protocol = index >= 0 && index < 3 ? kProtocols[index] : "no protocol";
  return "mount on COM" + std::to_string(params.comIndex + 1) + " (" + protocol + ")";
}

// With magnitude 0 the direction means nothing, so the card is left blank.
const char* raLetter(const AxisCorrection& a) {
  return a.magnitude == 0 ? "" : (a.direction ? "W" : "E");
}
const char* decLetter(const AxisCorrection& a) {
  return a.magnitude == 0 ? "" : (a.direction ? "N" : "S");
}

// The number n of a recorded frame's name, frame_<n>.fits with at least 7 digits; 0 when
// the name is not one.
std::uint64_t frameNumberOf(const std::string& name) {
  constexpr std::string_view kPrefix = "frame_", kSuffix = ".fits";
  // At least 18 characters are needed: 6 of prefix, 7 digits, 5 of suffix. So frame_0000042.fits
  // passes and frame_42.fits does not, nor does a leftover frame_0000042.fits.part.
  if (name.size() < kPrefix.size() + 7 + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return 0;
  const std::string digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Any 19-digit number fits in 64 bits, while one of 20 digits may not and would make stoull
  // throw.
  if (digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 0;
  return std::stoull(digits);
}

// Moves part to path unless something has that name already: a frame is never written
// over. RENAME_NOREPLACE where the file system has it, a check before the rename where
// it has not.
bool moveWithoutReplacing(const std::string& part, const std::string& path) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // These two errors mean the flag or the call is not supported here. Anything else, EEXIST
  // included, is a real refusal, and errno is left for the caller to report.
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // The same errno renameat2 gives for a taken name, so the caller need not know which way was
    // used.
    errno = EEXIST;
    return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace

// Each setup failure goes through fail(), so errors may be called before the constructor returns.
// The object is then still usable: frameShown does nothing and there is no thread to join.
FrameRecorder::FrameRecorder(std::string dir, std::string creator, ErrorReport errors)
    : dir_(std::move(dir)), creator_(std::move(creator)), errors_(std::move(errors)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    fail("cannot make the folder (" + ec.message() + ")");
    return;
  }
  // One program records into a folder at a time. The lock is the system's (flock), so it
  // goes with the program that held it, however that ends: no stale lock is left behind.
  const std::string lockPath = (std::filesystem::path(dir_) / kLockName).string();
  RegularFile lock = openRegularFile(lockPath, O_RDWR | O_CREAT);
  if (!lock) {
    fail("cannot take the lock " + lockPath + " (" + lock.reason + ")");
    return;
  }
  // LOCK_NB makes a taken lock an immediate failure instead of a wait for the other program to
  // end.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock.fd);
    fail("another program records there (lock " + lockPath + ")");
    return;
  }
  // The descriptor stays open for as long as the recorder lives, because closing it gives up the
  // lock.
  lockFd_ = lock.fd;
  // A recording already in the folder is continued after its last frame, never rewritten.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec))
    numbered_ = std::max(numbered_, frameNumberOf(entry.path().filename().string()));
  if (ec) {
    fail("cannot read the folder (" + ec.message() + ")");
    return;
  }
  // The highest number counts, not how many files there are: with frames 1, 2 and 40 the next one
  // is 41.
  firstNumber_ = numbered_ + 1;
  // Started last, when the folder, the lock and the numbering are settled, since the thread uses
  // the members at once.
  writer_ = std::thread([this] { writeLoop(); });
}

std::string FrameRecorder::pathOf(std::uint64_t n) const {
  char name[32];
  // Pads to 7 digits but does not cut longer numbers, which frameNumberOf accepts as well.
  std::snprintf(name, sizeof name, "frame_%07llu.fits", static_cast<unsigned long long>(n));
  return (std::filesystem::path(dir_) / name).string();
}

void FrameRecorder::setInstrument(std::string name) {
  // frameShown reads the name under the same mutex while it builds a job, so it cannot meet a
  // half-changed string.
  std::lock_guard lock(mutex_);
  instrument_ = std::move(name);
}

void FrameRecorder::setMountName(std::string name) {
  std::lock_guard lock(mutex_);
  mountName_ = std::move(name);
}

void FrameRecorder::fail(const std::string& why) {
  // The exchange lets just the first failure through, so a full disk gives one message, not one
  // per frame. After a failed write this runs on the writer thread, and errors must be fit to be
  // called from there.
  if (!ok_.exchange(false)) return;
  errors_("frames not recorded in " + dir_ + ": " + why + "; guiding goes on");
}

void FrameRecorder::frameShown(const ShownFrame& f) {
  if (!ok_) return;
  std::unique_lock lock(mutex_);
  // Checked before the number is taken, so a dropped frame leaves no gap in the file names.
  if (queue_.size() >= kQueueLimit) {
    ++dropped_;  // the disk is not keeping up: guiding does not wait for it
    return;
  }
  Job job{f.frame,
          std::chrono::system_clock::now(),
          f.tick,
          f.exposureMs,
          ++numbered_,
          f.windowLeft,
          f.windowTop,
          f.starX,
          f.starY,
          f.referenceX,
          f.referenceY,
          f.starPixels,
          f.threshold,
          f.maxLevel,
          f.darkSubtracted,
          f.tracking,
          f.starLost,
          f.correction ? std::optional<GuideCorrection>(*f.correction) : std::nullopt,
          f.darkFrame,
          f.params.focalLength * kMmPerCm,
          f.params.pixelSize,
          mountName_.empty() ? serialMountOf(f.params) : mountName_,
          instrument_};
  queue_.push_back(std::move(job));
  // Unlocked before the wake-up, so the writer does not wake only to wait for this mutex.
  lock.unlock();
  wake_.notify_one();
}

void FrameRecorder::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    // The wait also ends when stopping_ is set, but with jobs left the loop goes on, so a normal
    // shutdown still writes the backlog.
    if (queue_.empty()) return;  // stopping, and everything is written
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock that empties the queue; otherwise finish() could see an empty queue
    // and return while this frame is still being written.
    busy_ = true;
    lock.unlock();
    // Runs unlocked so that frameShown can queue frames during a slow write. Once ok_ is false the
    // remaining jobs are taken out unwritten, which lets finish() and the destructor come to an
    // end.
    const bool done = ok_ && write(job);
    lock.lock();
    busy_ = false;
    if (done) ++written_;
    drained_.notify_all();
  }
}

void FrameRecorder::finish() {
  std::unique_lock lock(mutex_);
  // Waits for the backlog without stopping the writer, so recording can go on afterwards. It
  // returns after a failure too, so written() tells how many files were really made.
  drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::uint64_t FrameRecorder::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

FrameRecorder::~FrameRecorder() {
  {
    // Set under the mutex so that the change cannot fall between the writer's check and its sleep,
    // where the wake-up would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  // Read without the mutex: the writer has ended, and frameShown, which counts the drops, must not
  // be running while the recorder is destroyed.
  if (dropped_ > 0) {
    errors_(std::to_string(dropped_) + " frames were not recorded in " + dir_ +
            ": the disk did not keep up");
  }
  // Comes after the join, so no other program can take the folder while frames are still being
  // written.
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool FrameRecorder::write(const Job& job) {
  const Job& f = job;
  const std::uint64_t n = job.number;
  const std::string path = pathOf(n);
  const std::string part = path + ".part";

  // Bottom row first (see fits_frame.h).
  std::array<std::uint8_t, kColumns * kRows> pixels;
  // Frame row 0 goes to offset 239 * 320 = 76480, the last row of the array.
  for (int y = 0; y < kRows; ++y)
    std::memcpy(&pixels[static_cast<std::size_t>((kRows - 1 - y) * kColumns)], f.frame.row(y),
                kColumns);

  // One status runs through all the calls: after the first error the later ones do nothing, so a
  // single check at the end is enough and reports the original cause.
  int status = 0;
  fitsfile* file = nullptr;
  // cfitsio will not create a file that exists, and a run cut short may have left this one.
  std::remove(part.c_str());
  // The diskfile variant takes the path literally; the plain one would read brackets in a folder
  // name as its own file name syntax.
  fits_create_diskfile(&file, text(part.c_str()), &status);
  long axes[2] = {kColumns, kRows};
  fits_create_img(file, BYTE_IMG, 2, axes, &status);
  words(file, "DATE-OBS", dateObs(f.shownAt, f.exposureMs), "UTC start of the exposure", &status);
  card(file, "EXPTIME", f.exposureMs / 1000.0, "[s] exposure time", &status);
  // The cards other programs read: what was used, and how the frame was taken.
  fits_write_date(file, &status);  // DATE: when the file was written, UTC
  words(file, "CREATOR", creator_, "program that recorded the frame", &status);
  if (!f.instrument.empty()) words(file, "INSTRUME", f.instrument, "camera", &status);
  words(file, "TELESCOP", f.telescope, "mount guided", &status);
  words(file, "IMAGETYP", f.darkFrame ? "Dark Frame" : "Light Frame",
        f.darkFrame ? "taken as the dark frame" : "sky frame", &status);
  // XPIXSZ is a frame pixel, as the parameters give it: the frame is its own binning.
  card(file, "XBINNING", 1L, "frame pixels per XPIXSZ, binning included there", &status);
  card(file, "YBINNING", 1L, "frame pixels per YPIXSZ, binning included there", &status);
  card(file, "XPIXSZ", f.pixelSizeUm, "[um] frame pixel width (parameters)", &status);
  card(file, "YPIXSZ", f.pixelSizeUm, "[um] frame pixel height (parameters)", &status);
  card(file, "FOCALLEN", f.focalLengthMm, "[mm] focal length (parameters)", &status);
  words(file, "ROWORDER", "BOTTOM-UP", "first row stored is the frame's bottom row", &status);
  card(file, "DATAMIN", 0L, "darkest level", &status);
  card(file, "DATAMAX", 63L, "brightest level", &status);
  card(file, "FRAMENO", static_cast<long>(n), "frame number in the recording, from 1", &status);
  card(file, kTickCard, static_cast<long>(f.tick), "[ms] program clock when the frame was shown",
       &status);
  card(file, "WINLEFT", static_cast<long>(f.windowLeft), "[px] tracking window first column",
       &status);
  card(file, "WINTOP", static_cast<long>(f.windowTop), "[px] tracking window first row", &status);
  // The star is measured inside the window: left edge 100 and starX 8 give column 108.
  card(file, "STARX", static_cast<long>(f.windowLeft + f.starX), "[px] star column in the frame",
       &status);
  card(file, "STARY", static_cast<long>(f.windowTop + f.starY), "[px] star row in the frame",
       &status);
  card(file, "THRESH", static_cast<long>(f.threshold), "star threshold level", &status);
  card(file, "STARPIX", static_cast<long>(f.starPixels), "window pixels at or above THRESH",
       &status);
  card(file, "MAXLEVEL", static_cast<long>(f.maxLevel), "brightest window pixel", &status);
  flag(file, "DARKSUB", f.darkSubtracted, "dark frame subtracted before storing", &status);
  flag(file, "TRACKING", f.tracking, "guiding the mount", &status);
  // These cards are there only for a frame that was guided on, so a reader must expect them to be
  // missing.
  if (f.tracking && f.correction) {
    const GuideCorrection& c = *f.correction;
    flag(file, "STARLOST", f.starLost, "star set aside, position held at the reference", &status);
    card(file, "REFX", static_cast<long>(f.referenceX), "[px] reference star column", &status);
    card(file, "REFY", static_cast<long>(f.referenceY), "[px] reference star row", &status);
    card(file, "DX", static_cast<long>(c.ra.offset), "[px] offset REFX - STARX", &status);
    card(file, "DY", static_cast<long>(c.dec.offset), "[px] offset REFY - STARY", &status);
    for (int i = 0; i < 4; ++i) {
      const std::string key = "CORR" + std::to_string(i + 1);
      card(file, key.c_str(), static_cast<long>(c.bytes[static_cast<std::size_t>(i)]),
           "correction byte sent to the mount", &status);
    }
    card(file, "RAPULSE", c.ra.magnitude * kMsPerMagnitude, "[ms] RA correction length", &status);
    words(file, "RADIR", raLetter(c.ra), "RA correction direction", &status);
    card(file, "DECPULSE", c.dec.magnitude * kMsPerMagnitude, "[ms] Dec correction length",
         &status);
    words(file, "DECDIR", decLetter(c.dec), "Dec correction direction", &status);
  }
  fits_write_img(file, TBYTE, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
  int closeStatus = 0;
  if (file != nullptr) fits_close_file(file, &closeStatus);
  // Closing flushes what cfitsio still holds, so a full disk may show up only here. An earlier
  // error is kept in preference.
  if (status == 0) status = closeStatus;
  if (status != 0) {
    char why[FLEN_STATUS];
    fits_get_errstatus(status, why);
    std::remove(part.c_str());
    fail(why);
    return false;
  }
  if (!moveWithoutReplacing(part, path)) {
    // Saved first, because the remove below may change errno.
    const int error = errno;
    std::remove(part.c_str());
    fail(
        path + ": " +
        (error == EEXIST ? std::string("exists already, not written over") : std::strerror(error)));
    return false;
  }
  return true;
}

}  // namespace astreval
