// SPDX-License-Identifier: GPL-3.0-or-later
// The program's windows on an INDI camera, as the entry point wires them (app/
// indi_devices), against a real indiserver: frames are shown without a port-mode box, a
// server that goes away gives "Caméra perdue" once, and with the telescope simulator on
// the same server, tracking sends guide pulses for a whole minute.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/indi_devices.h"
#include "guiding/frame_observer.h"
#include "guiding/fine_control.h"
#include "guiding/guide_params.h"
#include "indi/indi_mount_output.h"
#include "panel/main_window.h"
#include "platform/error_report.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/indi_server.h"
#include "tests/support/indi_telescope.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/star_catalogue.h"
#include "tests/support/wait_until.h"
#include "view/camera_view.h"
#include "view/devices.h"

namespace astreval {
namespace {

using namespace std::chrono_literals;
using testing::IndiServer;
using testing::runEventsFor;
using testing::waitUntil;

const std::string kCcd = "CCD Simulator";

std::string allLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The telescope simulator tracking at declination 20 on the east side of the pier, guiding
// at 1x sidereal: synced there (no slew), from the pole where it starts.
bool pointTheTelescope(IndiClient& client) {
  using testing::kTelescope;
  testing::SkyPosition start;
  if (!waitUntil(
          [&] {
            return client.property(kTelescope, "ON_COORD_SET") != nullptr &&
                   client.property(kTelescope, "TELESCOPE_PIER_SIDE") != nullptr &&
                   testing::telescopePosition(client, start) && start.dec > 89.0;
          },
          10s)) {
    return false;
  }
  client.sendSwitch(kTelescope, "TELESCOPE_TRACK_STATE", "TRACK_ON");
  client.sendNumbers(kTelescope, "GUIDE_RATE", {{"GUIDE_RATE_WE", 1.0}, {"GUIDE_RATE_NS", 1.0}});
  for (const double ra : {start.ra, std::fmod(start.ra + 12.0, 24.0)}) {
    client.sendSwitch(kTelescope, "ON_COORD_SET", "SYNC");
    runEventsFor(300ms);
    client.sendNumbers(kTelescope, "EQUATORIAL_EOD_COORD", {{"RA", ra}, {"DEC", 20.0}});
    testing::SkyPosition at;
    if (!waitUntil(
            [&] {
              return testing::telescopePosition(client, at) && std::abs(at.dec - 20.0) < 0.01;
            },
            10s)) {
      return false;
    }
    runEventsFor(500ms);  // the pier side follows the coordinates
    if (testing::telescopeOnEastSide(client)) return true;
  }
  return false;
}

// Counts the frames the cycle showed, and keeps the last one's measurement.
class ShownFrames final : public FrameObserver {
 public:
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& frame) override {
    ++count;
    starPixels = frame.starPixels;
    if (frame.tracking) {
      ++tracked;
      const int dx = frame.windowLeft + frame.starX - frame.referenceX;
      const int dy = frame.windowTop + frame.starY - frame.referenceY;
      largestOffset = std::max({largestOffset, std::abs(dx), std::abs(dy)});
    }
    if (frame.starLost) ++lostStar;
  }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override { ++losses; }

  int count = 0;
  int tracked = 0;
  int lostStar = 0;
  int losses = 0;
  int largestOffset = 0;  // frame pixels from the reference, either axis, while tracking
  std::int16_t starPixels = 0;
};

// The program on the INDI devices of a server: the window with its real timer and clock,
// every COM port on a pseudo-terminal, boxes recorded, the devices' lines kept.
struct IndiProgram {
  IndiProgram(int port, const std::string& camera, const std::string& mount,
              std::uint32_t giveUpMs = IndiCameraSource::kGiveUpMs)
      : indi("localhost", port, camera, mount, driftSpeedsOf(window), clock,
             ErrorReport("astreval", [this](const std::string& line) { lines.push_back(line); }),
             giveUpMs) {
    ComPortMap ports;
    for (int com = 1; com <= 4; ++com) ports.map(com, line.slavePath());
    devices = std::make_unique<Devices>(Devices{.cameraPort = nullptr,
                                                .clock = clock,
                                                .messages = boxes,
                                                .comPorts = ports,
                                                .frameSource = indi.camera(),
                                                .mountOutput = indi.mountOutput()});
    devices->observers.push_back(&shown);
    window = std::make_unique<MainWindow>(state, *devices);
    indi.start();
    window->show();
  }
  ~IndiProgram() { window.reset(); }
  CameraView& view() { return window->cameraView(); }

