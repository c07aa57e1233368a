// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/sim_camera.h"

#include <algorithm>
#include <cmath>

namespace astreval {

namespace {

// The camera's side of the port. Its own names: the lines as the camera sees them.
constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;

constexpr std::uint8_t kHandshake = 0x08;      // status: the camera's handshake line
constexpr std::uint8_t kPresence = 0x80;       // status: never still while idle
constexpr std::uint8_t kDataHandshake = 0x01;  // data: the second handshake, 12-bit mode
constexpr std::uint8_t kPcHandshake = 0x08;    // control: the PC's handshake line
constexpr std::uint8_t kInitialize = 0x04;     // control: low resets the camera
constexpr std::uint8_t kDataInput = 0x20;      // control: the camera may drive the data
// What an empty printer port's status commonly reads; it never changes.
constexpr std::uint8_t kEmptyPortStatus = 0x7F;
constexpr std::uint8_t kFloatingData = 0xFF;  // undriven data lines

constexpr std::uint8_t kCommandFrame = 7;
constexpr std::uint8_t kCommandBrightness = 11;
constexpr std::uint8_t kCommandTop = 13;
constexpr std::uint8_t kCommandLeft = 15;
constexpr std::uint8_t kCommandLines = 17;
constexpr std::uint8_t kCommandPixelsPerLine = 19;
constexpr std::uint8_t kCommandContrast = 25;
constexpr std::uint8_t kCommandProbe = 29;
constexpr std::uint8_t kCommandWhiteBalance = 31;
constexpr std::uint8_t kFrameTwelveBits = 3;
constexpr std::uint8_t kFrameNibbles = 2;
constexpr std::uint8_t kProbeQuery = 4;

constexpr std::uint32_t kPixels = FrameBuffer::kPixels;
constexpr std::uint32_t kTwelveBitEdges = kPixels / 2;   // two codes per edge
constexpr std::uint32_t kNibbleEdges = kPixels * 3 / 2;  // four codes per six edges
// Before the data, the camera raises and lowers its handshake once (two PC edges).
constexpr std::uint32_t kLeadEdges = 2;

// The exposure of a brightness register value, milliseconds: the guider's own formula.
double shortExposureMs(std::uint8_t brightness) {
  return std::exp(std::log(1.044274) * brightness) / 23.4375 + 0.34;
}

}  // namespace

SimCamera::SimCamera(Sky& sky, TickClock& clock, const Settings& settings)
    : sky_(sky),
      clock_(clock),
      settings_(settings),
      dataLines_(kTwelveBitEdges),
      statusLines_(kNibbleEdges),
      lastReadEnd_(clock.GetTickCount()),
      lastTick_(lastReadEnd_) {}

double SimCamera::nowMs() {
  const std::uint32_t tick = clock_.GetTickCount();
  const std::int32_t step = elapsedTicks(tick, lastTick_);
  lastTick_ = tick;
  if (step > 0) elapsedMs_ += step;  // a clock set back does not turn the sky back
  return elapsedMs_;
}

std::uint8_t SimCamera::read(std::uint16_t address) {
  switch (address) {
    case kStatus: {
      if (!settings_.present) return kEmptyPortStatus;
      // Transfers use every status line; between them the presence line moves at every
      // read, unless the camera has stopped.
      const bool idle = mode_ == Mode::Command || mode_ == Mode::Parameter;
      if (!idle) return status_;
      if (!frozen_) presence_ ^= kPresence;
      return static_cast<std::uint8_t>(status_ | presence_);
    }
    case kData:
      // A unidirectional port reads back its own output latch whatever the control says.
      if (!settings_.bidirectionalPort || !(control_ & kDataInput)) return dataLatch_;
      return settings_.present ? cameraData_ : kFloatingData;
    default:
      return kFloatingData;
  }
}

void SimCamera::write(std::uint16_t address, std::uint8_t value) {
  if (address == kData) {
    dataLatch_ = value;
    return;
  }
  if (address != kControl) return;
  const std::uint8_t before = control_;
  control_ = value;
  if (!settings_.present || frozen_) return;
  if (!(value & kInitialize)) {
    reset();
    return;
  }
  if ((before ^ value) & kPcHandshake) pcEdge((value & kPcHandshake) != 0);
}

void SimCamera::reset() {
  mode_ = Mode::Command;
  status_ = 0;
  cameraData_ = 0;
  byteTaken_ = false;
  edge_ = 0;
}

bool SimCamera::answer() {
  if (frozen_) return false;
  if (settings_.faultAfterEdges && edges_ >= *settings_.faultAfterEdges) {
    frozen_ = true;
    return false;
  }
  ++edges_;
  return true;
}

void SimCamera::pcEdge(bool high) {
  switch (mode_) {
    case Mode::Command:
    case Mode::Parameter:
      if (!high) {
        if (!answer()) return;
        byte_ = dataLatch_;
        byteTaken_ = true;
        status_ |= kHandshake;
      } else if (byteTaken_) {
        if (!answer()) return;
        status_ &= static_cast<std::uint8_t>(~kHandshake);
        byteTaken_ = false;
        if (mode_ == Mode::Command) {
          command_ = byte_;
          mode_ = Mode::Parameter;
        } else {
          mode_ = Mode::Command;
          execute(command_, byte_);
        }
      }
      return;

    case Mode::Probe:
      ++edge_;
      if (edge_ > kLeadEdges + 1 || !answer()) return;
      if (edge_ == 1) status_ = kHandshake;
      if (edge_ == 2) status_ = 0;
      if (edge_ == 3) cameraData_ = kProbeReply;
      return;

    case Mode::FrameBidirectional:
    case Mode::FrameUnidirectional: {
      ++edge_;
      const bool twelveBits = mode_ == Mode::FrameBidirectional;
      const std::uint32_t lead = twelveBits ? kLeadEdges : 0;
      if (edge_ == lead + transferEdges_ + 1) {
        // The PC has taken the last edge: the frame is read, the next exposure begins.
        mode_ = Mode::Command;
        status_ = 0;
        cameraData_ = 0;
        lastReadEnd_ = clock_.GetTickCount();
        ++framesSent_;
        return;
      }
      if (!answer()) return;
      if (twelveBits) {
        if (edge_ <= lead) {
          status_ = edge_ == 1 ? kHandshake : 0;
          return;
        }
        const std::uint32_t k = edge_ - lead - 1;
        cameraData_ = dataLines_[k];
        status_ = statusLines_[k];
      } else {
        status_ = statusLines_[edge_ - 1];
      }
      return;
    }
  }
}

void SimCamera::execute(std::uint8_t command, std::uint8_t parameter) {
  switch (command) {
    case kCommandFrame:
      if (parameter == kFrameTwelveBits) startFrame(Mode::FrameBidirectional);
      if (parameter == kFrameNibbles) startFrame(Mode::FrameUnidirectional);
      break;
    case kCommandProbe:
      if (parameter == kProbeQuery) {
        mode_ = Mode::Probe;
        edge_ = 0;
      }
      break;
    case kCommandBrightness:
      registers_.brightness = parameter;
      break;
    case kCommandLines:
      registers_.lines = parameter;
      break;
    case kCommandPixelsPerLine:
      registers_.pixelsPerLine = parameter;
      break;
    case kCommandTop:
      registers_.top = parameter;
      break;
    case kCommandLeft:
      registers_.left = parameter;
      break;
    case kCommandContrast:
      registers_.contrast = parameter;
      break;
    case kCommandWhiteBalance:
      registers_.whiteBalance = parameter;
      break;
    default:
      break;  // a command this camera does not know: its parameter is dropped
  }
}

void SimCamera::startFrame(Mode mode) {
  if (beforeExposure_) beforeExposure_();
  // A short exposure is taken when the command arrives; a long one has been collecting
  // light since the last frame was read, and ends now.
  const double now = nowMs();
  double ms = shortExposureMs(registers_.brightness);
  double start = now;
  if (registers_.brightness == kLongExposure) {
    ms = std::clamp(static_cast<double>(elapsedTicks(clock_.GetTickCount(), lastReadEnd_)), 0.0,
                    kMaxExposureMs);
    start = std::max(0.0, now - ms);
  }
  lastExposureMs_ = ms;
  sky_.render({ms, registers_.contrast, registers_.whiteBalance, start}, frame_);
  ++frames_;

  // The camera sends the frame from its last stored pixel back to its first; each code is
  // 63 minus the stored level, so a bright star sends small codes.
  const std::uint8_t* const levels = frame_.data();
  const auto code = [levels](std::uint32_t i) {
    return static_cast<std::uint8_t>(Sky::kMaxLevel - levels[kPixels - 1 - i]);
  };
  if (mode == Mode::FrameBidirectional) {
    for (std::uint32_t k = 0; k < kTwelveBitEdges; ++k) {
      const std::uint8_t first = code(2 * k);
      const std::uint8_t second = code(2 * k + 1);
      // Data 6..1 the first code, data 7 the second's bit 0, status 7..3 its bits 5..1;
      // data bit 0 rises on even edges (counting from 0) and falls on odd ones.
      dataLines_[k] = static_cast<std::uint8_t>(((second & 1) << 7) | (first << 1) |
                                                (k % 2 == 0 ? kDataHandshake : 0));
      statusLines_[k] = static_cast<std::uint8_t>((second >> 1) << 3);
    }
    transferEdges_ = kTwelveBitEdges;
  } else {
    for (std::uint32_t g = 0; g < kPixels / 4; ++g) {
      // Four codes, 24 bits, most significant first, as six nibbles on status 7..4 with
      // the handshake high on the first nibble of each pair.
      const std::uint32_t bits = (std::uint32_t{code(4 * g)} << 18) |
                                 (std::uint32_t{code(4 * g + 1)} << 12) |
                                 (std::uint32_t{code(4 * g + 2)} << 6) | code(4 * g + 3);
      for (std::uint32_t m = 0; m < 6; ++m) {
        const std::uint32_t nibble = (bits >> (20 - 4 * m)) & 0x0F;
        statusLines_[6 * g + m] =
            static_cast<std::uint8_t>((nibble << 4) | (m % 2 == 0 ? kHandshake : 0));
      }
    }
    transferEdges_ = kNibbleEdges;
  }
  mode_ = mode;
  edge_ = 0;
}

}  // namespace astreval
