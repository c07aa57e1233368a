// SPDX-License-Identifier: GPL-3.0-or-later
// Tile-compressed FITS, as an INDI camera driver with compression on sends it: an empty
// primary HDU and the image in a compressed extension. It decodes to the pixels the same
// image gives uncompressed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera/fits_image.h"
#include "tests/support/fits_maker.h"

namespace astreval::testing {
namespace {

// The plain file compressed by cfitsio as a driver does it (fits_img_compress into a new
// file: an empty primary HDU, the image in a compressed extension). Lossless for whole
// numbers (Rice, gzip and Hcompress at scale 0); floats are kept unquantised, so lossless
// too.
std::vector<std::uint8_t> compressed(std::vector<std::uint8_t> plain, int method,
                                     long tileWidth = 0, long tileHeight = 0) {
  int status = 0;
  void* in = plain.data();
  std::size_t inSize = plain.size();
  fitsfile* source = nullptr;
  fits_open_memfile(&source, "plain.fits", READONLY, &in, &inSize, 0, nullptr, &status);
  std::size_t size = 2880;
  void* memory = std::malloc(size);
  fitsfile* file = nullptr;
  fits_create_memfile(&file, &memory, &size, 2880, std::realloc, &status);
  fits_set_compression_type(file, method, &status);
  fits_set_quantize_level(file, 0.0f, &status);
  if (tileWidth > 0) {
    long tile[2] = {tileWidth, tileHeight};
    fits_set_tile_dim(file, 2, tile, &status);
  }
  fits_img_compress(source, file, &status);
  fits_close_file(file, &status);
  int closing = 0;
  fits_close_file(source, &closing);
  EXPECT_EQ(status, 0) << "cfitsio could not write the compressed test file";
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  std::vector<std::uint8_t> result(bytes, bytes + size);
  std::free(memory);
  return result;
}

std::vector<std::uint8_t> makeCompressedFits(int bitpix, long width, long height, int method,
                                             double (*value)(long x, long y), long tileWidth = 0,
                                             long tileHeight = 0) {
  return compressed(makeFits(bitpix, {width, height}, [&](long x, long y) { return value(x, y); }),
                    method, tileWidth, tileHeight);
}

// A sky with a star and some texture, so that no compression could fake it with runs.
double sky(long x, long y) {
  const double dx = static_cast<double>(x) - 61.0;
  const double dy = static_cast<double>(y) - 37.0;
  return 900.0 + static_cast<double>((x * 7 + y * 13) % 50) + 20000.0 / (1.0 + dx * dx + dy * dy);
}
// Every bit random: Rice writes such blocks' pixels whole.
double noise(long x, long y) {
  std::uint32_t h = static_cast<std::uint32_t>(x * 73856093L ^ y * 19349663L);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<double>(h % 65536u);
}
// Nothing but the sky's level: blocks of zero differences.
double flat(long, long) {
  return 1234.0;
}
double bytesSky(long x, long y) {
  return static_cast<double>((x * 3 + y * 5) % 200) + (x == 40 && y == 30 ? 55.0 : 0.0);
}

struct CompressedCase {
  const char* name;
  int bitpix;  // cfitsio image type
  double (*value)(long, long);
  long tileWidth, tileHeight;  // 0: whole rows
};
class CompressedFits : public ::testing::TestWithParam<CompressedCase> {};

TEST_P(CompressedFits, DecodesToTheSamePixelsAsTheImageUncompressed) {
  const CompressedCase& c = GetParam();
  constexpr long kWidth = 128;
  constexpr long kHeight = 96;
  const std::vector<std::uint8_t> packed =
      makeCompressedFits(c.bitpix, kWidth, kHeight, RICE_1, c.value, c.tileWidth, c.tileHeight);
  const std::vector<std::uint8_t> plain =
      makeFits(c.bitpix, {kWidth, kHeight}, [&](long x, long y) { return c.value(x, y); });
  // It is the compressed form: nothing in the primary HDU, a compressed image after it.
  const std::string text(packed.begin(), packed.end());
  ASSERT_NE(text.find(fitsCard("NAXIS", "0")), std::string::npos);
  ASSERT_NE(text.find(fitsCard("ZIMAGE", "T")), std::string::npos);

  SensorImage fromPacked;
  const FitsDecode packedDecode = decodeFits(packed.data(), packed.size(), fromPacked);
  ASSERT_TRUE(packedDecode.ok) << packedDecode.error;
  SensorImage fromPlain;
  const FitsDecode plainDecode = decodeFits(plain.data(), plain.size(), fromPlain);
  ASSERT_TRUE(plainDecode.ok) << plainDecode.error;

  EXPECT_EQ(fromPacked.width, kWidth);
  EXPECT_EQ(fromPacked.height, kHeight);
  EXPECT_EQ(fromPacked.unitsPerLevel, fromPlain.unitsPerLevel);
  EXPECT_EQ(fromPacked.counts, fromPlain.counts);
  EXPECT_EQ(fromPacked.values, fromPlain.values);
  EXPECT_FALSE(fromPacked.counts.empty() && fromPacked.values.empty());
}

// RICE_1, what INDI drivers send (cfitsio's fits_img_compress) and fpack writes.
INSTANTIATE_TEST_SUITE_P(Images, CompressedFits,
                         ::testing::Values(CompressedCase{"rows16", USHORT_IMG, sky, 0, 0},
                                           CompressedCase{"rowsBytes", BYTE_IMG, bytesSky, 0, 0},
                                           CompressedCase{"rowsSigned32", LONG_IMG, sky, 0, 0},
                                           CompressedCase{"tiles50x40", USHORT_IMG, sky, 50, 40},
                                           CompressedCase{"noise16", USHORT_IMG, noise, 0, 0},
                                           CompressedCase{"noiseSigned32", LONG_IMG, noise, 32, 16},
                                           CompressedCase{"flat16", USHORT_IMG, flat, 0, 0},
                                           CompressedCase{"wholeImageTile", USHORT_IMG, sky, 128,
                                                          96}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Compressed files cfitsio must not be given ----

// Where a compressed file's table rows (each tile's descriptor: length, then offset, 4
// bytes each) and its heap (the tiles' bytes) lie.
struct Layout {
  std::size_t rows = 0;  // offset of the first row
  std::size_t heap = 0;  // offset of the heap
  std::size_t heapSize = 0;
};
Layout layoutOf(const std::vector<std::uint8_t>& file) {
  const std::string text(file.begin(), file.end());
  const auto number = [&](const std::string& key) {
    const std::size_t at = text.find(key, 2880);
    return static_cast<std::size_t>(std::stoul(text.substr(at + 10, 20)));
  };
  Layout l;
  l.rows = (text.find("END     ", 2880) / 2880 + 1) * 2880;
  l.heap = l.rows + number("NAXIS1  ") * number("NAXIS2  ");
  l.heapSize = number("PCOUNT  ");
  return l;
}

// Replaces a header card's value in place.
std::vector<std::uint8_t> withCard(std::vector<std::uint8_t> file, const std::string& key,
                                   const std::string& value) {
  const std::string text(file.begin(), file.end());
  std::string name = key;
  name.resize(8, ' ');
  const std::size_t at = text.find(name + "= ", 2880);
  EXPECT_NE(at, std::string::npos) << key;
  std::string card = fitsCard(key, value);
  card.resize(80, ' ');
  std::copy(card.begin(), card.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  return file;
}

// Puts this 80-character card text in place of the card of that key.
std::vector<std::uint8_t> cardReplaced(std::vector<std::uint8_t> file, const std::string& key,
                                       std::string card) {
  const std::string text(file.begin(), file.end());
  std::string name = key;
  name.resize(8, ' ');
  const std::size_t at = text.find(name + "= ", 2880);
  EXPECT_NE(at, std::string::npos) << key;
  card.resize(80, ' ');
  std::copy(card.begin(), card.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  return file;
}

std::vector<std::uint8_t> riceFile() {
  return makeCompressedFits(USHORT_IMG, 128, 96, RICE_1, sky);
}

std::vector<std::uint8_t> riceHeapFilledWith(std::uint8_t byte) {
  std::vector<std::uint8_t> f = riceFile();
  const Layout l = layoutOf(f);
  std::fill(f.begin() + static_cast<std::ptrdiff_t>(l.heap),
            f.begin() + static_cast<std::ptrdiff_t>(l.heap + l.heapSize), byte);
  return f;
}

struct HostileCase {
  const char* name;
  std::vector<std::uint8_t> (*bytes)();
  const char* says;
};
class HostileCompressedFits : public ::testing::TestWithParam<HostileCase> {};

// Each of these runs cfitsio's decoders off their buffers, makes them ask for gigabytes
// or leaks: it is refused with the reason before cfitsio decodes a pixel.
TEST_P(HostileCompressedFits, IsRefusedBeforeCfitsioDecodesIt) {
  const std::vector<std::uint8_t> bytes = GetParam().bytes();
  SensorImage image;
  const FitsDecode decoded = decodeFits(bytes.data(), bytes.size(), image);
  EXPECT_FALSE(decoded.ok);
  EXPECT_NE(decoded.error.find(GetParam().says), std::string::npos) << decoded.error;
  EXPECT_TRUE(image.counts.empty() && image.values.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileCompressedFits,
    ::testing::Values(
        // The first tile's descriptor says 3 bytes: its stream stops within its first
        // block, which cfitsio reads on past them.
        HostileCase{"riceTileCutShort",
                    [] {
                      std::vector<std::uint8_t> f = riceFile();
                      const Layout l = layoutOf(f);
                      f[l.rows] = f[l.rows + 1] = f[l.rows + 2] = 0;
                      f[l.rows + 3] = 3;
                      return f;
                    },
                    "damaged RICE_1 tile 1"},
        // 0xFF bytes: each block says its pixels are written whole, more than there are.
        HostileCase{"riceTilesOfOnes", [] { return riceHeapFilledWith(0xFF); },
                    "damaged RICE_1 tile"},
        // The first tile's descriptor claims 4 GiB of compressed bytes.
        HostileCase{"tileLongerThanTheFile",
                    [] {
                      std::vector<std::uint8_t> f = riceFile();
                      const Layout l = layoutOf(f);
                      f[l.rows] = 0xFF;
                      f[l.rows + 1] = 0xFF;
                      return f;
                    },
                    "compressed tile beyond the file"},
        HostileCase{"tileWiderThanTheImage",
                    [] { return withCard(riceFile(), "ZTILE1", "100000000"); }, "absurd tile size"},
        HostileCase{"tileHeightZero", [] { return withCard(riceFile(), "ZTILE2", "0"); },
                    "absurd tile size"},
        HostileCase{"rowWidthHuge", [] { return withCard(riceFile(), "NAXIS1", "99999999999"); },
                    "size does not hold"},
        // Cards each reader may read its own way: a key twice, a value with more after
        // it, a value indicator without its blank.
        HostileCase{"keyGivenTwice",
                    [] { return cardReplaced(riceFile(), "EXTNAME", fitsCard("ZTILE1", "1")); },
                    "ZTILE1 twice"},
        HostileCase{
            "junkAfterAValue",
            [] { return cardReplaced(riceFile(), "ZIMAGE", fitsCard("ZIMAGE", "T ' more")); },
            "ZIMAGE unreadable"},
        HostileCase{
            "valueIndicatorWithoutItsBlank",
            [] { return cardReplaced(riceFile(), "EXTNAME", "ZTILE2  =#                   1"); },
            "ZTILE2"},
        HostileCase{"blockSizeZero", [] { return withCard(riceFile(), "ZVAL1", "0"); },
                    "BLOCKSIZE"},
        HostileCase{"gzip", [] { return makeCompressedFits(USHORT_IMG, 64, 48, GZIP_1, sky); },
                    "compression GZIP_1 is not decoded"},
        HostileCase{"hcompress",
                    [] { return makeCompressedFits(USHORT_IMG, 64, 48, HCOMPRESS_1, sky); },
                    "compression HCOMPRESS_1 is not decoded"}),
    [](const auto& info) { return std::string(info.param.name); });

// A compressed file cut inside its table is refused as cut short, not read past its end.
TEST(CompressedFitsFaults, ACompressedFileCutShortIsRefused) {
  std::vector<std::uint8_t> packed = riceFile();
  ASSERT_GT(packed.size(), 2u * 2880u);
  packed.resize(packed.size() - 2880 - 100);
  SensorImage image;
  const FitsDecode decoded = decodeFits(packed.data(), packed.size(), image);
  EXPECT_FALSE(decoded.ok);
  EXPECT_NE(decoded.error.find("cut short"), std::string::npos) << decoded.error;
  EXPECT_TRUE(image.counts.empty());
}

// An empty primary HDU followed only by a table is still a file with no image.
TEST(CompressedFitsFaults, AnEmptyPrimaryWithOnlyATableHasNoImage) {
  int status = 0;
  std::size_t size = 2880;
  void* memory = std::malloc(size);
  fitsfile* file = nullptr;
  fits_create_memfile(&file, &memory, &size, 2880, std::realloc, &status);
  fits_create_img(file, BYTE_IMG, 0, nullptr, &status);
  char name[] = "N";
  char* types[] = {name};
  char form[] = "J";
  char* forms[] = {form};
  char extname[] = "TABLE";
  fits_create_tbl(file, BINARY_TBL, 0, 1, types, forms, nullptr, extname, &status);
  fits_close_file(file, &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(memory),
                                        static_cast<std::uint8_t*>(memory) + size);
  std::free(memory);
  SensorImage image;
  const FitsDecode decoded = decodeFits(bytes.data(), bytes.size(), image);
  EXPECT_FALSE(decoded.ok);
  EXPECT_NE(decoded.error.find("no image in the FITS file"), std::string::npos) << decoded.error;
}

}  // namespace
}  // namespace astreval::testing