  testing::ScratchDir dir;
  testing::PtyPair line;
  SystemTickClock clock;
  RecordingMessageBoxes boxes;
  ProgramState state;
  std::vector<std::string> lines;
  ShownFrames shown;
  IndiDevices indi;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<MainWindow> window;
};

TEST(IndiCameraProgram, ShowsFramesWithoutAPortModeBoxAndSaysCameraLostOnceWhenTheServerGoes) {
  IndiServer server{{"indi_simulator_ccd"}};
  // A server that does not come back: the camera is lost once it has been away this long.
  IndiProgram program(server.port(), kCcd, "", 2000);
  ASSERT_TRUE(waitUntil([&] { return program.shown.count >= 3; }, 30s))
      << allLines(program.lines) << server.log();
  // No "Mode bidirectionnel", no "Pas de caméra": the first tick showed nothing.
  EXPECT_FALSE(program.view().firstTick());
  EXPECT_TRUE(program.boxes.boxes.empty());
  // The image shows the sky's background (level 3 at white balance 150), not black.
  const QImage& picture = program.view().frameBitmap();
  EXPECT_NE(picture.pixel(160, 120), qRgb(0, 0, 0));

  server.kill();
  ASSERT_TRUE(waitUntil([&] { return !program.boxes.boxes.empty(); }, 10s))
      << allLines(program.lines);
  const int shownWhenLost = program.shown.count;
  runEventsFor(1500ms);  // the window goes on, and nothing more is said or shown
  ASSERT_EQ(program.boxes.boxes.size(), 1u);
  EXPECT_EQ(program.boxes.boxes[0], (RecordingMessageBoxes::Box{"Caméra perdue", "Erreur"}));
  EXPECT_EQ(program.shown.losses, 1);
  EXPECT_EQ(program.shown.count, shownWhenLost);
  EXPECT_FALSE(program.view().cameraPresent());
}

// --indi-camera="CCD Simulator" --indi-mount="Telescope Simulator" on one server, with a
// star on the simulator's sky that drifts 20 arcsec a minute along each axis: a minute of
// tracking at "1s" shows frames all along and sends guide pulses that hold the star near
// its reference, and nothing fails.
TEST(IndiCameraProgram, TracksAStarWithTheTelescopeSimulatorForAMinute) {
  testing::ScratchDir folder;
  testing::StarCatalogue catalogue(folder.path(), 0.0, 0.0, 3.0, 20.0, 20.0);  // magnitude 3
  IndiServer server{{"indi_simulator_telescope", "indi_simulator_ccd"}};
  IndiProgram program(server.port(), kCcd, testing::kTelescope);
  program.window->command(MainWindow::kPreset1s);
  ASSERT_TRUE(waitUntil([&] { return program.indi.mount()->output().ready(); }, 15s))
      << allLines(program.lines) << server.log();
  ASSERT_TRUE(pointTheTelescope(program.indi.client())) << server.log();
  // The simulator's optics and the parameters agree: 2000 mm, pixels of 4 x 5.2 um as the
  // driver bins them, guide rate 1x sidereal. At rotation 0 it draws declination along
  // the image's rows; at 90 right ascension runs along them, as a guide camera is usually
  // turned, and on the east side of the pier north then lies where "Inv. Dec" puts it.
  IndiClient& client = program.indi.client();
  // The mount can be ready before the camera has defined these; a request for a property
  // the server has not defined is dropped.
  ASSERT_TRUE(waitUntil(
      [&] {
        return client.property(kCcd, "SCOPE_INFO") != nullptr &&
               client.property(kCcd, "SIMULATOR_SETTINGS") != nullptr;
      },
      15s))
      << server.log();
  client.sendNumbers(kCcd, "SCOPE_INFO", {{"FOCAL_LENGTH", 2000.0}, {"APERTURE", 200.0}});
  client.sendNumbers(kCcd, "SIMULATOR_SETTINGS", {{"SIM_ROTATION", 90.0}});
  GuideParams& params = program.view().guideParams();
  params.focalLength = 200.0;  // cm
  params.pixelSize = 20.8;     // um
  params.raDriftSpeed = IndiMountOutput::kSiderealArcsecPerSecond;
  params.decDriftSpeed = IndiMountOutput::kSiderealArcsecPerSecond;
  program.view().paramRecord().invertDec = 1;
  // Frames of the field the telescope now points at, then the star in it. The simulator
  // asks for the field of each exposure as it starts, so an exposure begun before the
  // telescope's new coordinates reached it asks for the pole's: wait for one at the
  // telescope's declination (within a degree: the catalogue's field is J2000).
  testing::SkyPosition pointed;
  ASSERT_TRUE(testing::telescopePosition(client, pointed));
  const int before = program.shown.count;
  ASSERT_TRUE(waitUntil(
      [&] {
        double ra = 0.0;
        double dec = 0.0;
        return program.shown.count >= before + 2 && catalogue.lastField(ra, dec) &&
               std::abs(dec - pointed.dec) < 1.0;
      },
      30s))
      << allLines(program.lines) << server.log();
  catalogue.fixStar();
  const int fixedAt = program.shown.count;
  ASSERT_TRUE(waitUntil([&] { return program.shown.count >= fixedAt + 2; }, 20s));

  // The tracking window goes where the brightest pixel is, as a click there puts it.
  const FrameBuffer& frame = program.view().liveFrame();
  const auto brightest = std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels);
  ASSERT_GT(*brightest, 20) << "no star in the frame";
  const int at = static_cast<int>(brightest - frame.data());
  program.view().leftButtonDown(at % FrameBuffer::kColumns, at / FrameBuffer::kColumns);
  const int placedAt = program.shown.count;
  ASSERT_TRUE(waitUntil([&] { return program.shown.count >= placedAt + 2; }, 20s));
  EXPECT_GE(program.shown.starPixels, 5);
  EXPECT_LE(program.shown.starPixels, 200);

