// SPDX-License-Identifier: GPL-3.0-or-later
// The guide update as every tracked frame runs it: the star's and the reference's 16-bit
// positions, the guider's 16-bit offsets of them, its correction over any parameter
// doubles, and the serial output's bytes on a real serial line (a
// pseudo-terminal) with its pauses on a test clock. Whatever the file or the dialog holds
// and wherever the star is, the guider's offsets are those of the positions, the bytes that
// cross the line are the correction's and keep their layout, and no conversion leaves its
// range.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/serial_link.h"
#include "guiding/serial_mount_output.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"

namespace {

// Input layout: focal length, pixel size, RA speed, Dec speed (8-byte doubles, host
// order); referenceX, referenceY, starX, starY, windowLeft, windowTop (16-bit); one byte
// of invert flags.
constexpr std::size_t kPositions = 6;
constexpr std::size_t kInputSize = 4 * sizeof(double) + kPositions * sizeof(std::int16_t) + 1;

// The program's pieces, made once: the line, the link on it, the guider.
struct Rig {
  Rig() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    const char* slave = ptsname(master);
    hold = ::open(slave, O_RDWR | O_NOCTTY);
    termios tio{};
    if (hold < 0 || tcgetattr(hold, &tio) != 0) std::abort();
    cfmakeraw(&tio);
    tcsetattr(hold, TCSANOW, &tio);
    astreval::ComPortMap ports;
    ports.map(1, slave);
    link = std::make_unique<astreval::SerialLink>(clock, boxes, ports);
    link->selectAndOpen(0, 0);
    if (!link->isOpen()) std::abort();
    output = std::make_unique<astreval::SerialMountOutput>(*link);
    guider = std::make_unique<astreval::Guider>(*output);
  }
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64];
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
  }

  int master = -1;
  int hold = -1;
  astreval::GuideParams params;
  astreval::TestTickClock clock{0, 1};
  astreval::RecordingMessageBoxes boxes;
  std::unique_ptr<astreval::SerialLink> link;
  std::unique_ptr<astreval::SerialMountOutput> output;
  std::unique_ptr<astreval::Guider> guider;
};

Rig& rig() {
  static Rig* r = new Rig;  // lives as long as the process
  return *r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkAxis(const astreval::AxisCorrection& a, std::int16_t offset, bool invert) {
  check(a.offset == offset);
  check(a.magnitude >= 0 && a.magnitude <= 63);
  check(a.percent >= 0 && a.percent <= 100);
  // The share of 63, rounded: 63 is 100 %, 0 is 0 %, and the order is kept.
  check(a.percent * 63 >= a.magnitude * 100 - 63 / 2 - 1);
  check(a.percent * 63 <= a.magnitude * 100 + 63 / 2 + 1);
  // Red means clamped to 63 or not sent at all.
  if (a.flagged) check(a.magnitude == 63 || a.magnitude == 0);
  if (offset == 0) check(a.magnitude == 0);
  const int reversed = invert ? -static_cast<int>(offset) : offset;
  check(a.direction == (reversed >= 0 ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kInputSize) return 0;
  Rig& r = rig();
  double reals[4];
  std::memcpy(reals, data, sizeof reals);
  r.params.focalLength = reals[0];
  r.params.pixelSize = reals[1];
  r.params.raDriftSpeed = reals[2];
  r.params.decDriftSpeed = reals[3];
  std::int16_t positions[kPositions];
  std::memcpy(positions, data + sizeof reals, sizeof positions);
  const std::uint8_t flags = data[sizeof reals + sizeof positions];
  const bool invertRa = (flags & 1) != 0;
  const bool invertDec = (flags & 2) != 0;

  const std::uint32_t before = r.clock.GetTickCount();
  const astreval::GuideCorrection c =
      r.guider->guide(astreval::guideOffsets(positions[0], positions[1], positions[2], positions[3],
                                             positions[4], positions[5]),
                      r.params, invertRa, invertDec);
  check(r.guider->lastCorrection().has_value());
  check(r.guider->lastCorrection()->bytes == c.bytes);

  // The guider's offsets: reference minus star, in 16 bits as the program takes them.
  const auto dX = static_cast<std::int16_t>(positions[0] - positions[2] - positions[4]);
  const auto dY = static_cast<std::int16_t>(positions[1] - positions[3] - positions[5]);
  checkAxis(c.ra, dX, invertRa);
  checkAxis(c.dec, dY, invertDec);
  // Bits 2..7 the magnitude, bit 1 the axis, bit 0 the direction; then the opposite
  // direction at magnitude 0 on the same axis.
  check(c.bytes[0] == 4 * c.ra.magnitude + c.ra.direction);
  check(c.bytes[1] == 1 - c.ra.direction);
  check(c.bytes[2] == 4 * c.dec.magnitude + 2 + c.dec.direction);
  check(c.bytes[3] == 2 + (1 - c.dec.direction));
  check((c.bytes[0] & 2) == 0 && (c.bytes[1] & 2) == 0);
  check((c.bytes[2] & 2) != 0 && (c.bytes[3] & 2) != 0);
  // The same bytes crossed the line, in order, with the three pauses of more than 5 ms.
  check(r.drain() == std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
  check(astreval::elapsedTicks(r.clock.GetTickCount(), before) >= 3 * 6);
  return 0;
}
