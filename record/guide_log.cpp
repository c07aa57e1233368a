// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/guide_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/base_dirs.h"
#include "platform/queued_writer.h"
#include "platform/regular_file.h"

namespace astreval {

namespace {

// Turns guiding events into a text log: a header per tracking run, a comma-separated row per
// guided frame, and the run's RMS at its end. trackingStarted opens a block and resets its
// counters, frameShown adds a row and feeds the sums of squares, and trackingStopped closes the
// block and reports them. Calibration events write a section of their own. Each line goes through
// writeLine into a queued writer that open() creates; without that writer lines are dropped
// silently, yet the run's sums and RMS are still worked out. Whichever of a tracking run or a
// calibration comes first opens a file that was put off.
constexpr int kWindowSize = 100;                   // the tracking window, pixels on a side
constexpr double kMsPerMagnitude = 1000.0 / 63.0;  // a magnitude counts 63rds of a second
// These two limits decide nothing here: a frame arrives with starLost already set, and they pick
// the wording and code of its DROP row. They have to agree with the rule that sets the flag.
constexpr int kFewestStarPixels = 5;  // the lost-star rule's limits, for the description
constexpr int kMostStarPixels = 200;
constexpr int kMostNameSuffixes = 100;  // _2 .. _100 after a default name in use

// Eighteen columns. The row formats in frameShown hold their places with bare commas, so a column
// added or moved here means recounting the commas in each of them. DROP rows carry one field more,
// the quoted description after ErrorCode.
const char* const kColumns =
    "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance,RAGuideDistance,DECGuideDistance,"
    "RADuration,RADirection,DECDuration,DECDirection,XStep,YStep,StarMass,SNR,ErrorCode";

// The attribute lets the compiler check the arguments against the format. It sits on a declaration
// of its own because GCC does not accept it in this place on a definition.
std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text would have had, which can exceed the buffer. The
  // cap keeps the copy inside it: a text of 600 characters comes back as its first 511.
  return std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

std::string localTime(std::time_t t, const char* fmt) {
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, fmt, &parts);
  return std::string(text, n);
}

std::string nowText() {
  return localTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

// The sum of the levels above the threshold over the tracking window's star pixels, from
// the window's histogram.
long starMass(const ShownFrame& f) {
  // Starts at the threshold itself, whose pixels weigh 0. With a threshold of 100, three pixels at
  // level 102 and one at 110 give 3 x 2 + 10 = 16.
  long mass = 0;
  for (int level = f.threshold; level < static_cast<int>(f.histogram.size()); ++level)
    mass += static_cast<long>(level - f.threshold) * f.histogram[static_cast<std::size_t>(level)];
  return mass;
}

const char* protocolName(std::int16_t index) {
  switch (index) {
    case 0:
      return "Norvel standard";
    case 1:
      return "Dorvan's interface";
    case 2:
      return "LX 200 liaison série";
    default:
      return "no protocol";
  }
}

double resolutionOfParams(const GuideParams& p) {
  return resolutionOf(p.pixelSize, p.focalLength);
}

// The axis's offset as its correction sees it: reversed when the axis is.
int onAxis(std::int16_t offset, bool reversed) {
  // The negation is done in int, so even the lowest 16-bit offset, -32768, has a positive
  // counterpart.
  return reversed ? -offset : offset;
}

// What the correction moves, in pixels: magnitude / 63 s at speed arcsec/s, over the scale.
double guideDistance(const AxisCorrection& axis, int raw, double speed, double scale) {
  // Written as a negated comparison so that a NaN scale is caught along with zero and negative
  // ones; the row then shows 0 instead of inf or nan.
  if (!(scale > 0.0) || !std::isfinite(speed)) return 0.0;
  // A magnitude of 63 is one second: at 15 arcsec/s and 3 arcsec per pixel that moves 5 px. The
  // raw offset lends its sign and nothing else, and a raw offset of 0 counts as positive.
  const double px = axis.magnitude / 63.0 * speed / scale;
  return raw < 0 ? -px : px;
}

// "dir/astreval_GuideLog_2026-12-23_203456.txt" with suffix n: "..._203456_2.txt".
std::string withSuffix(const std::string& path, int n) {
  const std::string::size_type dot = path.rfind('.');
  const std::string::size_type slash = path.rfind('/');
  // A dot counts as the start of an extension when it comes after the last slash. "/logs.d/run"
  // therefore becomes "/logs.d/run_2", not a file in another folder.
  const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string suffix = "_" + std::to_string(n);
  return hasDot ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

// The folders down to the file's, made as the XDG rules want a state folder: 0700.
void makeFoldersFor(const std::string& path) {
  // The search starts at 1 to skip the leading slash of an absolute path. "/a/b/c.txt" makes "/a"
  // and then "/a/b". A mkdir that fails is not reported here; it shows when the file itself cannot
  // be opened.
  for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);  // one that exists already stays as it is
  }
}

}  // namespace

