// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/param_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "guiding/float48.h"
#include "guiding/guide_params.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The record a first run leaves behind: defaults, protocol 0, both flags false.
const Bytes kDefaultFile = {0x7B, 0x02, 0x89, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x84, 0x00,
                            0x00, 0x00, 0x00, 0x20, 0x84, 0x00, 0x00, 0x00, 0x00, 0x20,
                            0x84, 0x00, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0xA0, 0x00,
                            0xC8, 0x00, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00};

// Names are relative, so a test makes its ScratchDir before calling this; the file then lands in
// the scratch directory. Truncating drops whatever an earlier round of a loop left there.
void writeFile(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened comes back as an empty vector, the same as an empty file.
Bytes readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record far from the defaults, to see what a load replaces and what it keeps.
GuideParams unusual() {
  // The exposure code stays between 96 and 328, as a load would otherwise change it, and 7.4 is
  // the one value here that 48 bits cannot hold exactly.
  GuideParams p;
  p.focalLength = 200.0;
  p.pixelSize = 7.4;
  p.raDriftSpeed = -3.25;
  p.decDriftSpeed = 0.0;
  p.comIndex = -7;
  p.exposureCode = 300;
  p.contrast = 65535;
  p.whiteBalance = 0;
  p.protocolIndex = -1;
  return p;
}

// The defaults leave protocolIndex as it was.
void expectDefaults(const GuideParams& p) {
  GuideParams d;
  d.setDefaults();
  d.protocolIndex = p.protocolIndex;
  EXPECT_EQ(p, d);
}

bool runningAsRoot() {
  return ::geteuid() == 0;
}

TEST(ParamFile, FirstRunWritesTheDefaultRecordAndReadsItBack) {
  testing::ScratchDir dir;
  GuideParams params;
  std::uint8_t dec = 0, ra = 0;
  EXPECT_EQ(loadParams(params, dec, ra), ParamSource::Defaults);
  ASSERT_TRUE(saveParams(params, dec, ra));
  EXPECT_EQ(readFile(kParamFileName), kDefaultFile);

  // Starts from values unlike the defaults, with protocol 2 and both flags 1, so each field that
  // matches afterwards must have come from the record. A load that fell back on the defaults would
  // have left protocol 2 in place.
  GuideParams back = unusual();
  back.protocolIndex = 2;
  std::uint8_t backDec = 1, backRa = 1;
  EXPECT_EQ(loadParams(back, backDec, backRa), ParamSource::File);
  expectDefaults(back);
  EXPECT_EQ(back.protocolIndex, 0);
  EXPECT_EQ(backDec, 0);
  EXPECT_EQ(backRa, 0);
}

TEST(ParamFile, EveryFieldAndFlagByteSurvivesARun) {
  testing::ScratchDir dir;
  const GuideParams saved = unusual();
  ASSERT_TRUE(saveParams(saved, 2, 0xFF));

  GuideParams loaded;
  std::uint8_t dec = 0, ra = 0;
  ASSERT_EQ(loadParams(loaded, dec, ra), ParamSource::File);
  EXPECT_EQ(loaded.focalLength, 200.0);
  // 7.4 has no exact binary form and loses bits in the 48-bit format, so it is compared with its
  // own round trip; 200 and -3.25 are exact and compare directly.
  EXPECT_EQ(loaded.pixelSize, decodeFloat48(encodeFloat48(7.4)));
  EXPECT_EQ(loaded.raDriftSpeed, -3.25);
  EXPECT_EQ(loaded.decDriftSpeed, 0.0);
  EXPECT_EQ(loaded.comIndex, -7);
  EXPECT_EQ(loaded.exposureCode, 300);
  EXPECT_EQ(loaded.contrast, 65535);
  EXPECT_EQ(loaded.whiteBalance, 0);
  EXPECT_EQ(loaded.protocolIndex, -1);
  // A true flag stored as 2 stays 2 when nothing changes it.
  EXPECT_EQ(dec, 2);
  EXPECT_EQ(ra, 0xFF);

  // Saving what was just loaded must give the same bytes, so repeated runs do not let the 48-bit
  // values drift or turn a flag of 2 into 1.
  const Bytes first = readFile(kParamFileName);
  ASSERT_TRUE(saveParams(loaded, dec, ra));
  EXPECT_EQ(readFile(kParamFileName), first);
  EXPECT_EQ(first[36], 2);
}

TEST(ParamFile, ExposureCodeFromTheFileIsBroughtIntoRange) {
  testing::ScratchDir dir;
  struct Row {
    std::uint16_t stored;
    std::uint16_t loaded;
  };
  // The limits are 96 and 328, both included: 95 rises to 96 and 329 falls to 328, while 0 and
  // 65535 show the ends of the 16-bit range.
  for (const Row row : {Row{0, 96}, Row{95, 96}, Row{96, 96}, Row{160, 160}, Row{328, 328},
                        Row{329, 328}, Row{65535, 328}}) {
    Bytes file = kDefaultFile;
    // The code sits at bytes 28 and 29, low byte first: 328 is 0x0148, stored as 48 01.
    file[28] = static_cast<std::uint8_t>(row.stored & 0xFF);
    file[29] = static_cast<std::uint8_t>(row.stored >> 8);
    writeFile(kParamFileName, file);
    GuideParams p;
    std::uint8_t dec = 0, ra = 0;
    ASSERT_EQ(loadParams(p, dec, ra), ParamSource::File);
    EXPECT_EQ(p.exposureCode, row.loaded) << row.stored;
  }
}

// The two flags default to false, so a row for an ordinary file gives only a name and its bytes.
struct BadFile {
  const char* name;
  Bytes content;
  bool asDirectory = false;
  bool unreadable = false;
};

class ParamFileNotARecord : public ::testing::TestWithParam<BadFile> {};

// What is on disk is not one whole record: the defaults come in (protocol and flags kept),
// and the save that ends the run leaves a correct record, or fails cleanly.
TEST_P(ParamFileNotARecord, GivesTheDefaultsAndIsRewrittenWhole) {
  const BadFile& bad = GetParam();
  if (bad.unreadable && runningAsRoot()) {
    GTEST_SKIP() << "root reads a file whatever its mode";
  }
  testing::ScratchDir dir;
  if (bad.asDirectory) {
    std::filesystem::create_directory(kParamFileName);
  } else {
    writeFile(kParamFileName, bad.content);
    if (bad.unreadable)
      std::filesystem::permissions(kParamFileName, std::filesystem::perms::owner_write);
  }

  // The protocol and flags get values that differ from the default record's, which lets the checks
  // below tell "kept" from "reset".
  GuideParams params = unusual();
  params.protocolIndex = 1;
  std::uint8_t dec = 2, ra = 1;
  EXPECT_EQ(loadParams(params, dec, ra), ParamSource::Defaults);
  expectDefaults(params);
  EXPECT_EQ(params.protocolIndex, 1);
  EXPECT_EQ(dec, 2);
  EXPECT_EQ(ra, 1);

  // Back to the protocol and flags held in kDefaultFile, so the saved record can be compared with
  // it byte for byte.
  params.protocolIndex = 0;
  const bool saved = saveParams(params, 0, 0);
  // A directory under the file's name makes the save fail, and it must still be there afterwards.
  if (bad.asDirectory) {
    EXPECT_FALSE(saved);
    EXPECT_TRUE(std::filesystem::is_directory(kParamFileName));
    return;
  }
  ASSERT_TRUE(saved);
  if (bad.unreadable)
    std::filesystem::permissions(kParamFileName, std::filesystem::perms::owner_all);
  const Bytes after = readFile(kParamFileName);
  // The saved file is never shorter than a record nor than what was there before: ten bytes grow
  // to 38, and a 50-byte file stays at 50.
  ASSERT_EQ(after.size(), std::max<std::size_t>(38, bad.content.size()));
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 38), kDefaultFile);
  // Bytes past the record are carried over even when the record itself was refused: for the
  // 50-byte file, the last 12. Taking the smaller of 38 and the size keeps the start inside a
  // short file's content, where both sides are then empty.
  EXPECT_EQ(Bytes(after.begin() + 38, after.end()),
            Bytes(bad.content.begin() + std::min<std::size_t>(38, bad.content.size()),
                  bad.content.end()));
}

