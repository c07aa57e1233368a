// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "camera/camera_link.h"
#include "platform/recording_port.h"
#include "tests/camera/frame_script.h"
#include "tests/support/case_name.h"

namespace astreval {
namespace {

using testing::Edge;
using testing::ScriptedFrame;

// The two ways a frame arrives. Bidirectional reads the data and status registers at each
// handshake edge and gets two pixels of six bits; Unidirectional reads only the status register,
// four bits at a time, so four pixels take six reads.
enum class Mode { Bidirectional, Unidirectional };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Bidirectional ? "Bidirectional" : "Unidirectional";
}

// What the camera sends for image, cut after `fraction` of its handshake edges.
ScriptedFrame scriptFor(Mode mode, const FrameBuffer& image, double fraction = 1.0) {
  // A whole frame of 320 by 240 pixels is 38400 edges or 115200 nibbles. A fraction of 1.0 gives
  // exactly edges.size(), on which scriptBidirectional adds the closing control write; a smaller
  // fraction leaves that write out, as the reader is then expected to give up.
  if (mode == Mode::Bidirectional) {
    const auto edges = testing::bidirectionalEdges(image);
    return testing::scriptBidirectional(edges, static_cast<std::size_t>(fraction * edges.size()));
  }
  const auto nibbles = testing::unidirectionalNibbles(image);
  return testing::scriptUnidirectional(nibbles,
                                       static_cast<std::size_t>(fraction * nibbles.size()));
}

// Each test gets a fresh port, clock and link. A test loads the port's script before it calls
// readFrame, and may load and read again on the same link, as the dark-frame test does. The
// clock's start at 5000 is the origin from which the lost-camera test measures its wait.
class FrameTransfer : public ::testing::TestWithParam<Mode> {
 protected:
  FrameRead readFrame() {
    return GetParam() == Mode::Bidirectional
               ? link_.readFrameBidirectional(live_, dark_, darkRequested_)
               : link_.readFrameUnidirectional(live_, dark_, darkRequested_);
  }