GuideLog::GuideLog(const std::string& path, const std::string& program, const std::string& version,
                   ErrorReport errors)
    : GuideLog(GuideLogPlace{path, false, false}, program, version, std::move(errors)) {}

GuideLog::GuideLog(const GuideLogPlace& place, const std::string& program,
                   const std::string& version, ErrorReport errors)
    : place_(place),
      path_(place.path),
      program_(program),
      version_(version),
      errors_(std::move(errors)) {
  // Runs last, when errors_ is already in place to take a complaint. With atFirstRun set,
  // trackingStarted or calibrationEvent calls open() later.
  if (!place_.atFirstRun) open();
}

// Defaulted here and not in the header, because unique_ptr needs the complete QueuedWriter to
// delete it and the header only declares that class.
GuideLog::~GuideLog() = default;

bool GuideLog::open() {
  // Set before anything can fail, so a failed opening is not tried again at each run, and active()
  // turns false after it.
  opened_ = true;
  if (place_.atFirstRun) makeFoldersFor(path_);
  RegularFile file;
  if (place_.defaultName) {
    // O_EXCL: a name in use, by a log of another program or anything else, is left alone.
    for (int n = 1; n <= kMostNameSuffixes; ++n) {
      const std::string name = n == 1 ? place_.path : withSuffix(place_.path, n);
      file = openRegularFile(name, O_WRONLY | O_CREAT | O_EXCL);
      // Kept for each name tried, so that path() and the messages name the file really used, or
      // the one that failed.
      path_ = name;
      // Only a taken name is worth another try; a missing folder or a refused permission would
      // fail under each suffix alike. With all hundred names taken, the last EEXIST is reported
      // below.
      if (file || file.error != EEXIST) break;
    }
  } else {
    // No O_TRUNC here: opening would then wipe a log that another program is still writing, before
    // the lock below could tell.
    file = openRegularFile(path_, O_WRONLY | O_CREAT);
  }
  if (!file) {
    errors_(printed("no guide log: cannot write %s (%s); guiding goes on", path_.c_str(),
                    file.reason.c_str()));
    return false;
  }
  // Emptied only once it is ours: a second program given the same log leaves the first
  // one's rows as they are.
  if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(file.fd);
    errors_(printed("no guide log: %s is written by another program (%s); guiding goes on",
                    path_.c_str(), error == EWOULDBLOCK ? "locked" : std::strerror(error)));
    return false;
  }
  if (::ftruncate(file.fd, 0) != 0) {
    errors_(printed("no guide log: cannot empty %s (%s); guiding goes on", path_.c_str(),
                    std::strerror(errno)));
    ::close(file.fd);
    return false;
  }
  // A full disk, a pulled drive: said once, from the writer's thread, and guiding goes on.
  writer_ = std::make_unique<QueuedWriter>(file.fd, [this](int error) {
    // Runs on the writer's thread and uses path_ and errors_. Both are declared before writer_ and
    // so outlive it in destruction, and path_ no longer changes once the writer exists.
    errors_(printed("the guide log %s stopped: %s; guiding goes on", path_.c_str(),
                    std::strerror(error)));
  });
  std::string name = program_;
  // The cast matters: toupper is undefined for a negative char, which a non-ASCII first letter can
  // be.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  writeLine(printed("%s version %s, Log version 2.5. Log enabled at %s", name.c_str(),
                    version_.c_str(), nowText().c_str()));
  writeLine("");
  return true;
}