// Puts another type id in the first two bytes, low byte first, and leaves the rest a correct
// record. The defaults carry 0x027B, which is 635, so the rows with 636 and 0x027A miss it by one
// on either side. Growing past 38 fills the tail with 0xEE.
Bytes withTypeId(std::uint16_t id, std::size_t size) {
  Bytes b = kDefaultFile;
  b[0] = static_cast<std::uint8_t>(id & 0xFF);
  b[1] = static_cast<std::uint8_t>(id >> 8);
  b.resize(size, 0xEE);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParamFileNotARecord,
    ::testing::Values(BadFile{"empty", {}},
                      BadFile{"tenBytes", Bytes(kDefaultFile.begin(), kDefaultFile.begin() + 10)},
                      BadFile{"oneShort", Bytes(kDefaultFile.begin(), kDefaultFile.end() - 1)},
                      BadFile{"otherType", withTypeId(636, 38)},
                      BadFile{"typeIdZero", withTypeId(0, 38)},
                      BadFile{"otherTypeWithTail", withTypeId(0x027A, 50)},
                      BadFile{"directory", {}, true},
                      BadFile{"unreadable", kDefaultFile, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParamFile, LongerFileKeepsItsTailWhenSaved) {
  testing::ScratchDir dir;
  Bytes file = kDefaultFile;
  for (int i = 0; i < 12; ++i) file.push_back(static_cast<std::uint8_t>(0xA0 + i));
  writeFile(kParamFileName, file);

  GuideParams p;
  std::uint8_t dec = 0, ra = 0;
  ASSERT_EQ(loadParams(p, dec, ra), ParamSource::File);
  p.focalLength = 200.0;
  ASSERT_TRUE(saveParams(p, 1, 0));

  // The expected file is the old one with two edits: the six bytes of the focal length from offset
  // 2, and the first flag at byte 36. The twelve tail bytes, 0xA0 to 0xAB, must come through
  // unchanged.
  Bytes expected = file;
  const Float48Bytes focal = encodeFloat48(200.0);
  std::copy(focal.begin(), focal.end(), expected.begin() + 2);
  expected[36] = 1;
  EXPECT_EQ(readFile(kParamFileName), expected);
}

TEST(ParamFile, ADeviceThatRefusesTheBytesIsReportedNotSaved) {
  GuideParams p;
  // A device that refuses every byte: fails even for root.
  EXPECT_FALSE(saveParams(p, 0, 0, "/dev/full"));
}

TEST(ParamFile, AReadOnlyDirectoryIsReportedNotSaved) {
  testing::ScratchDir dir;
  GuideParams p;
  if (runningAsRoot()) {
    GTEST_SKIP() << "root writes into a read-only directory";
  }
  // Read and search rights without write: existing names can still be looked up, as the last check
  // needs, but no entry can be created.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_FALSE(saveParams(p, 0, 0));
  EXPECT_FALSE(std::filesystem::exists(kParamFileName));
}

// A campar.dat that is a link, live or dangling, is replaced by a file of its own: what the
// link points at is never written, nor created.
TEST(ParamFile, ASaveReplacesALinkAndNeverWritesThroughIt) {
  enum class Link { ToAFile, Dangling, ToItself };
  for (const Link link : {Link::ToAFile, Link::Dangling, Link::ToItself}) {
    SCOPED_TRACE(static_cast<int>(link));
    testing::ScratchDir dir;
    std::filesystem::create_directory("elsewhere");
    const std::string target = "elsewhere/precious";
    // Longer than a record and with a wrong type id, 0x5A5A. The load therefore gives the
    // defaults, and a save that kept the target's tail, as it does for an ordinary file, would
    // show up as 60 bytes instead of 38.
    Bytes precious(60, 0x5A);
    if (link == Link::ToAFile) writeFile(target, precious);
    if (link == Link::ToItself) {
      std::filesystem::create_symlink(kParamFileName, kParamFileName);  // ELOOP on open
    } else {
      std::filesystem::create_symlink(std::filesystem::absolute(target), kParamFileName);
    }

    GuideParams p;
    std::uint8_t dec = 0, ra = 0;
    // Reading through the link stays allowed.
    EXPECT_EQ(loadParams(p, dec, ra), ParamSource::Defaults);
    // The defaults do not set the protocol, so it is set here to match the 0 in kDefaultFile.
    p.protocolIndex = 0;
    ASSERT_TRUE(saveParams(p, 0, 0));

    EXPECT_FALSE(std::filesystem::is_symlink(kParamFileName));
    EXPECT_EQ(readFile(kParamFileName), kDefaultFile);  // nothing of the target copied in
    if (link == Link::ToAFile) {
      EXPECT_EQ(readFile(target), precious);
    } else {
      // A link to itself involves no target at all; for the dangling one, this shows that the save
      // did not create the file it names.
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

TEST(ParamFile, AFailedSaveSaysWhyAndLeavesNoTemporaryFile) {
  testing::ScratchDir dir;
  // A directory in the file's place makes the save fail for root as well, so this test needs no
  // skip.
  std::filesystem::create_directory(kParamFileName);
  GuideParams p;
  std::string reason;
  EXPECT_FALSE(saveParams(p, 0, 0, kParamFileName, &reason));
  EXPECT_NE(reason.find(kParamFileName), std::string::npos) << reason;
  EXPECT_TRUE(std::filesystem::is_directory(kParamFileName));

  std::filesystem::remove(kParamFileName);
  ASSERT_TRUE(saveParams(p, 0, 0, kParamFileName, &reason));
  // The string still held the text of the failed save, so a save that succeeds must clear it.
  EXPECT_TRUE(reason.empty());
  // Counted after one failed and one successful save in the same directory: a temporary file left
  // by either would be a second entry.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), kParamFileName);
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ParamFile, ResolutionOfTheKnownSetUps) {
  struct Row {
    double pixelSize;    // micrometres
    double focalLength;  // centimetres
    double arcsec;       // per pixel, to the decimals given
    // Half a unit of the last decimal given, so 0.6067 accepts 0.60665 to 0.60675.
    double halfLastDigit;
  };
  testing::ScratchDir dir;
  for (const Row row : {Row{10.0, 340.0, 0.6067, 0.00005}, Row{7.4, 200.0, 0.763, 0.0005},
                        Row{13.7, 50.0, 5.652, 0.0005}}) {
    // A radian is about 206265 arcseconds, so 10 micrometres at 340 centimetres give 206265 x
    // 0.00001 / 3.4, about 0.6067.
    EXPECT_NEAR(resolutionOf(row.pixelSize, row.focalLength), row.arcsec, row.halfLastDigit);
    // The same once the optics went through the file.
    GuideParams p;
    p.pixelSize = row.pixelSize;
    p.focalLength = row.focalLength;
    ASSERT_TRUE(saveParams(p, 0, 0));
    GuideParams back;
    std::uint8_t dec = 0, ra = 0;
    ASSERT_EQ(loadParams(back, dec, ra), ParamSource::File);
    EXPECT_NEAR(resolutionOf(back.pixelSize, back.focalLength), row.arcsec, row.halfLastDigit);
  }
}

}  // namespace
}  // namespace astreval
