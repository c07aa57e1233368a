// SPDX-License-Identifier: GPL-3.0-or-later
// The cards other programs look for in a recorded frame: the camera, the mount, the kind
// of frame (a dark marked as such), binning, pixel size and focal length from campar.dat,
// and when the file was written. Read back with cfitsio and checked by fitsverify.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "guiding/param_file.h"
#include "record/frame_recorder.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

// The header of one file, as cfitsio reads it.
struct Header {
  explicit Header(const std::string& path) {
    fits_open_diskfile(&file, const_cast<char*>(path.c_str()), READONLY, &status);
  }
  ~Header() {
    int s = 0;
    if (file != nullptr) fits_close_file(file, &s);
  }
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  std::optional<std::string> text(const char* key) {
    int s = 0;
    char value[FLEN_VALUE] = {};
    fits_read_key(file, TSTRING, key, value, nullptr, &s);
    return s == 0 ? std::optional<std::string>(value) : std::nullopt;
  }
  std::optional<double> number(const char* key) {
    int s = 0;
    double value = 0.0;
    fits_read_key(file, TDOUBLE, key, &value, nullptr, &s);
    return s == 0 ? std::optional<double>(value) : std::nullopt;
  }

  fitsfile* file = nullptr;
  int status = 0;
};

// Seconds since 1970 of a FITS date 'YYYY-MM-DDThh:mm:ss', UTC.
std::optional<std::time_t> utcOf(const std::string& date) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0.0;
  int status = 0;
  fits_str2time(const_cast<char*>(date.c_str()), &year, &month, &day, &hour, &minute, &second,
                &status);
  if (status != 0) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = static_cast<int>(second);
  return timegm(&parts);
}

struct Recorded {
  std::vector<std::string> paths;
  std::size_t darkIndex = 0;  // the frame shown right after "Acq Noir"
  std::time_t before = 0, after = 0;
};

// A run on the simulated camera with campar.dat's own focal length and pixel size:
// frames, "Acq Noir", the frame that becomes the dark, frames again.
Recorded recordWithDark(GuidingSite& site, const std::string& mountName) {
  GuideParams params;
  params.focalLength = 85.0;  // cm
  params.pixelSize = 7.4;     // um
  params.comIndex = 1;
  params.protocolIndex = 2;
  EXPECT_TRUE(saveParams(params, 0, 0));
  site.makeCamera(SimCamera::Settings{});
  FrameRecorder recorder((site.dir.path() / "frames").string(), "astreval test", ErrorReport());
  recorder.setInstrument("INDI Caméra 1");  // an accent a header cannot hold
  if (!mountName.empty()) recorder.setMountName(mountName);
  Recorded r;
  r.before = std::time(nullptr);
  site.devices = std::make_unique<Devices>(Devices{site.camera.get(), site.clock, site.boxes,
                                                   GuidingSite::allPortsOn(site.line.slavePath())});
  site.devices->observers = {&recorder};
  site.window = std::make_unique<MainWindow>(site.state, *site.devices);
  site.view().stopTimer();
  site.clock.set(site.view().exposureStart() + CameraView::kFirstTickPeriodMs);
  site.view().onTick();
  site.frame();
  site.frame();
  recorder.finish();
  r.darkIndex = recorder.written();  // the next frame shown serves the dark
  site.view().darkButton().click();
  for (int i = 0; i < 3; ++i) site.frame();
  site.close();
  recorder.finish();
  r.after = std::time(nullptr);
  for (std::uint64_t n = 1; n <= recorder.written(); ++n) r.paths.push_back(recorder.pathOf(n));
  return r;
}

TEST(RecordedCards, CarryTheCameraTheMountTheKindOfFrameAndTheOptics) {
  GuidingSite site;
  const Recorded r = recordWithDark(site, "");
  ASSERT_GT(r.paths.size(), r.darkIndex + 1);
  for (std::size_t i = 0; i < r.paths.size(); ++i) {
    SCOPED_TRACE(r.paths[i]);
    Header h(r.paths[i]);
    ASSERT_EQ(h.status, 0);
    EXPECT_EQ(h.text("IMAGETYP"), i == r.darkIndex ? "Dark Frame" : "Light Frame");
    EXPECT_EQ(h.text("INSTRUME"), "INDI Cam??ra 1");  // two bytes of UTF-8, each made '?'
    EXPECT_EQ(h.text("TELESCOP"), "mount on COM2 (LX 200 liaison serie)");
    EXPECT_EQ(h.number("XBINNING"), 1.0);
    EXPECT_EQ(h.number("YBINNING"), 1.0);
    EXPECT_EQ(h.number("XPIXSZ"), 7.4);
    EXPECT_EQ(h.number("YPIXSZ"), 7.4);
    EXPECT_EQ(h.number("FOCALLEN"), 850.0);
    const std::optional<std::string> date = h.text("DATE");
    ASSERT_TRUE(date);
    const std::optional<std::time_t> written = utcOf(*date);
    ASSERT_TRUE(written) << *date;
    // UTC, and while the test ran (whole seconds).
    EXPECT_GE(*written, r.before) << *date;
    EXPECT_LE(*written, r.after) << *date;
  }
  // fitsverify, the format's own checker, finds nothing to say of a light or a dark frame.
  for (const std::size_t i : {std::size_t{0}, r.darkIndex}) {
    QProcess verify;
    verify.start("fitsverify", {QString::fromStdString(r.paths[i])});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const std::string out = verify.readAllStandardOutput().toStdString();
    EXPECT_EQ(verify.exitCode(), 0) << out;
    EXPECT_NE(out.find("Verification found 0 warning(s) and 0 error(s)"), std::string::npos) << out;
  }
}

TEST(RecordedCards, TelescopNamesTheMountGivenInsteadOfTheSerialLine) {
  GuidingSite site;
  const Recorded r = recordWithDark(site, "INDI EQMod Mount");
  ASSERT_FALSE(r.paths.empty());
  Header h(r.paths.front());
  EXPECT_EQ(h.text("TELESCOP"), "INDI EQMod Mount");
}

}  // namespace
}  // namespace astreval::testing