std::string GuideLog::defaultFileName(const std::string& program, std::time_t start) {
  return program + "_GuideLog_" + localTime(start, "%Y-%m-%d_%H%M%S") + ".txt";
}

std::string GuideLog::userLogFolder() {
  return xdgBaseDir(XdgBase::State).toStdString() + "/astreval";
}

void GuideLog::flush() {
  if (writer_) writer_->flush();
}

void GuideLog::writeLine(const std::string& line) {
  if (!writer_) return;
  // The order of the tests carries the meaning: put is tried for each line, a refusal by a failed
  // writer stays silent because the callback from open() reports that, and the remaining case, a
  // full queue, is told once in the life of the log.
  if (writer_->put(line + "\n") || writer_->failed() || dropSaid_) return;
  dropSaid_ = true;
  errors_(
      printed("the guide log %s falls behind (the disk does not take its rows): rows are "
              "left out; guiding goes on",
              path_.c_str()));
}

void GuideLog::infoLine(const std::string& text) {
  writeLine("INFO: " + text);
}

std::string GuideLog::mountText(const GuideParams& params) const {
  if (!mountName_.empty()) return mountName_;
  // comIndex counts from 0, so index 0 is printed as COM1.
  return printed("Serial line COM%d (%s)", params.comIndex + 1, protocolName(params.protocolIndex));
}

void GuideLog::trackingStarted(const ShownFrame& last) {
  if (!opened_) open();
  // A run that starts inside another ends that one first, so its block gets its closing line and
  // its RMS before the counters are cleared.
  if (inBlock_) trackingStopped(last.tick);
  inBlock_ = true;
  blockStartTick_ = last.tick;
  frameNumber_ = 0;
  sumRa2_ = sumDec2_ = 0.0;
  counted_ = 0;
  starWasLost_ = false;
  settings_ = Settings{last.params, last.exposureMs, last.invertRa, last.invertDec};
  // Kept for the RMS at the end of the run, which is converted with this scale even if the
  // parameters change in between.
  blockScale_ = resolutionOfParams(last.params);
  const GuideParams& p = last.params;

  writeLine("Guiding Begins at " + nowText());
  writeLine(printed("Pixel scale = %.3f arc-sec/px, Binning = 1, Focal length = %.0f mm",
                    blockScale_, p.focalLength * 10.0));  // centimetres in the parameters
  writeLine(printed("Exposure = %.0f ms", last.exposureMs));
  // Both states are noted at the start, so frameShown writes an INFO line only when one differs
  // from what the header said. A callback that is not set counts as sending.
  pulsesHeld_ = mountReady_ && !mountReady_();
  outputHeld_ = guiderSending_ && !guiderSending_();
  writeLine(printed("Mount = %s, %s, RA reversed = %s, Dec reversed = %s", mountText(p).c_str(),
                    pulsesHeld_   ? "not connected, guiding disabled"
                    : outputHeld_ ? "connected, guiding disabled"
                                  : "connected, guiding enabled",
                    last.invertRa ? "yes" : "no", last.invertDec ? "yes" : "no"));
  writeLine(printed("RA Guide Speed = %.1f a-s/s, Dec Guide Speed = %.1f a-s/s", p.raDriftSpeed,
                    p.decDriftSpeed));
  // The tracking window is the search region: the star is looked for nowhere else.
  writeLine(printed("Search region = %d px, Star threshold = %d", kWindowSize / 2, last.threshold));
  // The star is measured within the tracking window and the reference in the frame, so the
  // window's origin is added to the star: 48 in a window starting at 200 is 248.
  writeLine(printed("Lock position = %d, %d, Star position = %d, %d, HFD = N/A", last.referenceX,
                    last.referenceY, last.windowLeft + last.starX, last.windowTop + last.starY));
  writeLine(kColumns);
  if (pulsesHeld_) infoLine("Mount not connected: no guide pulses are sent");
  if (outputHeld_) infoLine("Guide output disabled: no guide pulses are sent");
}

