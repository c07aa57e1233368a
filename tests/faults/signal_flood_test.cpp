// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/signal_bridge.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTickMs = 20;  // timer 1 of a short exposure, as the event loop runs it
constexpr auto kBaseline = 2s;
constexpr auto kFlood = 10s;
// One sender thread keeps this rate on the machines we build on; a drain that served every
// waiting byte in one handler lost the frames' turns from about here (at 200,000 a second
// it still kept up, just).
constexpr int kSignalsPerSecond = 300'000;

// Another program floods the guider with its two trigger signals while it guides, with
// frames coming from a timer in the real event loop. Measured: how many frames the loop
// runs per second with and without the flood. The frames keep their cadence, every
// correction group goes out whole, and the trigger bytes go out between the groups.
TEST(SignalFlood, FramesKeepTheirCadence) {
  GuidingSite site;
  site.makeCamera({});
  site.open();
  site.startTracking();
  ASSERT_TRUE(site.view().tracking());

  std::uint64_t deliveredStars = 0;
  std::uint64_t deliveredPluses = 0;
  SignalBridge triggers([&](std::uint8_t byte) {
    ++(byte == SignalBridge::kUsr1Byte ? deliveredStars : deliveredPluses);
    site.view().externalByte(byte);
  });
  ASSERT_TRUE(triggers.active());

  // The far end reads the line as it comes, so the line never fills.
  std::vector<std::uint8_t> bytes = site.line.readAvailable();
  bytes.clear();
  QSocketNotifier mount(site.line.masterFd(), QSocketNotifier::Read);
  QObject::connect(&mount, &QSocketNotifier::activated, [&] {
    const std::vector<std::uint8_t> more = site.line.readAvailable();
    bytes.insert(bytes.end(), more.begin(), more.end());
  });

  const std::uint64_t framesAtStart = site.camera->framesSent();
  int ticks = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    site.frame();
  });

  // Frames per second of the event loop over a phase, from the real count of frames.
  auto runPhase = [&](std::chrono::milliseconds length, const std::atomic<bool>* until) {
    const int ticksBefore = ticks;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer end;
    QObject::connect(&end, &QTimer::timeout, [&] {
      if (until == nullptr ? clock.elapsed() >= length.count() : until->load()) loop.quit();
    });
    end.start(10);
    loop.exec();
    return 1000.0 * (ticks - ticksBefore) / static_cast<double>(clock.elapsed());
  };

  timer.start(kTickMs);
  const double quietRate = runPhase(kBaseline, nullptr);

  std::atomic<bool> floodOver{false};
  std::atomic<std::uint64_t> sent{0};
  double sendSeconds = 0.0;
  std::thread sender([&] {
    // The sender takes none of them itself, so they interrupt the guider's thread.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kFlood;
    std::uint64_t n = 0;
    // Paced by the millisecond: each one gets its share of signals, and a slow sender
    // does not catch up with bursts.
    for (auto slice = start; slice < end; slice += 1ms) {
      for (int i = 0; i < kSignalsPerSecond / 1000; ++i, ++n) {
        ::kill(::getpid(), n % 2 == 0 ? SIGUSR1 : SIGUSR2);
      }
      while (std::chrono::steady_clock::now() < slice + 1ms) std::this_thread::yield();
    }
    sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sent = n;
    floodOver = true;
  });
  const double floodRate = runPhase(kFlood, &floodOver);
  sender.join();
  timer.stop();
  // What is still in the pipe goes out, and the last bytes reach the far end: the loop runs
  // until neither the trigger bytes nor the line have grown for half a second (on a busy
  // machine the batches left in the pipe can take longer than that), or for 20 s.
  for (int quietPhases = 0, phases = 0; quietPhases < 2 && phases < 80; ++phases) {
    const std::size_t lineBefore = bytes.size();
    const std::uint64_t triggersBefore = deliveredStars + deliveredPluses;
    runPhase(250ms, nullptr);
    const bool grew =
        bytes.size() != lineBefore || deliveredStars + deliveredPluses != triggersBefore;
    quietPhases = grew ? 0 : quietPhases + 1;
  }

  const std::uint64_t guided = site.camera->framesSent() - framesAtStart;
  const std::uint64_t delivered = deliveredStars + deliveredPluses;
  const double signalRate = static_cast<double>(sent) / sendSeconds;
  RecordProperty("signals_per_second", static_cast<int>(signalRate));
  RecordProperty("frames_per_second_quiet", static_cast<int>(quietRate * 10));  // tenths
  RecordProperty("frames_per_second_flood", static_cast<int>(floodRate * 10));
  RecordProperty("trigger_bytes", static_cast<int>(delivered));
  std::printf(
      "signals sent %.0f/s; frames %.1f/s quiet, %.1f/s under the flood; %llu trigger "
      "bytes out\n",
      signalRate, quietRate, floodRate, static_cast<unsigned long long>(delivered));

  EXPECT_GT(quietRate, 0.0);
  EXPECT_GE(floodRate, 0.5 * quietRate) << "the flood took the frames' turns";
  EXPECT_GT(deliveredStars, 0u);
  EXPECT_GT(deliveredPluses, 0u);
  EXPECT_LE(delivered, sent.load());  // equal ones may merge while pending
  EXPECT_EQ(guided, static_cast<std::uint64_t>(ticks));
  EXPECT_EQ(bytes.size(), 4 * guided + delivered);
  const LineParse parsed = parseLine(bytes);
  EXPECT_TRUE(parsed.ok) << "byte " << parsed.badAt << " of " << bytes.size();
  EXPECT_EQ(parsed.groups, guided);
  EXPECT_EQ(parsed.stars, deliveredStars);
  EXPECT_EQ(parsed.pluses, deliveredPluses);
}

}  // namespace
}  // namespace astreval::testing
