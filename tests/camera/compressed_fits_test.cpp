// SPDX-License-Identifier: GPL-3.0-or-later
// Tile-compressed FITS, as an INDI camera driver with compression on sends it: an empty
// primary HDU and the image in a compressed extension. It decodes to the pixels the same
// image gives uncompressed.
#include <gtest/gtest.h>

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
std::vector<std::uint8_t> compressed(std::vector<std::uint8_t> plain, int method) {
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
                                             double (*value)(long x, long y)) {
  return compressed(makeFits(bitpix, {width, height}, [&](long x, long y) { return value(x, y); }),
                    method);
}

// A sky with a star and some texture, so that no compression could fake it with runs.
double sky(long x, long y) {
  const double dx = static_cast<double>(x) - 61.0;
  const double dy = static_cast<double>(y) - 37.0;
  return 900.0 + static_cast<double>((x * 7 + y * 13) % 50) + 20000.0 / (1.0 + dx * dx + dy * dy);
}
double bytesSky(long x, long y) {
  return static_cast<double>((x * 3 + y * 5) % 200) + (x == 40 && y == 30 ? 55.0 : 0.0);
}

struct CompressedCase {
  const char* name;
  int bitpix;  // cfitsio image type
  int method;  // cfitsio compression
  double (*value)(long, long);
};
class CompressedFits : public ::testing::TestWithParam<CompressedCase> {};

TEST_P(CompressedFits, DecodesToTheSamePixelsAsTheImageUncompressed) {
  const CompressedCase& c = GetParam();
  constexpr long kWidth = 128;
  constexpr long kHeight = 96;
  const std::vector<std::uint8_t> packed =
      makeCompressedFits(c.bitpix, kWidth, kHeight, c.method, c.value);
  const std::vector<std::uint8_t> plain =
      makeFits(c.bitpix, {kWidth, kHeight}, [&](long x, long y) { return c.value(x, y); });
  // It is the compressed form: smaller, and nothing in the primary HDU.
  ASSERT_LT(packed.size(), plain.size());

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

INSTANTIATE_TEST_SUITE_P(Methods, CompressedFits,
                         ::testing::Values(CompressedCase{"rice16", USHORT_IMG, RICE_1, sky},
                                           CompressedCase{"gzip16", USHORT_IMG, GZIP_1, sky},
                                           CompressedCase{"hcompress16", USHORT_IMG, HCOMPRESS_1,
                                                          sky},
                                           CompressedCase{"riceBytes", BYTE_IMG, RICE_1, bytesSky},
                                           CompressedCase{"gzipSigned32", LONG_IMG, GZIP_2, sky},
                                           CompressedCase{"gzipFloat", FLOAT_IMG, GZIP_1, sky}),
                         [](const auto& info) { return std::string(info.param.name); });

// A compressed file cut inside its table is refused as cut short, not read past its end.
TEST(CompressedFitsFaults, ACompressedFileCutShortIsRefused) {
  std::vector<std::uint8_t> packed = makeCompressedFits(USHORT_IMG, 128, 96, RICE_1, sky);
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