void GuideLog::frameShown(const ShownFrame& f) {
  if (!inBlock_ || !f.tracking || f.correction == nullptr) return;
  const Settings now{f.params, f.exposureMs, f.invertRa, f.invertDec};
  // Compared with the settings last reported, so a change is announced once, ahead of the first
  // row it applies to.
  if (!(now == settings_)) {
    settings_ = now;
    infoLine(
        printed("Guiding parameter change, Pixel scale = %.3f arc-sec/px, Focal length = %.0f "
                "mm, Exposure = %.0f ms, RA Guide Speed = %.1f a-s/s, Dec Guide Speed = %.1f "
                "a-s/s, RA reversed = %s, Dec reversed = %s",
                resolutionOfParams(f.params), f.params.focalLength * 10.0, f.exposureMs,
                f.params.raDriftSpeed, f.params.decDriftSpeed, f.invertRa ? "yes" : "no",
                f.invertDec ? "yes" : "no"));
  }

  // Lost frames take a number too, so the rows of a block count on without gaps.
  ++frameNumber_;
  // The unsigned difference survives a wrap of the millisecond tick: from 4294967290 to 10 is 16,
  // printed as 0.016. The signed cast turns a tick slightly before the start into a small negative
  // time.
  const double seconds = static_cast<std::int32_t>(f.tick - blockStartTick_) / 1000.0;
  const long mass = starMass(f);
  if (f.starLost && f.fine != nullptr) {
    if (!starWasLost_) infoLine("Star lost");
    starWasLost_ = true;
    const FineMeasurement& m = f.fine->measurement;
    writeLine(printed("%d,%.3f,\"DROP\",,,,,,,,,,,,,%.0f,%.1f,%d,\"%s\"", frameNumber_, seconds,
                      m.mass, m.snr, fineLossCode(f.fine->loss), fineLossText(f.fine->loss)));
    // Leaves before the sums, so the frame stays out of the RMS, and before the mount and guider
    // checks, so a change during the loss is announced with the next guided frame.
    return;
  }
  if (f.starLost) {
    if (!starWasLost_) infoLine("Star lost");
    starWasLost_ = true;
    // Tells apart just two cases: 3 star pixels give the code for too few, and any count of 5 or
    // more is described as too many.
    const bool few = f.starPixels < kFewestStarPixels;
    const std::string why =
        few ? printed("Star lost - %d star pixels, fewer than %d", f.starPixels, kFewestStarPixels)
            : printed("Star lost - %d star pixels, more than %d", f.starPixels, kMostStarPixels);
    writeLine(printed("%d,%.3f,\"DROP\",,,,,,,,,,,,,%ld,,%d,\"%s\"", frameNumber_, seconds, mass,
                      few ? kTooFewStarPixelsCode : kTooManyStarPixelsCode, why.c_str()));
    return;
  }
  if (starWasLost_) infoLine("Star found");
  starWasLost_ = false;

  // What the mount really got: nothing while it is not connected.
  const bool mountHeld = mountReady_ && !mountReady_();
  if (mountHeld != pulsesHeld_) {
    infoLine(mountHeld ? "Mount not connected: no guide pulses are sent"
                       : "Mount connected: guide pulses are sent");
  }
  pulsesHeld_ = mountHeld;
  // The guider's switch: paused, or the guide output disabled.
  const bool outputHeld = guiderSending_ && !guiderSending_();
  if (outputHeld != outputHeld_) {
    infoLine(outputHeld ? "Guide output disabled: no guide pulses are sent"
                        : "Guide output enabled: guide pulses are sent");
  }
  outputHeld_ = outputHeld;
  // Either cause blanks the pulse columns, but the offsets are still logged and still count
  // towards the RMS.
  const bool held = mountHeld || outputHeld;
  const GuideCorrection& c = *f.correction;
  // Offsets are lock minus star. With no reversal, a star 3 px below the lock has a Dec offset of
  // -3, and both dy and the raw Dec distance come out as +3.
  const int rawRa = onAxis(c.ra.offset, f.invertRa);
  // The field pairs a positive Dec distance with a pulse to the south: direction bit 0.
  const int rawDec = -onAxis(c.dec.offset, f.invertDec);
  const double scale = c.resolution;
  const double guideRa = guideDistance(c.ra, rawRa, f.params.raDriftSpeed, scale);
  const double guideDec = guideDistance(c.dec, rawDec, f.params.decDriftSpeed, scale);
  // Rounded to whole milliseconds: a magnitude of 1 gives 16 ms, 21 gives 333 and 63 gives 1000.
  const long raMs = std::lround(c.ra.magnitude * kMsPerMagnitude);
  const long decMs = std::lround(c.dec.magnitude * kMsPerMagnitude);
  const char* raDir = c.ra.magnitude == 0 ? "" : (c.ra.direction ? "W" : "E");
  const char* decDir = c.dec.magnitude == 0 ? "" : (c.dec.direction ? "N" : "S");
  if (f.fine != nullptr) {
    // The fine mode: the offsets to a sub-pixel, the fine measurement's mass and SNR.
    const FineFrame& fine = *f.fine;
    const double fineRa = f.invertRa ? -fine.dX : fine.dX;
    const double fineDec = -(f.invertDec ? -fine.dY : fine.dY);
    // guideDistance takes its raw offset as an int, where -0.4 would become 0 and lose its sign.
    // Hence -1 or 1 is passed in place of the sub-pixel offset.
    const double fineGuideRa =
        guideDistance(c.ra, fineRa < 0 ? -1 : 1, f.params.raDriftSpeed, scale);
    const double fineGuideDec =
        guideDistance(c.dec, fineDec < 0 ? -1 : 1, f.params.decDriftSpeed, scale);
    // Fills two columns at once, StarMass and SNR; the whole-pixel rows below leave SNR empty.
    const std::string massSnr = printed("%.0f,%.1f", fine.measurement.mass, fine.measurement.snr);
    if (held) {
      writeLine(printed("%d,%.3f,\"Mount\",%.3f,%.3f,%.3f,%.3f,0.000,0.000,,,,,,,%s,0",
                        frameNumber_, seconds, -fine.dX, -fine.dY, fineRa, fineDec,
                        massSnr.c_str()));
    } else {
      writeLine(printed("%d,%.3f,\"Mount\",%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%ld,%s,%ld,%s,,,%s,0",
                        frameNumber_, seconds, -fine.dX, -fine.dY, fineRa, fineDec, fineGuideRa,
                        fineGuideDec, raMs, raDir, decMs, decDir, massSnr.c_str()));
    }
    sumRa2_ += fineRa * fineRa;
    sumDec2_ += fineDec * fineDec;
    ++counted_;
    // Without this return the frame would get a second, whole-pixel row and be counted twice.
    return;
  }
  if (held) {
    writeLine(printed("%d,%.3f,\"Mount\",%.3f,%.3f,%.3f,%.3f,0.000,0.000,,,,,,,%ld,,0",
                      frameNumber_, seconds, static_cast<double>(-c.ra.offset),
                      static_cast<double>(-c.dec.offset), static_cast<double>(rawRa),
                      static_cast<double>(rawDec), mass));
  } else {
    writeLine(printed("%d,%.3f,\"Mount\",%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%ld,%s,%ld,%s,,,%ld,,0",
                      frameNumber_, seconds, static_cast<double>(-c.ra.offset),
                      static_cast<double>(-c.dec.offset), static_cast<double>(rawRa),
                      static_cast<double>(rawDec), guideRa, guideDec, raMs, raDir, decMs, decDir,
                      mass));
  }
  sumRa2_ += static_cast<double>(rawRa) * rawRa;
  sumDec2_ += static_cast<double>(rawDec) * rawDec;
  ++counted_;
}

