// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "camera/lpt_registers.h"
#include "measure/frame_buffer.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"

namespace astreval {

// The frame transfers' loops, some 115,000 port accesses a bidirectional frame, written
// once for any port class. Compiled for the class of the port the program drives (the
// ppdev port, direct access, the simulated camera), every access is a direct call to that
// class rather than a call through PortIo; for a plain PortIo they are what they always
// were. The accesses are the same either way, one for one and in order.
namespace transfer {

// A stored pixel is 63 minus the 6-bit code.
constexpr std::uint8_t kMaxLevel = 63;

// What a poll of a line returns when the camera stopped answering; otherwise the poll
// returns the byte it read last (0..255), so that the value stays in a register.
constexpr int kPollLost = -1;

// Every poll of the camera's lines gives up after this many milliseconds of the tick
// clock; the camera is then lost. The clock is read (and idle() called) only once every
// kReadsPerClockCheck reads, so the bound costs nothing while the camera answers.
constexpr std::int32_t kPollBoundMs = 1000;
constexpr std::uint32_t kReadsPerClockCheck = 1000;

// The slow part of a poll, once the first read missed: reads on until the wanted level,
// and gives up when the camera has not answered for kPollBoundMs. The clock is read only
// every kReadsPerClockCheck reads, so the bound starts counting at the first check; a
// thousand reads take a millisecond or two on a real port, well inside the bound's slack.
template <class Port>
[[gnu::noinline]] int keepPolling(Port& port, TickClock& clock, std::uint16_t address,
                                  std::uint8_t mask, std::uint8_t wanted) {
  std::uint32_t reads = 1;  // the caller's read
  bool timing = false;
  std::uint32_t since = 0;
  for (;;) {
    const std::uint8_t value = port.read(address);
    if ((value & mask) == wanted) return value;
    if (++reads == kReadsPerClockCheck) {
      reads = 0;
      const std::uint32_t now = clock.GetTickCount();
      if (!timing) {
        since = now;
        timing = true;
      } else if (elapsedTicks(now, since) > kPollBoundMs) {
        return kPollLost;
      }
      clock.idle();
    }
  }
}

// Reads address until (value & mask) == wanted and returns the last value read, or
// kPollLost when the camera stopped answering. The first read is inline: the frame readers
// call this once per handshake edge, and a camera that answers costs one read and one test.
template <class Port>
[[gnu::always_inline]] inline int poll(Port& port, TickClock& clock, std::uint16_t address,
                                       std::uint8_t mask, std::uint8_t wanted) {
  const std::uint8_t value = port.read(address);
  return (value & mask) == wanted ? value : keepPolling(port, clock, address, mask, wanted);
}

constexpr std::uint8_t stored(unsigned code) {
  return static_cast<std::uint8_t>(kMaxLevel - code);
}

// Bidirectional transfer: data bits 6..1 are the first code; status bits 7..3 and data
// bit 7 are the second.
constexpr std::uint8_t firstCode(std::uint8_t data) {
  return (data >> 1) & 0x3F;
}
constexpr std::uint8_t secondCode(std::uint8_t data, std::uint8_t status) {
  return static_cast<std::uint8_t>(((status >> 2) & 0x3E) | (data >> 7));
}

// A bidirectional row is 160 handshake edges of two pixels each. Edge e of the row, counted
// from the left, brings the levels of columns 2e + 1 (data bits 6..1) and 2e (status bits
// 7..3 and data bit 7); the camera sends the rightmost edge first.
constexpr int kEdgesPerRow = FrameBuffer::kColumns / 2;

// The levels of edges from..159 of a bidirectional row, from the bytes they brought.
inline void storeLevels(std::uint8_t* row, const std::uint8_t* data, const std::uint8_t* status,
                        int from) {
  for (int e = from; e < kEdgesPerRow; ++e) {
    row[2 * e + 1] = stored(firstCode(data[e]));
    row[2 * e] = stored(secondCode(data[e], status[e]));
  }
}

// The bidirectional frame's pixels, once the handshakes that start it are done; false when
// the camera stopped answering, live then keeps the rows (and part of a row) that came.
// The first code received lands at the bottom right; rows fill right to left, bottom up.
// Each edge's data and status bytes are kept as they come and turned into levels once the
// row is whole, so that no value has to be held across the port's calls.
template <class Port>
bool bidirectionalPixels(Port& port, TickClock& clock, FrameBuffer& live) {
  using namespace lpt;
  std::uint8_t data[kEdgesPerRow];
  std::uint8_t status[kEdgesPerRow];
  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    std::uint8_t* const row = live.row(r);
    for (int e = kEdgesPerRow - 1; e > 0; e -= 2) {  // two edges, four pixels
      int value = poll(port, clock, kDataPort, kDataHandshake, kDataHandshake);
      if (value == kPollLost) {
        storeLevels(row, data, status, e + 1);  // the edges this row brought
        return false;
      }
      data[e] = static_cast<std::uint8_t>(value);
      status[e] = port.read(kStatusPort);
      port.write(kControlPort, kControlWordHigh);

      value = poll(port, clock, kDataPort, kDataHandshake, 0);
      if (value == kPollLost) {
        storeLevels(row, data, status, e);
        return false;
      }
      data[e - 1] = static_cast<std::uint8_t>(value);
      status[e - 1] = port.read(kStatusPort);
      port.write(kControlPort, kControlWordLow);
    }
    storeLevels(row, data, status, 0);
  }
  return true;
}

// The unidirectional frame's pixels, after its command; false when the camera stopped
// answering. One handshake pair: a nibble on status 7..4 while the camera's line is high,
// then one while it is low.
template <class Port>
bool unidirectionalPixels(Port& port, TickClock& clock, FrameBuffer& live) {
  using namespace lpt;
  std::uint8_t a[3];
  std::uint8_t b[3];
  const auto pair = [&](int k) {
    int status = poll(port, clock, kStatusPort, kStatusHandshake, kStatusHandshake);
    if (status == kPollLost) return false;
    port.write(kControlPort, kControlNibbleHigh);
    a[k] = static_cast<std::uint8_t>(status >> 4);
    status = poll(port, clock, kStatusPort, kStatusHandshake, 0);
    if (status == kPollLost) return false;
    port.write(kControlPort, kControlNibbleLow);
    b[k] = static_cast<std::uint8_t>(status >> 4);
    return true;
  };

  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    std::uint8_t* const row = live.row(r);
    // Three pairs, six nibbles, 24 bits: four codes, most significant bit first.
    for (int c = FrameBuffer::kColumns - 1; c > 0; c -= 4) {
      if (!pair(0) || !pair(1) || !pair(2)) return false;
      row[c] = stored((a[0] << 2) | (b[0] >> 2));
      row[c - 1] = stored(((b[0] & 3) << 4) | a[1]);
      row[c - 2] = stored((b[1] << 2) | (a[2] >> 2));
      row[c - 3] = stored(((a[2] & 3) << 4) | b[2]);
    }
  }
  return true;
}

}  // namespace transfer

