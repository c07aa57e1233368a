// SPDX-License-Identifier: GPL-3.0-or-later
// Frames through a real indiserver, as the program takes them: the CCD simulator set to a
// sensor of the size asked, the camera source on the client, and the cycle's part as the
// camera view plays it (the frame taken on the event loop's next turn once the source says
// it came, the guide correction computed and its pulse requests made). For each frame:
// from the moment the BLOB's last bytes were read to the first pulse request. And the
// peak memory above the idle program (connected, before the first exposure).
// With "kept" after FRAMES, the source runs in the fine mode, which keeps the last frame's
// sensor image for the fine measurement, so that the peak counts that image too; each
// frame is then measured as the cycle measures it (the tracking window in the middle of the
// frame, on the sensor's pixels under it), and the source told, after the pulse requests.
// Usage: indi_wire_measure PORT WIDTH HEIGHT [FRAMES [kept]]   (bench/measure-indi-wire.sh
// runs it)
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camera/frame_fit.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"
#include "measure/fine_measure.h"
#include "platform/tick_clock.h"
#include "state/camera_settings.h"

namespace {

using namespace astreval;
using Clock = std::chrono::steady_clock;

const std::string kCcd = "CCD Simulator";

// kB, from /proc/self/status.
long statusField(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The peak (VmHWM) starts again from the resident size now.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: indi_wire_measure PORT WIDTH HEIGHT [FRAMES]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const int frames = argc > 4 ? std::atoi(argv[4]) : 10;
  const bool keepImage = argc > 5 && std::string(argv[5]) == "kept";

  SystemTickClock clock;
  IndiClient client("localhost", port);
  IndiCameraSource source(client, kCcd, clock);
  CameraSettings settings;
  GuideParams params;
  params.raDriftSpeed = 7.52;
  params.decDriftSpeed = 7.52;
  FrameBuffer live;
  FrameBuffer dark;
  bool darkRequested = false;
  std::vector<IndiNumberRequest> requests;
  FineMeasure fine;
  std::vector<double> latencies;
  long idleKb = 0;
  bool sized = false;  // the simulator was given the sensor's size and binning 1
  int taken = 0;       // frames taken at all
  const double exposureMs = 100.0;

  const auto finish = [&](int code) {
    QTimer::singleShot(0, &app, [&app, code] { app.exit(code); });
  };
  const auto take = [&] {
    const FrameTake t = source.takeFrame(live, dark, darkRequested);
    if (t.status != FrameStatus::Ready) return;
    const GuideCorrection correction = computeCorrection(3, -2, params, false, true);
    IndiMountOutput::pulsesFor("Telescope Simulator", correction, requests);
    const Clock::time_point pulse = Clock::now();
    ++taken;
    // Until the driver sends the whole sensor (its binning set back to 1 after the source
    // asked for more), frames are not counted.
    const bool whole = source.geometry() == frameGeometryOf(width, height);
    if (whole && taken > 2) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(pulse - source.lastBlobReceived()).count());
    }
    if (static_cast<int>(latencies.size()) >= frames) {
      finish(0);
      return;
    }
    if (!whole && taken == 1) {
      client.sendNumbers(kCcd, "CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}});
    }
    if (keepImage) {
      // The cycle's fine measurement of the frame: on the sensor pixels under a 100 x 100
      // tracking window in the middle of the frame.
      const PixelRect rect = sensorRectOf(source.sensorGeometry(), 110, 70, 100);
      const SensorImage* image = source.sensorImage();
      if (const auto pixels = image ? sensorPixelsUnder(*image, rect) : std::nullopt) {
        fine.measure(pixels->view, pixels->rect);
        source.sensorMeasured(rect);
      }
    }
    source.frameTaken();
    source.nextExposureAfter(std::chrono::milliseconds(0));  // no mount here
    source.prepare(settings, exposureMs);
  };
  source.setFrameArrived([&] { QTimer::singleShot(0, &app, take); });
  if (keepImage) source.setFine(true);

  QTimer step;  // settles the sensor's size once the camera is ready, then starts
  QObject::connect(&step, &QTimer::timeout, &app, [&] {
    if (!source.ready()) return;
    if (!sized) {
      sized = true;
      client.sendNumbers(kCcd, "SIMULATOR_SETTINGS", {{"SIM_XRES", width}, {"SIM_YRES", height}});
      client.sendNumbers(kCcd, "CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}});
      return;
    }
    const IndiProperty* frame = client.property(kCcd, "CCD_FRAME");
    const IndiElement* w = frame ? frame->element("WIDTH") : nullptr;
    if (w == nullptr || static_cast<int>(w->number) != width) {
      client.sendNumbers(kCcd, "CCD_FRAME",
                         {{"X", 0}, {"Y", 0}, {"WIDTH", width}, {"HEIGHT", height}});
      return;
    }
    step.stop();
    idleKb = statusField("VmRSS");
    resetPeak();
    source.prepare(settings, exposureMs);
  });
  source.start();
  client.start();
  step.start(500);
  QTimer::singleShot(std::chrono::minutes(5), &app, [&] {
    std::fprintf(stderr, "indi_wire_measure: no %d frames in 5 minutes\n", frames);
    finish(1);
  });
  const int code = app.exec();
  if (latencies.empty()) return code == 0 ? 1 : code;

  const long peakKb = statusField("VmHWM");
  const double frameMb = static_cast<double>(width) * height * 2 / (1024.0 * 1024.0);
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  const double aboveMb = static_cast<double>(peakKb - idleKb) / 1024.0;
  std::printf(
      "%d x %d 16-bit (%.1f MiB): BLOB end to pulse request median %.1f ms, max %.1f ms over %zu "
      "frames; peak %.1f MiB above the idle %.1f MiB = %.2f x the frame%s\n",
      width, height, frameMb, sorted[sorted.size() / 2], sorted.back(), sorted.size(), aboveMb,
      static_cast<double>(idleKb) / 1024.0, aboveMb / frameMb,
      keepImage ? ", the fine mode's kept image included" : "");
  return code;
}