  program.view().toggleTracking();
  ASSERT_TRUE(program.view().tracking());
  const int trackedFrom = program.shown.count;
  const std::uint64_t pulsesBefore = program.indi.mount()->output().pulsesSent();
  runEventsFor(60s);

  const int frames = program.shown.count - trackedFrom;
  EXPECT_GE(frames, 30) << allLines(program.lines);  // 1 s exposures, each a little more
  EXPECT_GT(program.indi.mount()->output().pulsesSent(), pulsesBefore) << allLines(program.lines);
  EXPECT_LT(program.shown.lostStar, frames / 10) << "the star was kept in the window";
  // Unguided, the drift alone takes the star 9 pixels a minute along each axis.
  EXPECT_LE(program.shown.largestOffset, 3);
  EXPECT_TRUE(program.view().cameraPresent());
  EXPECT_TRUE(program.boxes.boxes.empty());
  EXPECT_EQ(program.indi.camera()->framesRejected(), 0u);
  EXPECT_FALSE(program.indi.camera()->lost());
  std::fprintf(
      stderr, "%d frames, %llu pulses, %d lost-star frames, largest offset %d px\n", frames,
      static_cast<unsigned long long>(program.indi.mount()->output().pulsesSent() - pulsesBefore),
      program.shown.lostStar, program.shown.largestOffset);
}

// The pid of the server's driver whose program is `driver`, or -1.
pid_t driverPid(pid_t server, const std::string& driver) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != server) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (std::filesystem::path(argv0).filename() == driver) return std::stoi(name);
  }
  return -1;
}

int linesWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// What goes away in the middle of the night, and comes back.
enum class Outage { ServerRestarted, CameraDriverKilled, CameraReconnected, MountDriverKilled };

struct OutageCase {
  const char* name;
  Outage outage;
};

class IndiOutage : public ::testing::TestWithParam<OutageCase> {};

