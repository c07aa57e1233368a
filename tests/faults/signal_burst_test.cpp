// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/signal_bridge.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

constexpr int kSignals = 10'000;

// Another program hammers the guider with its two trigger signals while frames run: the
// bridge is wired as the program's entry point wires it, and every byte it hands over
// must land between two correction groups.
TEST(SignalBurst, TriggerBytesLandOnlyBetweenCorrectionGroups) {
  GuidingSite site;
  site.makeCamera({});
  site.open();
  site.startTracking();
  ASSERT_TRUE(site.view().tracking());

  std::uint64_t deliveredStars = 0;
  std::uint64_t deliveredPluses = 0;
  SignalBridge triggers([&site, &deliveredStars, &deliveredPluses](std::uint8_t byte) {
    ++(byte == SignalBridge::kUsr1Byte ? deliveredStars : deliveredPluses);
    site.view().externalByte(byte);
  });
  ASSERT_TRUE(triggers.active());

  site.line.readAvailable();
  const std::uint64_t framesBefore = site.camera->framesSent();
  std::vector<std::uint8_t> bytes;

  // The sender fires its signals in batches, one batch per frame begun, so the burst is
  // spread over many frames whatever the speed of the build.
  constexpr int kBatches = 100;
  std::atomic<int> framesBegun{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // The sender itself takes none, so the signals interrupt the guider's thread.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    for (int batch = 0; batch < kBatches && !stop; ++batch) {
      while (framesBegun.load() <= batch && !stop) std::this_thread::yield();
      for (int i = 0; i < kSignals / kBatches; ++i) {
        ::kill(::getpid(), i % 2 == 0 ? SIGUSR1 : SIGUSR2);
      }
    }
    done = true;
  });

  // Frames and event dispatch, turn about, as the event loop would run them; bounded.
  int frames = 0;
  for (; frames < 10 * kBatches && !done; ++frames) {
    ++framesBegun;
    site.frame();
    QCoreApplication::processEvents();
    readLine(site.line, bytes, 0);
  }
  stop = true;
  sender.join();
  for (int i = 0; i < 5; ++i) {
    site.frame();
    QCoreApplication::processEvents();
  }
  // Nothing may stay pending once the bridge is gone: the default action ends the process.
  for (int i = 0; i < 100; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGUSR1) && !sigismember(&pending, SIGUSR2)) break;
    QCoreApplication::processEvents();
  }
  const std::uint64_t guided = site.camera->framesSent() - framesBefore;
  const std::uint64_t delivered = deliveredStars + deliveredPluses;
  readLine(site.line, bytes, 4 * guided + delivered);
  RecordProperty("frames", static_cast<int>(guided));
  RecordProperty("delivered", static_cast<int>(delivered));

  EXPECT_LT(frames, 10 * kBatches) << "the sender did not finish";
  EXPECT_GT(deliveredStars, 0u);
  EXPECT_GT(deliveredPluses, 0u);
  EXPECT_LE(delivered, static_cast<std::uint64_t>(kSignals));  // equal ones may merge
  EXPECT_EQ(bytes.size(), 4 * guided + delivered);
  const LineParse parsed = parseLine(bytes);
  EXPECT_TRUE(parsed.ok) << "byte " << parsed.badAt << " of " << bytes.size();
  EXPECT_EQ(parsed.groups, guided);
  EXPECT_EQ(parsed.stars, deliveredStars);
  EXPECT_EQ(parsed.pluses, deliveredPluses);
  EXPECT_TRUE(site.view().cameraPresent());
  EXPECT_EQ(site.boxes.boxes.size(), 1u);
}

}  // namespace
}  // namespace astreval::testing