// The two transfers compiled for one port class; they are handed the port they were
// compiled for (CameraPort keeps the two together).
struct FrameTransfers {
  bool (*bidirectional)(PortIo& port, TickClock& clock, FrameBuffer& live);
  bool (*unidirectional)(PortIo& port, TickClock& clock, FrameBuffer& live);
};

template <class Port>
inline constexpr FrameTransfers kFrameTransfersFor{
    [](PortIo& port, TickClock& clock, FrameBuffer& live) {
      return transfer::bidirectionalPixels(static_cast<Port&>(port), clock, live);
    },
    [](PortIo& port, TickClock& clock, FrameBuffer& live) {
      return transfer::unidirectionalPixels(static_cast<Port&>(port), clock, live);
    }};

// The camera's port and the frame transfers compiled for its class. Made from a port (or a
// pointer to one, or nullptr for none) wherever the port's class is still known: the
// program's entry point, a test, a benchmark. Made from a plain PortIo, the transfers call
// through PortIo. A port class gains only when it is final, so that its reads and writes
// are direct calls.
class CameraPort {
 public:
  CameraPort() = default;
  CameraPort(std::nullptr_t) {}  // NOLINT: no port, as a null PortIo* is
  template <std::derived_from<PortIo> Port>
  CameraPort(Port& port)  // NOLINT: a port is a camera port, as it always was
      : port_(&port), transfers_(&kFrameTransfersFor<Port>) {}
  template <std::derived_from<PortIo> Port>
  CameraPort(Port* port)  // NOLINT: as above; nullptr for none
      : port_(port), transfers_(&kFrameTransfersFor<Port>) {}

  PortIo* get() const { return port_; }
  PortIo& operator*() const { return *port_; }
  explicit operator bool() const { return port_ != nullptr; }
  bool operator==(std::nullptr_t) const { return port_ == nullptr; }
  const FrameTransfers& transfers() const { return *transfers_; }

 private:
  PortIo* port_ = nullptr;
  const FrameTransfers* transfers_ = &kFrameTransfersFor<PortIo>;
};

}  // namespace astreval
