// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// The first parallel port's registers as the camera uses them, and the camera's commands.
namespace astreval::lpt {

// Register addresses (LPT1; no other port is used).
constexpr std::uint16_t kDataPort = 0x378;     // command bytes out; probe reply and pixels in
constexpr std::uint16_t kStatusPort = 0x379;   // camera handshake on bit 3, pixels on 7..3
constexpr std::uint16_t kControlPort = 0x37A;  // the lines the PC drives

// Status register bits.
constexpr std::uint8_t kStatusHandshake = 0x08;  // the camera's handshake line

// Data register bits, when the camera drives the data lines.
constexpr std::uint8_t kDataHandshake = 0x01;  // the camera's second handshake line

// Control register bits (standard PC layout).
constexpr std::uint8_t kStrobe = 0x01;
constexpr std::uint8_t kAutoFeed = 0x02;
constexpr std::uint8_t kInitialize = 0x04;  // active low: clear resets the camera
constexpr std::uint8_t kSelectIn = 0x08;    // the PC's handshake line towards the camera
constexpr std::uint8_t kIrqEnable = 0x10;   // never set
constexpr std::uint8_t kDataInput = 0x20;   // data lines turned to input, the camera drives

// Every value written to the control register.
constexpr std::uint8_t kControlRelease = 0x00;         // port released, data lines output
constexpr std::uint8_t kControlByteOut = kInitialize;  // 0x04
constexpr std::uint8_t kControlNibbleLow = kAutoFeed | kInitialize;                          // 0x06
constexpr std::uint8_t kControlPulse = kStrobe | kAutoFeed | kSelectIn;                      // 0x0B
constexpr std::uint8_t kControlIdle = kAutoFeed | kInitialize | kSelectIn;                   // 0x0E
constexpr std::uint8_t kControlNibbleHigh = kControlIdle;                                    // 0x0E
constexpr std::uint8_t kControlResetStart = kDataInput;                                      // 0x20
constexpr std::uint8_t kControlProbeLow = kDataInput | kInitialize;                          // 0x24
constexpr std::uint8_t kControlWordLow = kDataInput | kAutoFeed | kInitialize;               // 0x26
constexpr std::uint8_t kControlProbeHigh = kDataInput | kInitialize | kSelectIn;             // 0x2C
constexpr std::uint8_t kControlWordHigh = kDataInput | kAutoFeed | kInitialize | kSelectIn;  // 0x2E

static_assert(kControlPulse == 0x0B && kControlIdle == 0x0E && kControlWordHigh == 0x2E);
static_assert(kControlProbeLow == 0x24 && kControlProbeHigh == 0x2C && kControlWordLow == 0x26);

constexpr std::uint8_t kResetData = 0x75;  // on the data lines during the reset

// Camera commands; each is followed by exactly one parameter byte.
constexpr std::uint8_t kCommandFrame = 7;
constexpr std::uint8_t kCommandBrightness = 11;
constexpr std::uint8_t kCommandTop = 13;
constexpr std::uint8_t kCommandLeft = 15;
constexpr std::uint8_t kCommandLines = 17;
constexpr std::uint8_t kCommandPixelsPerLine = 19;
constexpr std::uint8_t kCommandContrast = 25;
constexpr std::uint8_t kCommandPortMode = 29;
constexpr std::uint8_t kCommandWhiteBalance = 31;

// Parameters of the frame and port-mode commands.
constexpr std::uint8_t kFrameBidirectional = 3;   // 12 bits per edge on data and status
constexpr std::uint8_t kFrameUnidirectional = 2;  // a nibble per edge on status 7..4
constexpr std::uint8_t kPortModeQuery = 4;
constexpr std::uint8_t kReplyBidirectional = 0xF7;  // the probe's reply on a bidirectional port
constexpr int kProbeReplyReads = 101;               // reads of the probe's reply at most

}  // namespace astreval::lpt
