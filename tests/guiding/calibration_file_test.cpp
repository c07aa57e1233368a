// SPDX-License-Identifier: GPL-3.0-or-later
// The calibration's own file: what goes in comes back out, and a damaged or missing file
// means "not calibrated", said once.
#include "guiding/calibration_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;

// Collects what an ErrorReport says, so tests can count lines as well as read them. The lambda in
// report() captures this, so the Lines object must stay alive and in place for as long as the
// report is used.
struct Lines {
  std::vector<std::string> lines;
  ErrorReport report() {
    return ErrorReport("astreval", [this](const std::string& l) { lines.push_back(l); });
  }
};

// The axes are far from parallel (11.72 * 11.8 + 11.6 * 11.55 is about 272), and the long decimals
// show how much precision the text keeps. Without the mount, declination and pierSide stay at
// Calibration's defaults.
Calibration sample(bool withMount) {
  Calibration c;
  c.westX = 11.718281828;
  c.westY = -11.6;
  c.northX = 11.55;
  c.northY = 11.8000001;
  c.backlashMs = 312.5;
  c.backlashSteps = 2;
  c.madeAt = 1798250000;
  if (withMount) {
    c.declination = -23.4375;
    c.pierSide = 1;
  }
  return c;
}

TEST(CalibrationFile, RoundTripsWithAndWithoutTheMountsPointing) {
  testing::ScratchDir dir;
  // Both passes share one directory, so the second write also has to replace the file left by the
  // first.
  for (const bool withMount : {false, true}) {
    const std::string path = (fs::path(dir.path()) / kCalibrationFileName).string();
    Lines said;
    const Calibration c = sample(withMount);
    ASSERT_TRUE(writeCalibrationFile(path, c, said.report()));
    const std::optional<Calibration> back = readCalibrationFile(path, said.report());
    ASSERT_TRUE(back);
    // The values travel as decimal text, hence a tolerance here, while the integer fields below
    // must match exactly.
    EXPECT_NEAR(back->westX, c.westX, 1e-7);
    EXPECT_NEAR(back->northY, c.northY, 1e-7);
    EXPECT_EQ(back->backlashSteps, c.backlashSteps);
    EXPECT_EQ(back->madeAt, c.madeAt);
    EXPECT_EQ(back->declination.has_value(), withMount);
    EXPECT_EQ(back->pierSide, c.pierSide);
    EXPECT_TRUE(said.lines.empty());
    EXPECT_FALSE(fs::exists(path + ".new"));
    // The file is text a person can read, and campar.dat is not touched.
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "astreval-calibration 1");
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "campar.dat"));
  }
}

TEST(CalibrationFile, MissingMeansNotCalibratedSaidOnce) {
  testing::ScratchDir dir;
  Lines said;
  EXPECT_FALSE(readCalibrationFile((fs::path(dir.path()) / "none.txt").string(), said.report()));
  ASSERT_EQ(said.lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a "begins with" check.
  EXPECT_EQ(said.lines[0].rfind("astreval: not calibrated", 0), 0u) << said.lines[0];
}

// The name becomes the test's suffix, so it is limited to letters, digits and underscores. The
// text is a std::string because one case contains zero bytes.
struct Damage {
  const char* name;
  std::string text;
};

class DamagedCalibrationFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedCalibrationFile, MeansNotCalibratedSaidOnce) {
  testing::ScratchDir dir;
  const std::string path = (fs::path(dir.path()) / kCalibrationFileName).string();
  {
    // Binary mode puts the bytes down unaltered, and the enclosing block closes the stream so that
    // everything is on disk before the read.
    std::ofstream out(path, std::ios::binary);
    out << GetParam().text;
  }
  Lines said;
  EXPECT_FALSE(readCalibrationFile(path, said.report()));
  ASSERT_EQ(said.lines.size(), 1u);
  EXPECT_EQ(said.lines[0].rfind("astreval: not calibrated: the calibration in", 0), 0u)
      << said.lines[0];
}

// A complete text including the declination; several cases below spoil it in just one respect.
const std::string kGood = calibrationText(sample(true));

// The campar bytes carry an explicit length of 10, since a plain literal would end at its first
// zero byte. The parallel axes have determinant 2 * 0 - 0 * 4 = 0, so no offset could be split
// between them. The declination of 91 is appended to a sample without one, so its range is at
// fault and not a repeated key.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedCalibrationFile,
    ::testing::Values(
        Damage{"empty", ""}, Damage{"cut_in_half", kGood.substr(0, kGood.size() / 2)},
        Damage{"campar_bytes", std::string("\x00\x00\x84\x00\x00\x00\x00\x28\x0a\x00", 10)},
        Damage{"another_version", "astreval-calibration 2\n" + kGood.substr(kGood.find('\n') + 1)},
        Damage{"a_line_twice", kGood + "west 1 2\n"},
        Damage{"unknown_key", kGood + "colour blue\n"},
        Damage{"not_a_number",
               "astreval-calibration 1\nmade 5\nwest x 2\nnorth 0 1\nbacklash 0 0\n"},
        Damage{"infinite", "astreval-calibration 1\nmade 5\nwest inf 2\nnorth 0 1\nbacklash 0 0\n"},
        Damage{"parallel_axes",
               "astreval-calibration 1\nmade 5\nwest 2 0\nnorth 4 0\nbacklash 0 0\n"},
        Damage{"no_speed", "astreval-calibration 1\nmade 5\nwest 0 0\nnorth 0 1\nbacklash 0 0\n"},
        Damage{"declination_beyond_the_pole", calibrationText(sample(false)) + "declination 91\n"},
        Damage{"too_large", kGood + std::string(8000, '\n')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalibrationFile, ClearedRemovesTheFileAndAMissingOneIsNoFailure) {
  testing::ScratchDir dir;
  const std::string path = (fs::path(dir.path()) / kCalibrationFileName).string();
  Lines said;
  ASSERT_TRUE(writeCalibrationFile(path, sample(false), said.report()));
  EXPECT_TRUE(removeCalibrationFile(path, said.report()));
  EXPECT_FALSE(fs::exists(path));
  // The second removal finds no file, yet must return true and say nothing.
  EXPECT_TRUE(removeCalibrationFile(path, said.report()));
  EXPECT_TRUE(said.lines.empty());
}

TEST(CalibrationFile, AFailedWriteIsSaidAndLeavesNothingHalfWritten) {
  testing::ScratchDir dir;
  // A directory where the file should go: the rename over it fails.
  const fs::path path = fs::path(dir.path()) / kCalibrationFileName;
  fs::create_directory(path);
  // With an entry inside, the directory cannot be removed by a plain remove to make room for the
  // file.
  fs::create_directory(path / "inside");
  Lines said;
  EXPECT_FALSE(writeCalibrationFile(path.string(), sample(false), said.report()));
  ASSERT_EQ(said.lines.size(), 1u);
  EXPECT_NE(said.lines[0].find("could not be kept"), std::string::npos) << said.lines[0];
  // The temporary file must be gone after a failed rename too, not just after a successful one.
  EXPECT_FALSE(fs::exists(path.string() + ".new"));
}

}  // namespace
}  // namespace astreval
