// SPDX-License-Identifier: GPL-3.0-or-later
// A FITS file handed over whole (an INDI BLOB's bytes): a camera's 16-bit image becomes the
// image's counts where it lies, without a copy, and every file decodes exactly as it does
// from bytes the decoder may not keep: the same image, or the same refusal.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "camera/fits_image.h"
#include "tests/support/fits_maker.h"

namespace astreval::testing {
namespace {

// Physical values over the whole 16-bit range, 0 and 65535 included.
double wide(long x, long y) {
  // The values are whole numbers, so the double holds them exactly and they can be compared with
  // ==. The factors scatter neighbouring pixels: wide(1, 0) is 7919, and wide(0, 1) is 104729 -
  // 65536 = 39193. Both terms are non-negative for pixel coordinates, so the remainder is too.
  return static_cast<double>((x * 7919 + y * 104729) % 65536);
}

// The file comes by value, so the caller's bytes stay whole. A size beyond the file's own would
// append zero bytes instead of cutting; the cases here ask for less than the whole file.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> file, std::size_t size) {
  file.resize(size);
  return file;
}

// A hand-made header over data of a pattern (so that a conversion that goes wrong shows).
std::vector<std::uint8_t> handMade(const std::vector<std::string>& cards, std::size_t dataBytes) {
  std::vector<std::uint8_t> file = handMadeFits(cards, dataBytes);
  // The pattern goes over the last dataBytes bytes, so it relies on handMadeFits ending the file
  // with the data and no padding after it. i * 37 alone would repeat every 256 bytes; i / 256
  // shifts each run, so byte 0 is 0, byte 1 is 37, byte 256 is 1 and byte 257 is 38.
  for (std::size_t i = 0; i < dataBytes; ++i)
    file[file.size() - dataBytes + i] = static_cast<std::uint8_t>(i * 37 + i / 256);
  return file;
}

// zero and scale are the text of the card's value, not numbers, so that a case can choose the
// spelling ("32768.0", "3.2768E4"). An empty text leaves the card out altogether.
std::vector<std::string> shortCards(const std::string& zero, const std::string& scale,
                                    int extraCards = 0) {
  // Several cases replace or swap cards by index: 0 is SIMPLE, 3 is NAXIS1 and 4 is NAXIS2, so
  // this order must stay. The image is 40 by 30 pixels of two bytes, hence the 40 * 30 * 2 bytes
  // of data the cases ask for.
  std::vector<std::string> cards = {fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"),
                                    fitsCard("NAXIS", "2"), fitsCard("NAXIS1", "40"),
                                    fitsCard("NAXIS2", "30")};
  // The extra cards stand before BZERO and BSCALE to push these back. A header block of 2880 bytes
  // holds 36 cards of 80; with 40 extra cards BZERO is the 46th, so a reader that stops after one
  // block misses it.
  for (int i = 0; i < extraCards; ++i) cards.push_back("HISTORY card " + std::to_string(i));
  if (!zero.empty()) cards.push_back(fitsCard("BZERO", zero));
  if (!scale.empty()) cards.push_back(fitsCard("BSCALE", scale));
  return cards;
}

// The file is held as a function, so its bytes are built when the test runs, not when the cases
// are registered. The name becomes the end of the test's name, for which GoogleTest wants letters
// and digits and no duplicates.
struct InPlaceCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> file;
  bool inPlace;  // the image's counts are the bytes handed over
};
class FitsHandedOver : public ::testing::TestWithParam<InPlaceCase> {};

