// computeCorrection over any parameter doubles and offsets: whatever the file or the
// dialog holds, the bytes keep their layout and no conversion leaves its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "guiding/guide_corrections.h"

namespace {

// Input layout: focal length, pixel size, RA speed, Dec speed (8-byte doubles, host
// order), dX, dY (16-bit), one byte of invert flags.
constexpr std::size_t kInputSize = 4 * sizeof(double) + 2 * sizeof(std::int16_t) + 1;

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kInputSize) return 0;
  astreval::GuideParams params;
  double reals[4];
  std::memcpy(reals, data, sizeof reals);
  params.focalLength = reals[0];
  params.pixelSize = reals[1];
  params.raDriftSpeed = reals[2];
  params.decDriftSpeed = reals[3];
  std::int16_t dX;
  std::int16_t dY;
  std::memcpy(&dX, data + sizeof reals, sizeof dX);
  std::memcpy(&dY, data + sizeof reals + sizeof dX, sizeof dY);
  const std::uint8_t flags = data[sizeof reals + 2 * sizeof(std::int16_t)];
  const bool invertRa = (flags & 1) != 0;
  const bool invertDec = (flags & 2) != 0;

  const astreval::GuideCorrection c =
      astreval::computeCorrection(dX, dY, params, invertRa, invertDec);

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
  return 0;
}