void GuideLog::trackingStopped(std::uint32_t) {
  // A stop outside a block does nothing, so a repeated one neither writes a second end line nor
  // replaces lastRms_.
  if (!inBlock_) return;
  inBlock_ = false;
  writeLine("Guiding Ends at " + nowText());
  writeLine("");
  GuideRms rms;
  rms.frames = counted_;
  rms.pixelScale = blockScale_;
  // A run without guided frames keeps the zeros instead of dividing by 0. The RMS is taken about
  // the lock position, not about the mean: a steady offset of 2 px gives 2. RA 3 and Dec 4 make a
  // total of 5.
  if (counted_ > 0) {
    rms.raPx = std::sqrt(sumRa2_ / counted_);
    rms.decPx = std::sqrt(sumDec2_ / counted_);
    rms.totalPx = std::hypot(rms.raPx, rms.decPx);
  }
  lastRms_ = rms;
  errors_.line(rmsLine(errors_.component(), rms));
}

void GuideLog::cameraLost(std::uint32_t) {
  // The block stays open; trackingStopped is what ends it.
  infoLine("Camera lost");
}

void GuideLog::calibrationEvent(const CalibrationEvent& e, std::uint32_t) {
  // A calibration can come before the first tracking run, and then it is what creates the file.
  if (!opened_) open();
  switch (e.kind) {
    case CalibrationEvent::Kind::Started:
      writeLine("Calibration Begins at " + nowText());
      writeLine(printed("Mount = %s, Calibration Step = %.0f ms, Calibration Distance = %.0f px",
                        mountName_.empty() ? "Serial line" : mountName_.c_str(),
                        e.settings.stepSixtyThirds * 1000.0 / 63.0, e.settings.distance));
      // The same point is printed twice: the event's position serves as both lock and star.
      writeLine(printed("Lock position = %.0f, %.0f, Star position = %.0f, %.0f, HFD = N/A", e.x,
                        e.y, e.x, e.y));
      writeLine("Direction,Step,dx,dy,x,y,Dist");
      break;
    case CalibrationEvent::Kind::Step:
      if (e.row) {
        const CalibrationRow& r = *e.row;
        // Steps that take up backlash carry that word in place of their direction, which keeps
        // them apart from the measuring steps.
        writeLine(printed("%s,%d,%.3f,%.3f,%.3f,%.3f,%.3f",
                          r.clearing ? "Backlash" : directionName(r.direction), r.step, r.dx, r.dy,
                          r.x, r.y, r.distance));
      }
      break;
    case CalibrationEvent::Kind::Complete:
      if (e.calibration) {
        const Calibration& c = *e.calibration;
        writeLine(printed("West calibration complete. Angle = %.1f deg, Rate = %.3f px/sec",
                          c.raAngle(), c.raRate()));
        writeLine(printed("North calibration complete. Angle = %.1f deg, Rate = %.3f px/sec",
                          c.decAngle(), c.decRate()));
        writeLine(printed("Orthogonality error = %.1f deg, Mirrored = %s, Backlash = %.0f ms",
                          c.squareError(), c.mirrored() ? "yes" : "no", c.backlashMs));
        writeLine(printed("Calibration complete, mount = %s.",
                          mountName_.empty() ? "Serial line" : mountName_.c_str()));
      }
      writeLine("");
      break;
    case CalibrationEvent::Kind::Failed:
      writeLine("Calibration failed: " + failureLine(e.failure));
      writeLine("");
      break;
  }
}

std::string GuideLog::rmsLine(const std::string& program, const GuideRms& rms) {
  // Arcseconds are pixels times the scale: 0.5 px at 3 arcsec per pixel prints as 1.50.
  const double s = rms.pixelScale;
  return printed(
      "%s: tracking run of %d guided frames: RMS RA %.3f px (%.2f arcsec), Dec %.3f px (%.2f "
      "arcsec), total %.3f px (%.2f arcsec)",
      program.c_str(), rms.frames, rms.raPx, rms.raPx * s, rms.decPx, rms.decPx * s, rms.totalPx,
      rms.totalPx * s);
}

}  // namespace astreval
