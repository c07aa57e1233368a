// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "events/guider_control.h"
#include "events/json_rpc.h"
#include "platform/tick_clock.h"
#include "guiding/frame_observer.h"

namespace astreval {

// The guider as the event-monitoring protocol shows it: it hears every frame of the
// acquisition cycle (a frame observer beside the guide log), turns what happened into the
// protocol's events, and answers the protocol's requests through the program's side
// (GuiderControl). Settling and dithering are judged here, on the cycle's clock.
// Everything runs on the window's thread.
class EventMonitor : public FrameObserver {
 public:
  // Where the finished event lines go (the server's broadcast); the line has no CR LF.
  using Emit = std::function<void(const QByteArray& line)>;
  // The wall clock of the events' Timestamp: seconds since 1970.
  using WallClock = std::function<double()>;

  struct Identity {
    std::string host;  // the machine's name
    int instance = 1;
    std::string version;  // the program's
  };

  // control and clock outlive the monitor.
  EventMonitor(GuiderControl& control, TickClock& clock, Identity identity, Emit out);

  void setWallClock(WallClock clock) { wallClock_ = std::move(clock); }
  void seedDither(std::uint32_t seed) { random_.seed(seed); }

  // One request line in, the answer line out (empty for a notification).
  QByteArray handle(const QByteArray& line);
  // The lines a new client gets: Version, then what describes the state now, AppState last.
  std::vector<QByteArray> greeting() const;

  // FrameObserver
  void trackingStarted(const ShownFrame& last) override;
  void frameShown(const ShownFrame& frame) override;
  void trackingStopped(std::uint32_t tick) override;
  void cameraLost(std::uint32_t tick) override;
  void calibrationEvent(const CalibrationEvent& event, std::uint32_t tick) override;

  QString appState() const;
  bool settling() const { return settle_.has_value(); }
  bool paused() const { return paused_; }
  std::uint64_t frame() const { return frame_; }

  // The event lines, each with the common attributes (also for the benchmark).
  QByteArray event(const char* name, QJsonObject attributes = {}) const;
  static QJsonObject guideStep(const ShownFrame& frame, std::uint64_t number, double seconds,
                               const std::string& mount, double averageDistance);

 private:
  struct SettleRule {
    double pixels = 1.5;
    double seconds = 10.0;  // the star within pixels this long
    double timeout = 60.0;  // seconds from the request
  };
  struct Settle {
    SettleRule rule;
    std::uint32_t startTick = 0;
    std::optional<std::uint32_t> insideSince;
    int frames = 0;
    int dropped = 0;
  };

  QJsonValue dispatch(const rpc::Request& request, std::optional<rpc::Error>& error);
  std::optional<SettleRule> settleRule(const QJsonObject& o, std::optional<rpc::Error>& error);
  void beginSettle(const SettleRule& rule);
  void settleStep(const ShownFrame& frame, double distance, bool lost);
  void endSettle(int status, const QString& error);
  void emitEvent(const char* name, QJsonObject attributes = {});
  void emitAppStateIfChanged();
  void updateMountSending();
  // A calibration that ended without completing: the client hears why, and a guide
  // request that waited for it ends.
  void calibrationFailed(const QString& reason);

  GuiderControl& control_;
  TickClock& clock_;
  Identity identity_;
  Emit emit_;
  WallClock wallClock_;
  std::mt19937 random_{std::random_device{}()};

  std::uint64_t frame_ = 0;           // frames shown since the start
  std::uint32_t guideStartTick_ = 0;  // ms, the cycle's clock
  bool paused_ = false;
  bool outputEnabled_ = true;
  bool starLost_ = false;               // the last guided frame lost the star
  bool looping_ = false;                // frames come
  std::optional<FramePoint> lastStar_;  // the star selected, frame pixels
  FramePoint lastWindow_{-1, -1};       // where the last frame's tracking window was
  double averageDistance_ = 0.0;        // pixels, a running mean of the last frames' distances
  std::optional<Settle> settle_;
  QString lastAppState_;
  bool shutdownAsked_ = false;
  bool calibrationRunning_ = false;          // between StartCalibration and its end
  std::optional<SettleRule> guideAfterCal_;  // a guide request waits for the calibration
};

}  // namespace astreval
