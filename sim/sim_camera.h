// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "measure/frame_buffer.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"
#include "sim/sky.h"

namespace astreval {

// A greyscale camera on the parallel port, answering the port's registers as the real
// one does, with a Sky in front of its lens. It is driven only by the control and data
// writes and the register reads of whoever talks to it.
//
// - Initialize low on the control lines (0x00, 0x0B, 0x20) resets its protocol state.
// - While idle its status lines are never still (bit 7 changes at every read), which is
//   how a camera is told from an empty port; bit 3 is its handshake line.
// - A byte is taken when the PC's handshake line (control bit 3) falls, answered with
//   status bit 3 high, and released with bit 3 low when the PC's line rises again. A
//   command byte is followed by one parameter byte.
// - Command 7 starts a frame: parameter 3 sends 12 bits per PC edge on data 7..1 and
//   status 7..3 (data bit 0 the camera's handshake), parameter 2 a nibble per edge on
//   status 7..4 (status bit 3 the handshake). Command 29 answers 247 on the data lines.
//   Commands 11, 13, 15, 17, 19, 25 and 31 set registers.
// - The frame is exposed when its command arrives: the brightness register is the
//   exposure (the guider's formula, 0.38 to 381 ms for 0..210); at 255 the exposure is the
//   time since the end of the last frame read, ending now. The sky is told when, on its
//   clock: milliseconds since the camera was made. The frame is sent first code last pixel:
//   row 239, column 319 first, so the stored frame shows the sky upright. The geometry
//   registers are kept but do not change the frame, always 320 x 240.
class SimCamera final : public PortIo {
 public:
  struct Settings {
    bool present = true;            // false: an empty port whose status lines never change
    bool bidirectionalPort = true;  // false: a port that cannot read its data lines back
    // The camera stops answering (status and data lines frozen) after this many of its
    // handshake edges.
    std::optional<std::uint64_t> faultAfterEdges;
  };
  struct Registers {
    std::uint8_t brightness = 0;
    std::uint8_t lines = 0;
    std::uint8_t pixelsPerLine = 0;
    std::uint8_t top = 0;
    std::uint8_t left = 0;
    std::uint8_t contrast = 200;
    std::uint8_t whiteBalance = 150;
  };

  static constexpr std::uint8_t kProbeReply = 247;     // command 29's answer
  static constexpr std::uint8_t kLongExposure = 255;   // brightness: exposure by time
  static constexpr double kMaxExposureMs = 600'000.0;  // a long exposure saturates here

  SimCamera(Sky& sky, TickClock& clock, const Settings& settings);  // both outlive it

  std::uint8_t read(std::uint16_t address) override;
  void write(std::uint16_t address, std::uint8_t value) override;

  // Runs just before each exposure is rendered: the mount updates the pointing here.
  void setBeforeExposure(std::function<void()> hook) { beforeExposure_ = std::move(hook); }

  // The frame last rendered, as the guider stores it (levels 0..63, row 0 at the top).
  const FrameBuffer& lastFrame() const { return frame_; }
  double lastExposureMs() const { return lastExposureMs_; }
  std::uint64_t framesExposed() const { return frames_; }
  std::uint64_t framesSent() const { return framesSent_; }  // transfers run to their end
  std::uint64_t handshakeEdges() const { return edges_; }
  bool faulted() const { return frozen_; }
  const Registers& registers() const { return registers_; }

 private:
  enum class Mode { Command, Parameter, Probe, FrameBidirectional, FrameUnidirectional };

  void reset();
  void pcEdge(bool high);
  bool answer();  // one handshake edge of the camera; false once it has stopped
  void execute(std::uint8_t command, std::uint8_t parameter);
  void startFrame(Mode mode);
  double nowMs();  // milliseconds since the camera was made, never running backwards

  Sky& sky_;
  TickClock& clock_;
  Settings settings_;
  Registers registers_;
  std::function<void()> beforeExposure_;

  std::uint8_t control_ = 0x0C;  // the PC's lines as last written; 0x0C as the BIOS leaves them
  std::uint8_t dataLatch_ = 0;   // the PC's data register as last written
  std::uint8_t cameraData_ = 0;  // what the camera drives on the data lines
  std::uint8_t status_ = 0;      // the camera's status lines but the presence bit
  std::uint8_t presence_ = 0;    // toggles while idle
  Mode mode_ = Mode::Command;
  std::uint8_t byte_ = 0;  // byte taken at the PC's falling edge
  bool byteTaken_ = false;
  std::uint8_t command_ = 0;               // awaiting its parameter
  std::uint32_t edge_ = 0;                 // PC edges since the transfer began
  std::vector<std::uint8_t> dataLines_;    // bidirectional: one entry per edge
  std::vector<std::uint8_t> statusLines_;  // both modes: one entry per edge
  std::uint32_t transferEdges_ = 0;
  std::uint64_t edges_ = 0;
  bool frozen_ = false;

  FrameBuffer frame_;
  std::uint32_t lastReadEnd_;
  std::uint32_t lastTick_;
  double elapsedMs_ = 0.0;
  double lastExposureMs_ = 0.0;
  std::uint64_t frames_ = 0;
  std::uint64_t framesSent_ = 0;
};

}  // namespace astreval