// The camera and the telescope simulators on one server, the program exposing "1s" frames
// and the mount ready. Whatever goes away comes back: the camera is away (said once) and
// back (said once) with frames again, never lost, no box; the mount takes pulses again.
TEST_P(IndiOutage, FramesAndPulsesResume) {
  const Outage outage = GetParam().outage;
  IndiServer server{{"indi_simulator_telescope", "indi_simulator_ccd"}, IndiServer::Restarts{3}};
  IndiProgram program(server.port(), kCcd, testing::kTelescope);
  program.window->command(MainWindow::kPreset1s);
  IndiMountOutput& mount = program.indi.mount()->output();
  IndiCameraSource& camera = *program.indi.camera();
  IndiClient& client = program.indi.client();
  ASSERT_TRUE(waitUntil([&] { return mount.ready() && program.shown.count >= 2; }, 30s))
      << allLines(program.lines) << server.log();
  // The pulses the mount took: each one is answered on its timed-guide property.
  int pulseAnswers = 0;
  QObject::connect(&client, &IndiClient::propertyUpdated, &client, [&](const IndiProperty& p) {
    if (p.device == testing::kTelescope && p.name == IndiMountOutput::kRaProperty) ++pulseAnswers;
  });
  GuideCorrection pulse;
  pulse.ra.magnitude = 6;  // about 95 ms west
  pulse.ra.direction = 1;

  switch (outage) {
    case Outage::ServerRestarted:
      server.kill();
      ASSERT_TRUE(waitUntil([&] { return camera.away(); }, 10s)) << allLines(program.lines);
      server.start();
      break;
    case Outage::CameraDriverKilled: {
      const pid_t driver = driverPid(server.pid(), "indi_simulator_ccd");
      ASSERT_GT(driver, 0);
      ASSERT_EQ(::kill(driver, SIGKILL), 0);
      break;
    }
    case Outage::CameraReconnected:
      client.sendSwitch(kCcd, "CONNECTION", "DISCONNECT");
      ASSERT_TRUE(waitUntil([&] { return camera.away(); }, 10s)) << allLines(program.lines);
      runEventsFor(1s);
      EXPECT_TRUE(camera.away()) << "a device someone disconnected is theirs to connect again";
      client.sendSwitch(kCcd, "CONNECTION", "CONNECT");
      break;
    case Outage::MountDriverKilled: {
      const pid_t driver = driverPid(server.pid(), "indi_simulator_telescope");
      ASSERT_GT(driver, 0);
      ASSERT_EQ(::kill(driver, SIGKILL), 0);
      ASSERT_TRUE(waitUntil([&] { return !mount.ready(); }, 10s)) << allLines(program.lines);
      break;
    }
  }
  if (outage != Outage::MountDriverKilled) {
    ASSERT_TRUE(waitUntil([&] { return camera.away(); }, 15s)) << allLines(program.lines);
    // Away, nothing is shown: no frame guides the mount.
    const int shownAway = program.shown.count;
    runEventsFor(300ms);
    if (camera.away()) {
      EXPECT_EQ(program.shown.count, shownAway);
    }
  }
  const int shownBefore = program.shown.count;
  ASSERT_TRUE(waitUntil(
      [&] { return !camera.away() && mount.ready() && program.shown.count >= shownBefore + 3; },
      40s))
      << allLines(program.lines) << server.log();
  EXPECT_FALSE(camera.lost());
  EXPECT_TRUE(program.view().cameraPresent());
  EXPECT_TRUE(program.boxes.boxes.empty());
  EXPECT_EQ(program.shown.losses, 0);
  const int away = linesWith(program.lines, "the INDI camera \"CCD Simulator\" is away");
  const int back = linesWith(program.lines, "the INDI camera \"CCD Simulator\" is back");
  if (outage == Outage::MountDriverKilled) {
    EXPECT_EQ(away, 0) << allLines(program.lines);
  } else {
    EXPECT_EQ(away, 1) << allLines(program.lines);
    EXPECT_EQ(back, 1) << allLines(program.lines);
  }
  // The mount takes pulses again: its driver answers them.
  const int answersBefore = pulseAnswers;
  ASSERT_TRUE(waitUntil(
      [&] {
        mount.send(pulse);
        return pulseAnswers > answersBefore;
      },
      15s))
      << allLines(program.lines) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Night, IndiOutage,
    ::testing::Values(OutageCase{"ServerRestarted", Outage::ServerRestarted},
                      OutageCase{"CameraDriverKilled", Outage::CameraDriverKilled},
                      OutageCase{"CameraReconnected", Outage::CameraReconnected},
                      OutageCase{"MountDriverKilled", Outage::MountDriverKilled}),
    [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

// No server yet, for a camera and a mount on it: one line, naming one indiserver command
// that runs both drivers (two servers on one port cannot both run).
TEST(IndiCameraProgram, NoServerNamesOneCommandWithBothDrivers) {
  const int port = testing::freeLocalPort();
  const std::unique_ptr<MainWindow> nullWindow;  // no window: no drift speeds
  SystemTickClock clock;
  std::vector<std::string> lines;
  IndiDevices indi(
      "localhost", port, kCcd, testing::kTelescope, driftSpeedsOf(nullWindow), clock,
      ErrorReport("astreval", [&lines](const std::string& line) { lines.push_back(line); }));
  indi.client().start();
  ASSERT_TRUE(waitUntil([&] { return !lines.empty(); }, 10s));
  runEventsFor(500ms);
  ASSERT_EQ(linesWith(lines, "no INDI server answers"), 1) << allLines(lines);
  const std::string p = std::to_string(port);
  EXPECT_EQ(linesWith(lines, "indiserver -p " + p + " indi_simulator_telescope indi_simulator_ccd"),
            1)
      << allLines(lines);
  EXPECT_EQ(linesWith(lines, "indiserver -p " + p), 1) << "one command only: " << allLines(lines);
}

// Sensor pixels from the reference of each tracked frame the fine mode guided on.
class FineOffsets final : public FrameObserver {
 public:
  void trackingStarted(const ShownFrame&) override {}
  void frameShown(const ShownFrame& frame) override {
    if (!frame.tracking || frame.fine == nullptr) return;
    if (frame.fine->loss != FineLoss::None) {
      ++lost;
      return;
    }
    factor = frame.fine->sensorFactor;
    x.push_back(frame.fine->dX * factor);
    y.push_back(frame.fine->dY * factor);
  }
  void trackingStopped(std::uint32_t) override {}
  void cameraLost(std::uint32_t) override {}

  // About the run's own mean, as a guiding RMS is.
  static double rms(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double mean = 0.0;
    for (const double d : v) mean += d;
    mean /= static_cast<double>(v.size());
    double sum = 0.0;
    for (const double d : v) sum += (d - mean) * (d - mean);
    return std::sqrt(sum / static_cast<double>(v.size()));
  }

  std::vector<double> x;
  std::vector<double> y;
  int factor = 0;
  int lost = 0;
};

// The fine mode on the CCD simulator's 1280 x 1024 sensor, shown binned 4 x 4, guided
// through the telescope simulator: the star is measured on the driver's own 1 x 1 image,
// and its RMS about the run's mean, in sensor pixels, stays under the bound (one frame
// pixel is 4 of them). The simulator draws its stars on whole sensor pixels, without
// noise that moves them: a steady sky gives the same image frame after frame, and a
// drifting star steps a whole sensor pixel at a time. The figures are printed for README.
struct FineSky {
  const char* name;
  double driftRa;  // arcsec of sky a minute
  double driftDec;
  double bound;  // sensor pixels, the RMS's two axes together
};

class IndiFineGuiding : public ::testing::TestWithParam<FineSky> {};

TEST_P(IndiFineGuiding, HoldsTheStarToSensorPixels) {
  const FineSky& sky = GetParam();
  testing::ScratchDir folder;
  testing::StarCatalogue catalogue(folder.path(), 0.0, 0.0, 3.0, sky.driftRa, sky.driftDec);
  FineOffsets offsets;  // outlives the program, which tells it of tracking's end
  IndiServer server{{"indi_simulator_telescope", "indi_simulator_ccd"}};
  IndiProgram program(server.port(), kCcd, testing::kTelescope);
  program.devices->observers.push_back(&offsets);
  program.view().fineAction().setChecked(true);  // "Guidage fin", as the menu sets it
  ASSERT_TRUE(program.view().cycle().fine());
  program.window->command(MainWindow::kPreset1s);
  ASSERT_TRUE(waitUntil([&] { return program.indi.mount()->output().ready(); }, 15s))
      << allLines(program.lines) << server.log();
  ASSERT_TRUE(pointTheTelescope(program.indi.client())) << server.log();
  IndiClient& client = program.indi.client();
  ASSERT_TRUE(waitUntil(
      [&] {
        return client.property(kCcd, "SCOPE_INFO") != nullptr &&
               client.property(kCcd, "SIMULATOR_SETTINGS") != nullptr;
      },
      15s))
      << server.log();
  client.sendNumbers(kCcd, "SCOPE_INFO", {{"FOCAL_LENGTH", 2000.0}, {"APERTURE", 200.0}});
  client.sendNumbers(kCcd, "SIMULATOR_SETTINGS", {{"SIM_ROTATION", 90.0}});
  // A frame pixel is 4 x 5.2 um: the driver bins nothing now, the program 4 x 4.
  GuideParams& params = program.view().guideParams();
  params.focalLength = 200.0;
  params.pixelSize = 20.8;
  params.raDriftSpeed = IndiMountOutput::kSiderealArcsecPerSecond;
  params.decDriftSpeed = IndiMountOutput::kSiderealArcsecPerSecond;
  program.view().paramRecord().invertDec = 1;
  testing::SkyPosition pointed;
  ASSERT_TRUE(testing::telescopePosition(client, pointed));
  const int before = program.shown.count;
  ASSERT_TRUE(waitUntil(
      [&] {
        double ra = 0.0;
        double dec = 0.0;
        if (program.shown.count < before + 2 || !catalogue.lastField(ra, dec)) return false;
        // In right ascension too: the telescope may have been pointed twice, 12 h apart.
        const double hours = std::fmod(std::abs(ra / 15.0 - pointed.ra), 24.0);
        return std::abs(dec - pointed.dec) < 1.0 && std::min(hours, 24.0 - hours) < 0.5;
      },
      30s))
      << allLines(program.lines) << server.log();
  catalogue.fixStar();
  // The star shows in the first exposure begun after this; on a loaded machine, or under
  // the sanitizers (a 1280 x 1024 frame a second), that may be many frames on.
  const FrameBuffer& frame = program.view().liveFrame();
  const auto brightestOf = [&] {
    return *std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels);
  };
  // Should the simulator have asked for a later field before the star was fixed (the
  // telescope is not tracking, so its field moves on), the star is fixed there again.
  bool seen = false;
  for (int round = 0; round < 6 && !seen; ++round) {
    if (round > 0) catalogue.fixStar();
    seen = waitUntil([&] { return brightestOf() > 20; }, 15s);
  }
  ASSERT_TRUE(seen) << "no star in the frame" << allLines(program.lines) << server.log();
  ASSERT_EQ(program.indi.camera()->driverBinning(), 1);
  ASSERT_NE(program.indi.camera()->sensorImage(), nullptr);
  EXPECT_EQ(program.indi.camera()->sensorImage()->width, 1280);

  const auto brightest = std::max_element(frame.data(), frame.data() + FrameBuffer::kPixels);
  ASSERT_GT(*brightest, 20) << "no star in the frame";
  const int at = static_cast<int>(brightest - frame.data());
  program.view().leftButtonDown(at % FrameBuffer::kColumns, at / FrameBuffer::kColumns);
  const int placedAt = program.shown.count;
  ASSERT_TRUE(waitUntil([&] { return program.shown.count >= placedAt + 2; }, 20s));

  program.view().toggleTracking();
  ASSERT_TRUE(waitUntil([&] { return program.view().tracking(); }, 10s));
  runEventsFor(45s);

  const int frames = static_cast<int>(offsets.x.size());
  EXPECT_GE(frames, 20) << allLines(program.lines);
  EXPECT_EQ(offsets.factor, 4);
  EXPECT_LT(offsets.lost, std::max(1, frames / 10));
  const double rmsX = FineOffsets::rms(offsets.x);
  const double rmsY = FineOffsets::rms(offsets.y);
  EXPECT_LT(std::hypot(rmsX, rmsY), sky.bound);
  EXPECT_FALSE(program.indi.camera()->lost());
  std::fprintf(stderr,
               "fine guiding on the CCD simulator, %s: %d frames, %d lost, RMS %.3f x %.3f sensor "
               "px (total %.3f)\n",
               sky.name, frames, offsets.lost, rmsX, rmsY, std::hypot(rmsX, rmsY));
}

// Loose bounds: the goal on a steady sky is 0.3 sensor px; a drift of 20 arcsec a minute
// moves the star 0.6 sensor px a frame, which the guiding follows a frame late.
INSTANTIATE_TEST_SUITE_P(Skies, IndiFineGuiding,
                         ::testing::Values(FineSky{"Steady", 0.0, 0.0, 0.3},
                                           FineSky{"Drifting", 20.0, 20.0, 3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
