// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A camera's side of a frame transfer, written from the bit layouts: turns the image the
// camera should deliver into the register values it presents, edge by edge, and the whole
// port trace a reader must produce. Between some edges the camera is slow (a read with
// the handshake still at the old level and other bits changed), and the bits that carry no
// pixel hold noise, so a reader that keeps the wrong value or skips a mask shows.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "camera/lpt_registers.h"
#include "measure/frame_buffer.h"
#include "platform/recording_port.h"

namespace astreval::testing {

struct ScriptedFrame {
  std::vector<std::uint8_t> data;    // reads of the data register, in order
  std::vector<std::uint8_t> status;  // reads of the status register, in order
  Trace expected;                    // every access the reader makes, in order
};

// An image of grey levels 0..63 that differs from pixel to pixel.
inline FrameBuffer patternFrame(std::uint32_t seed) {
  FrameBuffer frame;
  std::uint32_t x = seed * 2654435761u + 1;
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    for (int c = 0; c < FrameBuffer::kColumns; ++c) {
      x = x * 1664525u + 1013904223u;
      frame.at(r, c) = static_cast<std::uint8_t>(x >> 26);
    }
  }
  return frame;
}

// The codes in the order the camera sends them: the frame turned by a half turn.
inline std::vector<std::uint8_t> codesInArrivalOrder(const FrameBuffer& image) {
  std::vector<std::uint8_t> codes;
  codes.reserve(FrameBuffer::kPixels);
  for (int r = FrameBuffer::kRows - 1; r >= 0; --r) {
    for (int c = FrameBuffer::kColumns - 1; c >= 0; --c) {
      codes.push_back(static_cast<std::uint8_t>(63 - image.at(r, c)));
    }
  }
  return codes;
}

// The command bytes as sendByte puts them on the port, with the camera answering at once.
inline void expectSent(Trace& trace, std::vector<std::uint8_t>& status,
                       std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    status.push_back(lpt::kStatusHandshake);
    trace.insert(trace.end(),
                 {W(lpt::kDataPort, byte), W(lpt::kControlPort, 0x04),
                  R(lpt::kStatusPort, lpt::kStatusHandshake), W(lpt::kControlPort, 0x0E)});
  }
}

// Raw bidirectional edges: data register (bit 0 the handshake) and status register.
struct Edge {
  std::uint8_t data;
  std::uint8_t status;
};

inline std::vector<Edge> bidirectionalEdges(const FrameBuffer& image) {
  const auto codes = codesInArrivalOrder(image);
  std::vector<Edge> edges;
  for (std::size_t k = 0; k < codes.size() / 2; ++k) {
    const std::uint8_t first = codes[2 * k];
    const std::uint8_t second = codes[2 * k + 1];
    const auto handshake = static_cast<std::uint8_t>(k % 2 == 0 ? 1 : 0);
    const auto data = static_cast<std::uint8_t>((first << 1) | ((second & 1) << 7) | handshake);
    const auto noise = static_cast<std::uint8_t>(k % 8);  // status bits 2..0 carry nothing
    edges.push_back({data, static_cast<std::uint8_t>(((second >> 1) << 3) | noise)});
  }
  return edges;
}

// The first edgeCount edges of a bidirectional frame; after them the camera says nothing.
inline ScriptedFrame scriptBidirectional(const std::vector<Edge>& edges, std::size_t edgeCount) {
  ScriptedFrame s;
  expectSent(s.expected, s.status, {7, 3});
  s.status.insert(s.status.end(), {0x08, 0x08, 0x00});
  s.expected.insert(s.expected.end(), {W(lpt::kControlPort, 0x2E), W(lpt::kControlPort, 0x26),
                                       R(lpt::kStatusPort, 0x08), W(lpt::kControlPort, 0x2E),
                                       R(lpt::kStatusPort, 0x08), R(lpt::kStatusPort, 0x00),
                                       W(lpt::kControlPort, 0x26)});
  for (std::size_t k = 0; k < edgeCount; ++k) {
    const Edge& e = edges[k];
    if (k % 5 == 2) {  // the camera is slow: handshake still at the old level
      const auto stale = static_cast<std::uint8_t>(~e.data);  // every bit changed
      s.data.push_back(stale);
      s.expected.push_back(R(lpt::kDataPort, stale));
    }
    s.data.push_back(e.data);
    s.status.push_back(e.status);
    s.expected.insert(s.expected.end(), {R(lpt::kDataPort, e.data), R(lpt::kStatusPort, e.status),
                                         W(lpt::kControlPort, k % 2 == 0 ? 0x2E : 0x26)});
  }
  if (edgeCount == edges.size()) s.expected.push_back(W(lpt::kControlPort, 0x00));
  return s;
}

// The nibbles of a unidirectional frame, in order: four codes in every six.
inline std::vector<std::uint8_t> unidirectionalNibbles(const FrameBuffer& image) {
  const auto codes = codesInArrivalOrder(image);
  std::vector<std::uint8_t> nibbles;
  for (std::size_t g = 0; g < codes.size(); g += 4) {
    const std::uint32_t bits = (std::uint32_t{codes[g]} << 18) |
                               (std::uint32_t{codes[g + 1]} << 12) |
                               (std::uint32_t{codes[g + 2]} << 6) | codes[g + 3];
    for (int i = 0; i < 6; ++i) nibbles.push_back((bits >> (20 - 4 * i)) & 0xF);
  }
  return nibbles;
}

// The first nibbleCount nibbles of a unidirectional frame; after them the camera is silent.
inline ScriptedFrame scriptUnidirectional(const std::vector<std::uint8_t>& nibbles,
                                          std::size_t nibbleCount) {
  ScriptedFrame s;
  expectSent(s.expected, s.status, {7, 2});
  s.expected.push_back(W(lpt::kControlPort, 0x06));
  for (std::size_t i = 0; i < nibbleCount; ++i) {
    const bool high = i % 2 == 0;  // the first nibble of a pair comes with the line high
    const auto value = static_cast<std::uint8_t>((nibbles[i] << 4) | (high ? 0x08 : 0x00) |
                                                 (i % 7 == 3 ? 0x05 : 0x00));
    if (i % 11 == 4) {  // slow camera: line still at the old level, other bits changed
      const auto stale = static_cast<std::uint8_t>((~value & 0xF7) | (high ? 0x00 : 0x08));
      s.status.push_back(stale);
      s.expected.push_back(R(lpt::kStatusPort, stale));
    }
    s.status.push_back(value);
    s.expected.insert(s.expected.end(),
                      {R(lpt::kStatusPort, value), W(lpt::kControlPort, high ? 0x0E : 0x06)});
  }
  return s;
}

inline void load(RecordingPort& port, const ScriptedFrame& s) {
  port.script(lpt::kDataPort, s.data);
  port.script(lpt::kStatusPort, s.status);
}

}  // namespace astreval::testing
