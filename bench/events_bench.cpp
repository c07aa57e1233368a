// SPDX-License-Identifier: GPL-3.0-or-later
// What the event server adds to a guided frame on the window's thread: the GuideStep built
// from the frame (star mass and SNR over the tracking window included) and written to 16
// connected clients on real loopback sockets, which a thread of their own drains as
// imaging programs would. Goal: under 50 us a frame.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "events/event_monitor.h"
#include "events/event_server.h"
#include "guiding/guide_corrections.h"
#include "platform/tick_clock.h"

namespace astreval {
namespace {

// The program's side, still: the benchmark measures the monitor and the server only.
class StillGuider : public GuiderControl {
 public:
  bool cameraPresent() const override { return true; }
  bool mountConnected() const override { return true; }
  std::string cameraName() const override { return "bench"; }
  std::string mountName() const override { return "bench"; }
  bool tracking() const override { return true; }
  bool trackWaiting() const override { return false; }
  void startTracking() override {}
  void stopTracking() override {}
  FramePoint lockPosition() const override { return {163, 115}; }
  void moveLockPosition(FramePoint) override {}
  void centreWindowOn(FramePoint) override {}
  std::optional<FramePoint> starPosition() const override { return FramePoint{160, 120}; }
  int exposureCode() const override { return 170; }
  void setExposureCode(int) override {}
  void setMountSending(bool) override {}
  double pixelScale() const override { return 0.6; }
  const FrameBuffer& liveFrame() const override { return frame; }
  std::string profileName() const override { return "bench"; }
  bool calibrated() const override { return false; }
  bool calibrating() const override { return false; }
  CalibrationStart startCalibration() override { return CalibrationStart::Tracking; }
  void abortCalibration() override {}
  void clearCalibration() override {}
  void shutdown() override {}
  FrameBuffer frame;
};

// Sixteen clients that read everything, on a thread of their own.
class Readers {
 public:
  Readers(quint16 port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      std::vector<pollfd> polls;
      for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
      char buffer[65536];
      while (!stop_) {
        if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
        for (const pollfd& p : polls) {
          if (p.revents & POLLIN) {
            const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) received_ += static_cast<std::size_t>(n);
          }
        }
      }
    });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t count() const { return fds_.size(); }
  std::size_t received() const { return received_.load(); }

 private:
  std::atomic<std::size_t> received_{0};
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_GuideStepToSixteenClients(benchmark::State& state) {
  StillGuider guider;
  for (int r = 0; r < FrameBuffer::kRows; ++r)
    for (int c = 0; c < FrameBuffer::kColumns; ++c) {
      const double d2 = (c - 160.3) * (c - 160.3) + (r - 120.6) * (r - 120.6);
      guider.frame.at(r, c) = static_cast<std::uint8_t>(std::min(63.0, 8 + 55 * std::exp(-d2 / 8)));
    }
  TestTickClock clock(1000);
  EventServer server;
  server.listen({QHostAddress(QHostAddress::LocalHost), 0});
  EventMonitor monitor(guider, clock, {"bench", 1, "bench"},
                       [&server](const QByteArray& line) { server.broadcast(line); });
  server.setGreeting([&monitor] { return monitor.greeting(); });
  Readers readers(server.port(), static_cast<int>(state.range(0)));
  while (server.clientCount() < readers.count()) QCoreApplication::processEvents();

  const CameraSettings camera;
  const GuideParams params;
  const GuideCorrection correction = computeCorrection(3, -5, params, false, false);
  std::array<std::int16_t, 64> histogram{};
  std::uint32_t tick = 1000;
  for (auto _ : state) {
    tick += 68;
    const ShownFrame frame{guider.frame, tick,  50.0,  camera, params, 110,   70,
                           50,           50,    163,   115,    40,     32,    63,
                           histogram,    false, false, false,  true,   false, &correction};
    monitor.frameShown(frame);
    // Between two frames (50 ms or more in a night) the sending thread writes the line to
    // every client; that is its thread's time, not the window's.
    state.PauseTiming();
    while (server.handedLines() > 0) std::this_thread::yield();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  // Every client took every line: the bytes each received per frame (the greeting aside).
  // The sending thread catches up after the loop; wait until the bytes stop coming.
  std::size_t last = 0;
  for (int quiet = 0, i = 0; quiet < 20 && i < 2000; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t now = readers.received();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  if (readers.count() > 0) {
    state.counters["bytes_per_client_frame"] =
        static_cast<double>(readers.received()) /
        static_cast<double>(readers.count() * state.iterations());
  }
  state.counters["clients"] = static_cast<double>(server.clientCount());
  state.counters["dropped"] = static_cast<double>(server.droppedClients());
  state.counters["dropped_lines"] = static_cast<double>(server.droppedLines());
}
BENCHMARK(BM_GuideStepToSixteenClients)->Arg(0)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