  RecordingPort port_;
  TestTickClock clock_{5000};
  // Declared after port_ and clock_, because members are initialised in declaration order and the
  // link is constructed from both.
  CameraLink link_{port_, clock_};
  FrameBuffer live_;
  FrameBuffer dark_;
  // Passed to the reader by reference and changed by it: a whole frame clears the request, a lost
  // one leaves it set.
  bool darkRequested_ = false;
};

TEST_P(FrameTransfer, WholeFrameTraceAndEveryPixel) {
  const FrameBuffer image = testing::patternFrame(1);
  const ScriptedFrame script = scriptFor(GetParam(), image);
  testing::load(port_, script);
  live_.fill(0xFF);  // no grey level: a pixel left unwritten shows

  const FrameRead read = readFrame();
  EXPECT_EQ(read.result, LinkResult::Ok);
  EXPECT_FALSE(read.darkServed);
  // Equal lengths are required first. After that, a mismatch that stops at the log's end means the
  // two traces are the same, and any other position is the first access that went wrong.
  ASSERT_EQ(port_.log().size(), script.expected.size());
  EXPECT_TRUE(port_.log() == script.expected);  // (too long to print when it fails)
  const auto mismatch = std::mismatch(port_.log().begin(), port_.log().end(),
                                      script.expected.begin(), script.expected.end());
  if (mismatch.first != port_.log().end()) {
    ADD_FAILURE() << "first difference at access " << (mismatch.first - port_.log().begin()) << ": "
                  << *mismatch.first << " instead of " << *mismatch.second;
  }
  // Nothing scripted is left over on the data register (0x378) or the status register (0x379), so
  // the reader took every value the camera presented.
  EXPECT_EQ(port_.pending(0x378), 0u);
  EXPECT_EQ(port_.pending(0x379), 0u);
  EXPECT_TRUE(live_ == image);
  EXPECT_EQ(dark_, FrameBuffer());    // untouched without a request
  EXPECT_EQ(clock_.idleCalls(), 0u);  // a camera that answers costs no clock reads
}

TEST_P(FrameTransfer, DarkRequestIsServedByTheNextFrameOnly) {
  const FrameBuffer first = testing::patternFrame(2);
  const FrameBuffer second = testing::patternFrame(3);
  darkRequested_ = true;

  testing::load(port_, scriptFor(GetParam(), first));
  FrameRead read = readFrame();
  EXPECT_EQ(read.result, LinkResult::Ok);
  EXPECT_TRUE(read.darkServed);
  EXPECT_FALSE(darkRequested_);
  EXPECT_TRUE(live_ == first);
  EXPECT_TRUE(dark_ == first);

  // The first script is used up by now, so the second frame is loaded onto the same port. The
  // request was cleared by the first frame, so dark_ must still hold that one after live_ has
  // moved on.
  testing::load(port_, scriptFor(GetParam(), second));
  read = readFrame();
  EXPECT_EQ(read.result, LinkResult::Ok);
  EXPECT_FALSE(read.darkServed);
  EXPECT_TRUE(live_ == second);
  EXPECT_TRUE(dark_ == first);
}

// The camera freezes halfway through a frame: status and data stay as they were.
TEST_P(FrameTransfer, CameraLostMidFrameEndsWithinTheBound) {
  // Half a frame is 19200 edges or 57600 nibbles, either way 38400 pixels: the camera stops
  // exactly after 120 rows.
  const ScriptedFrame script = scriptFor(GetParam(), testing::patternFrame(4), 0.5);
  testing::load(port_, script);
  darkRequested_ = true;

  const FrameRead read = readFrame();
  EXPECT_EQ(read.result, LinkResult::Lost);
  EXPECT_FALSE(read.darkServed);
  EXPECT_TRUE(darkRequested_);  // kept for a whole frame
  EXPECT_EQ(dark_, FrameBuffer());

  const Trace& log = port_.log();
  // The log must run past the script, since the reader goes on polling after the last scripted
  // value. The checks below index from the script's end and need at least one access there.
  ASSERT_GT(log.size(), script.expected.size());
  EXPECT_TRUE(std::equal(script.expected.begin(), script.expected.end(), log.begin()));
  // The handshake is bit 0 of the data register in bidirectional mode and bit 3 of the status
  // register in unidirectional mode, so that is the register a waiting reader reads.
  const std::uint16_t polled = GetParam() == Mode::Bidirectional ? 0x378 : 0x379;
  // The tail must be one access repeated, same address and same value, so the reader touches
  // nothing else while it waits or when it gives up.
  EXPECT_TRUE(std::all_of(log.begin() + static_cast<std::ptrdiff_t>(script.expected.size()),
                          log.end(), [&](const PortAccess& a) { return a == log.back(); }));
  EXPECT_EQ(log.back().address, polled);
  // Counted from the clock's start, so the command and the half that did arrive are included. Only
  // 2 ms are allowed beyond the bound, which leaves the answered part almost no time of its own.
  const std::int32_t waited = elapsedTicks(clock_.GetTickCount(), 5000);
  EXPECT_GE(waited, CameraLink::kPollBoundMs);
  EXPECT_LE(waited, CameraLink::kPollBoundMs + 2);
}

// No script is loaded here. The two writes are the byte 7 and the control write that announces it;
// a third would mean the reader went on with the handshake or sent the second command byte
// unanswered. At least one status read must follow them.
TEST_P(FrameTransfer, LostOnTheFrameCommand) {
  darkRequested_ = true;
  const FrameRead read = readFrame();  // status never rises: the 7 is not taken
  EXPECT_EQ(read.result, LinkResult::Lost);
  ASSERT_GE(port_.log().size(), 3u);
  EXPECT_EQ(port_.log()[0], W(0x378, 7));
  EXPECT_EQ(std::count_if(port_.log().begin(), port_.log().end(),
                          [](const PortAccess& a) { return a.kind == PortAccess::Kind::Write; }),
            2);
  EXPECT_TRUE(darkRequested_);
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameTransfer,
                         ::testing::Values(Mode::Bidirectional, Mode::Unidirectional), modeName);

// A camera lost partway through a row: every pixel it sent whole is in place, the rest of
// the frame as it was. A bidirectional edge brings two pixels; a unidirectional group of
// six nibbles brings four, and a group cut short brings none.
struct CutCase {
  Mode mode;
  std::size_t sent;  // handshake edges (bidirectional) or nibbles (unidirectional)
  int pixelsKept;    // in arrival order: row 239 from column 319 leftwards, then row 238...
};

class FrameCutShort : public ::testing::TestWithParam<CutCase> {};

// The frame is filled with 0xFF, which no six-bit grey level can equal, so pixels the reader left
// alone can be told from those it stored. Both kinds are checked: a pixel missing from the sent
// part fails, and so does one written beyond it.
TEST_P(FrameCutShort, PixelsSentBeforeTheCameraWasLostAreKept) {
  const CutCase& c = GetParam();
  const FrameBuffer image = testing::patternFrame(7);
  RecordingPort port;
  TestTickClock clock{5000};
  CameraLink link(port, clock);
  FrameBuffer live;
  live.fill(0xFF);  // no grey level
  FrameBuffer dark;
  bool requested = false;
  FrameRead read;
  if (c.mode == Mode::Bidirectional) {
    testing::load(port, testing::scriptBidirectional(testing::bidirectionalEdges(image), c.sent));
    read = link.readFrameBidirectional(live, dark, requested);
  } else {
    testing::load(port,
                  testing::scriptUnidirectional(testing::unidirectionalNibbles(image), c.sent));
    read = link.readFrameUnidirectional(live, dark, requested);
  }
  ASSERT_EQ(read.result, LinkResult::Lost);
  int wrong = 0;
  // i counts pixels in arrival order and is turned back into a place in the image: i = 324 gives
  // row 239 - 1 = 238 and column 319 - 4 = 315.
  for (int i = 0; i < FrameBuffer::kPixels; ++i) {
    const int r = FrameBuffer::kRows - 1 - i / FrameBuffer::kColumns;
    const int column = FrameBuffer::kColumns - 1 - i % FrameBuffer::kColumns;
    const std::uint8_t wanted = i < c.pixelsKept ? image.at(r, column) : 0xFF;
    // The increment sits in the condition, so every wrong pixel is counted while only the first
    // five are reported.
    if (live.at(r, column) != wanted && ++wrong <= 5) {
      ADD_FAILURE() << "pixel " << i << " (row " << r << ", column " << column << ") is "
                    << int{live.at(r, column)} << " instead of " << int{wanted};
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A row takes 160 edges or 480 nibbles. 480 + 13 nibbles are a row, two whole groups and one
// nibble over, so 320 + 8 pixels stay. The cuts at 76 and 77 edges into a row stop the camera with
// the reader waiting for a high and for a low handshake.
INSTANTIATE_TEST_SUITE_P(
    Cuts, FrameCutShort,
    ::testing::Values(CutCase{Mode::Bidirectional, 0, 0}, CutCase{Mode::Bidirectional, 1, 2},
                      CutCase{Mode::Bidirectional, 160, 320},
                      CutCase{Mode::Bidirectional, 162, 324},
                      CutCase{Mode::Bidirectional, 160 * 100 + 76, 320 * 100 + 152},
                      CutCase{Mode::Bidirectional, 160 * 100 + 77, 320 * 100 + 154},
                      CutCase{Mode::Unidirectional, 5, 0}, CutCase{Mode::Unidirectional, 6, 4},
                      CutCase{Mode::Unidirectional, 480 + 13, 320 + 8},
                      CutCase{Mode::Unidirectional, 480 * 7, 320 * 7}),
    [](const auto& info) {
      const CutCase& c = info.param;
      return testing::caseNameOf(c.mode == Mode::Bidirectional ? "Edges" : "Nibbles", c.sent);
    });

// Bit layouts, with the values a camera really presents at the extremes. The first group
// of the frame lands at row 239 from column 319 leftwards; the last at row 0 ending in
// column 0.
struct EdgeCase {
  // Edge 0 comes with the handshake bit high and edge 1 with it low, so data must be odd for edge
  // 0 and even for edge 1; otherwise the reader takes the value for a camera that has not answered
  // yet.
  std::size_t edge;  // which of the frame's first two edges carries the values
  std::uint8_t data;
  std::uint8_t status;
  std::array<std::uint8_t, 2> stored;  // the two pixels this edge stores
};

class BidirectionalLayout : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(BidirectionalLayout, TwelveBitsMakeTwoPixels) {
  const EdgeCase& c = GetParam();
  std::vector<Edge> edges = testing::bidirectionalEdges(testing::patternFrame(5));
  // Replaced before the script is made, so the expected trace and any stale read follow from the
  // new values. The rest of the frame keeps its pattern and lets the read end with Ok.
  edges[c.edge] = {c.data, c.status};
  RecordingPort port;
  TestTickClock clock;
  testing::load(port, testing::scriptBidirectional(edges, edges.size()));
  FrameBuffer live;
  FrameBuffer dark;
  bool requested = false;
  ASSERT_EQ(CameraLink(port, clock).readFrameBidirectional(live, dark, requested).result,
            LinkResult::Ok);
  const int column = 319 - 2 * static_cast<int>(c.edge);
  EXPECT_EQ(live.at(239, column), c.stored[0]);
  EXPECT_EQ(live.at(239, column - 1), c.stored[1]);
}

// Data bits 6..1 are the first code; status bits 7..3 are the upper five bits of the second, whose
// lowest is data bit 7. A pixel is 63 less its code. Data 0x40 with status 0x80 gives codes 32 and
// 32, so 31 and 31; data 0x80 with status 0 gives 0 and 1, so 63 and 62.
INSTANTIATE_TEST_SUITE_P(
    Values, BidirectionalLayout,
    ::testing::Values(EdgeCase{0, 0xFF, 0xF8, {0, 0}}, EdgeCase{0, 0x01, 0x00, {63, 63}},
                      EdgeCase{0, 0x01, 0x07, {63, 63}},  // bits 2..0
                      EdgeCase{1, 0x80, 0x00, {63, 62}}, EdgeCase{1, 0x02, 0x08, {62, 61}},
                      EdgeCase{1, 0x40, 0x80, {31, 31}}),
    [](const auto& info) {
      const EdgeCase& c = info.param;
      // The status belongs in the name: two cases share edge 0 and data 0x01 and differ only in
      // it.
      return testing::caseNameOf("Edge", c.edge, "Data", testing::hexOf(std::array{c.data}),
                                 "Status", testing::hexOf(std::array{c.status}));
    });

struct NibbleCase {
  std::array<std::uint8_t, 6> nibbles;
  std::array<std::uint8_t, 4> stored;  // columns c, c-1, c-2, c-3
};

class UnidirectionalLayout : public ::testing::TestWithParam<NibbleCase> {};

TEST_P(UnidirectionalLayout, SixNibblesMakeFourPixels) {
  const NibbleCase& c = GetParam();
  std::vector<std::uint8_t> nibbles = testing::unidirectionalNibbles(testing::patternFrame(6));
  // The first group of the frame, and the last.
  std::copy(c.nibbles.begin(), c.nibbles.end(), nibbles.begin());
  // The frame's length is a multiple of six nibbles, so the last six are a whole group. It ends in
  // row 0, columns 3 down to 0, and shows a reader that loses its place by the end.
  std::copy(c.nibbles.begin(), c.nibbles.end(), nibbles.end() - 6);
  RecordingPort port;
  TestTickClock clock;
  testing::load(port, testing::scriptUnidirectional(nibbles, nibbles.size()));
  FrameBuffer live;
  FrameBuffer dark;
  bool requested = false;
  ASSERT_EQ(CameraLink(port, clock).readFrameUnidirectional(live, dark, requested).result,
            LinkResult::Ok);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(live.at(239, 319 - i), c.stored[i]) << "first group, pixel " << i;
    EXPECT_EQ(live.at(0, 3 - i), c.stored[i]) << "last group, pixel " << i;
  }
}

// Six nibbles, highest first, make 24 bits that split into four codes of six. 6 C 6 6 F 8 is
// 011011 000110 011011 111000, codes 27, 6, 27 and 56, stored as 36, 57, 36 and 7.
INSTANTIATE_TEST_SUITE_P(
    Values, UnidirectionalLayout,
    ::testing::Values(NibbleCase{{0x6, 0xC, 0x6, 0x6, 0xF, 0x8}, {36, 57, 36, 7}},
                      NibbleCase{{0xF, 0xF, 0xF, 0xF, 0xF, 0xF}, {0, 0, 0, 0}},
                      NibbleCase{{0x0, 0x0, 0x0, 0x0, 0x0, 0x0}, {63, 63, 63, 63}},
                      NibbleCase{{0x8, 0x0, 0x0, 0x0, 0x0, 0x1}, {31, 63, 63, 62}},
                      NibbleCase{{0x0, 0x3, 0x0, 0x2, 0x0, 0x0}, {63, 15, 55, 63}}),
    [](const auto& info) { return "Nibbles" + testing::hexOf(info.param.nibbles); });

}  // namespace
}  // namespace astreval