// The same bytes go through both overloads: a pointer and size, which the decoder may only read,
// and a vector moved in, which it may reuse. The first result is the reference for the second, for
// refused files as well as decoded ones.
TEST_P(FitsHandedOver, DecodesAsFromBytesItMayNotKeep) {
  const std::vector<std::uint8_t> file = GetParam().file();
  SensorImage copied;
  const FitsDecode fromCopy = decodeFits(file.data(), file.size(), copied);

  std::vector<std::uint8_t> handed = file;
  // The address is taken before the move, since handed no longer owns the buffer afterwards.
  // Moving a vector passes its buffer on without relocating it, so this address still identifies
  // the bytes handed over.
  const std::uint8_t* const where = handed.data();
  SensorImage kept;
  const FitsDecode fromKept = decodeFits(std::move(handed), kept);

  EXPECT_EQ(fromKept.ok, fromCopy.ok);
  EXPECT_EQ(fromKept.error, fromCopy.error);
  EXPECT_EQ(kept.width, copied.width);
  EXPECT_EQ(kept.height, copied.height);
  EXPECT_EQ(kept.unitsPerLevel, copied.unitsPerLevel);
  // A failure here says only that the counts differ; the size check that follows tells a wrong
  // length from wrong pixels.
  EXPECT_TRUE(kept.counts == copied.counts);
  EXPECT_EQ(kept.counts.size(), copied.counts.size());
  EXPECT_TRUE(kept.values == copied.values);
  // A false flag asserts nothing about where the counts lie; such a case only demands equal
  // results. For a true one the decode must also succeed, or two identical refusals would pass the
  // comparisons above.
  if (GetParam().inPlace) {
    ASSERT_TRUE(fromKept.ok) << fromKept.error;
    // where is the first byte of the file, its header included, while the pixels start at least
    // 2880 bytes later. The counts must therefore begin where the header was. The casts let
    // pointers to different element types be compared, and make a failure print addresses instead
    // of text.
    EXPECT_EQ(static_cast<const void*>(kept.counts.data()), static_cast<const void*>(where));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FitsHandedOver,
    ::testing::Values(
        InPlaceCase{"Camera320x240",
                    [] {
                      // For USHORT_IMG cfitsio stores signed big-endian shorts with BZERO 32768,
                      // so each stored value is the count less 32768: 0 is stored as -32768 (bytes
                      // 80 00) and 65535 as 32767 (bytes 7F FF).
                      return makeFits(USHORT_IMG, {320, 240}, wide);
                    },
                    true},
        InPlaceCase{"Camera1024x512",
                    [] {
                      return makeFits(USHORT_IMG, {1024, 512}, wide);
                    },
                    true},
        InPlaceCase{"OddSize7x5",
                    [] {
                      // 35 pixels, an odd number, leave a remainder for a conversion that takes
                      // several pixels at a time.
                      return makeFits(USHORT_IMG, {7, 5}, wide);
                    },
                    true},
        InPlaceCase{"OnePixel",
                    [] {
                      return makeFits(USHORT_IMG, {1, 1}, wide);
                    },
                    true},
        // The last block's padding left off: the image is all there.
        InPlaceCase{"WithoutTheLastBlocksPadding",
                    [] {
                      // One header block and 33 * 17 pixels of two bytes make 2880 + 1122 = 4002
                      // bytes, short of the 5760 that two full blocks take.
                      return cut(makeFits(USHORT_IMG, {33, 17}, wide), 2880 + 33 * 17 * 2);
                    },
                    true},
        InPlaceCase{"HeaderOfTwoBlocks",
                    [] { return handMade(shortCards("32768", "1", 40), 40 * 30 * 2); }, true},
        InPlaceCase{"WithoutBscale", [] { return handMade(shortCards("32768", ""), 40 * 30 * 2); },
                    true},
        InPlaceCase{"BzeroWithAPoint",
                    [] { return handMade(shortCards("32768.0", "1.0"), 40 * 30 * 2); }, true},
        InPlaceCase{"BzeroWithAnExponent",
                    [] { return handMade(shortCards("3.2768E4", ""), 40 * 30 * 2); }, true},
        // A header read otherwise than the plain way goes to cfitsio, which decides.
        InPlaceCase{"BzeroWithADExponent",
                    [] { return handMade(shortCards("3.2768D4", ""), 40 * 30 * 2); }, false},
        InPlaceCase{"BzeroInHex", [] { return handMade(shortCards("0x8000", ""), 40 * 30 * 2); },
                    false},
        InPlaceCase{"KeysInSmallLetters",
                    [] {
                      // No regular BZERO card is written, so the one in small letters is the only
                      // source of the offset.
                      std::vector<std::string> cards = shortCards("", "");
                      cards.push_back("bzero   =                32768");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"BzeroTwice",
                    [] {
                      // The two cards contradict each other, 32768 against 0, so taking the wrong
                      // one shifts every count.
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back(fitsCard("BZERO", "0"));
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"SimpleFalse",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards[0] = fitsCard("SIMPLE", "F");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"AxesOutOfOrder",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      std::swap(cards[3], cards[4]);
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"SignedWidth",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards[3] = fitsCard("NAXIS1", "+40");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"BeyondAnySensor",
                    [] {
                      // The header claims 200000 * 200000 * 2 = 80,000,000,000 bytes, more than 32
                      // bits can count, over a file with 2400 bytes of data.
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards[3] = fitsCard("NAXIS1", "200000");
                      cards[4] = fitsCard("NAXIS2", "200000");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"PcountAndGcountPlain",
                    [] {
                      // These are the values that add nothing to the data's size, so the cards
                      // alone must not keep the image from being decoded in place.
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back(fitsCard("PCOUNT", "0"));
                      cards.push_back(fitsCard("GCOUNT", "1"));
                      return handMade(cards, 40 * 30 * 2);
                    },
                    true},
        InPlaceCase{"PcountOfFive",
                    [] {
                      // PCOUNT adds elements to the data: (5 + 1200) * 2 = 2410 bytes, hence the
                      // 10 bytes beyond the image.
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back(fitsCard("PCOUNT", "5"));
                      return handMade(cards, 40 * 30 * 2 + 10);
                    },
                    false},
        InPlaceCase{"NegativePcount",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back(fitsCard("PCOUNT", "-1"));
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"GcountOfNone",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back(fitsCard("GCOUNT", "0"));
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        // Cards that cfitsio reads by rules of its own: a key cut at its first blank, "="
        // further on, a value indicator other than "= ", text after END.
        InPlaceCase{"PcountWithAQuoteInItsKey",
                    [] {
                      // The "=" is in the ninth column as usual, but the eight columns of the key
                      // hold PCOUNT, a blank and a quote. The 10 extra bytes fit a PCOUNT of 5.
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back("PCOUNT '=                    5");
                      return handMade(cards, 40 * 30 * 2 + 10);
                    },
                    false},
        InPlaceCase{"GcountWithItsEqualsFurtherOn",
                    [] {
                      // Three blanks put the "=" in the tenth column instead of the ninth, and the
                      // value is a logical T where a number belongs.
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back("GCOUNT   =                   T");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"BscaleWithoutAnEquals",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back("BSCALE  <                    1");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"GcountWithoutAValue",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "");
                      cards.push_back("GCOUNT  =");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"BzeroWithoutTheBlankAfterItsEquals",
                    [] {
                      std::vector<std::string> cards = shortCards("", "");
                      cards.push_back("BZERO   =32768");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    false},
        InPlaceCase{"CommentaryCardsStay",
                    [] {
                      std::vector<std::string> cards = shortCards("32768", "1");
                      cards.push_back("COMMENT   written by a camera driver");
                      cards.push_back("        a card with a blank key");
                      return handMade(cards, 40 * 30 * 2);
                    },
                    true},
        // Anything else is decoded as before.
        InPlaceCase{"CutOneByteShort",
                    [] {
                      // 4001 bytes: the last pixel has only the first of its two bytes.
                      return cut(makeFits(USHORT_IMG, {33, 17}, wide), 2880 + 33 * 17 * 2 - 1);
                    },
                    false},
        InPlaceCase{"HeaderOnly",
                    [] {
                      return cut(makeFits(USHORT_IMG, {64, 48}, wide), 2880);
                    },
                    false},
        InPlaceCase{"HeaderCutShort",
                    [] {
                      // 1000 bytes are twelve and a half cards, so the header breaks off inside a
                      // card.
                      return cut(makeFits(USHORT_IMG, {64, 48}, wide), 1000);
                    },
                    false},
        InPlaceCase{"SignedShorts",
                    [] {
                      // The values run from -19500 to 14700, within a signed short. The pixels are
                      // as wide as a camera's but come without the 32768 offset.
                      return makeFits(SHORT_IMG, {50, 40}, [](long x, long y) {
                        return static_cast<double>(x * 300 - y * 500);
                      });
                    },
                    false},
        InPlaceCase{"ScaledShorts", [] { return handMade(shortCards("32768", "2"), 40 * 30 * 2); },
                    false},
        InPlaceCase{"ShiftedShorts", [] { return handMade(shortCards("1000", "1"), 40 * 30 * 2); },
                    false},
        InPlaceCase{"Bytes",
                    [] {
                      return makeFits(BYTE_IMG, {64, 48}, [](long x, long y) {
                        return static_cast<double>((x + y) % 256);
                      });
                    },
                    false},
        InPlaceCase{"Longs",
                    [] {
                      // The same values as in the camera cases, so only the width of the stored
                      // pixels differs.
                      return makeFits(LONG_IMG, {64, 48}, wide);
                    },
                    false},
        InPlaceCase{"Floats",
                    [] {
                      return makeFits(FLOAT_IMG, {64, 48}, wide);
                    },
                    false},
        InPlaceCase{"Cube",
                    [] {
                      return makeFits(USHORT_IMG, {16, 12, 3}, wide);
                    },
                    false},
        InPlaceCase{"NotFits", [] { return std::vector<std::uint8_t>(5000, 'x'); }, false},
        InPlaceCase{"Empty", [] { return std::vector<std::uint8_t>(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The counts as cfitsio gives them, pixel by pixel, for the image decoded in place.
TEST(FitsHandedOver, CountsAreThePhysicalValues) {
  // The parameterised test compares the decoder with itself, so an error common to both ways would
  // pass there. Here the counts are held against the formula that made the file.
  SensorImage image;
  const FitsDecode decoded = decodeFits(makeFits(USHORT_IMG, {300, 200}, wide), image);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(image.counts.size(), 300u * 200u);
  // Steps of 7 rows and 3 columns sample 29 * 100 = 2900 of the 60000 pixels. Counts lie row by
  // row: x = 3, y = 7 is index 2103.
  for (long y = 0; y < 200; y += 7) {
    for (long x = 0; x < 300; x += 3)
      ASSERT_EQ(image.counts[static_cast<std::size_t>(y * 300 + x)], wide(x, y)) << x << "," << y;
  }
  EXPECT_TRUE(image.values.empty());
}

}  // namespace
}  // namespace astreval::testing
