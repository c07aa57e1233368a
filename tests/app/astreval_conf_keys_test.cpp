// SPDX-License-Identifier: GPL-3.0-or-later
// astreval.conf gives each key once: a key given twice is refused with its name and
// both lines, whatever section spelling or spacing hides it; different keys, comments
// and keys of other sections are no duplicates.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/command_line.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

using testing::ScratchDir;

struct ConfFile {
  const char* name;
  std::string text;
  const char* says;  // how the error starts after "astreval.conf: "; nullptr: none
};

class AstrevalConfKeys : public ::testing::TestWithParam<ConfFile> {};

TEST_P(AstrevalConfKeys, AKeyGivenTwiceIsAnErrorNamingIt) {
  ScratchDir dir;
  std::ofstream("astreval.conf") << GetParam().text;
  const CommandLine line = parseCommandLine({});
  if (GetParam().says == nullptr) {
    EXPECT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  } else {
    const std::string expected = std::string("astreval.conf: ") + GetParam().says;
    EXPECT_EQ(line.error.toStdString().substr(0, expected.size()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AstrevalConfKeys,
    ::testing::Values(
        ConfFile{"SameKeyTwice", "com1=/dev/ttyUSB0\ncom1=/dev/ttyUSB1\n",
                 "com1 is given twice (lines 1 and 2)"},
        ConfFile{"SameValueTwice", "parport=/dev/parport1\n\nparport=/dev/parport1\n",
                 "parport is given twice (lines 1 and 3)"},
        ConfFile{"SpacesAroundTheKey", "guide-log = a.txt\n; the night's log\n  guide-log=b.txt\n",
                 "guide-log is given twice (lines 1 and 3)"},
        ConfFile{"BeforeAndInsideGeneral", "com2=/dev/ttyS1\n[General]\ncom2=/dev/ttyS2\n",
                 "com2 is given twice (lines 1 and 3)"},
        ConfFile{"GeneralOpenedTwice", "[General]\ncom3=/dev/ttyS2\n[General]\ncom3=/dev/ttyS3\n",
                 "com3 is given twice (lines 2 and 4)"},
        ConfFile{"FlagTwice", "no-guide-log=true\nno-guide-log=false\n",
                 "no-guide-log is given twice (lines 1 and 2)"},
        ConfFile{"TwiceInAnotherSection", "[ports]\ncom1=/dev/ttyS4\ncom1=/dev/ttyS5\n",
                 "ports/com1 is given twice (lines 2 and 3)"},
        // Read as before: one key each.
        ConfFile{"DifferentKeys", "com1=/dev/ttyUSB0\ncom2=/dev/ttyUSB1\nguide-log=n.txt\n",
                 nullptr},
        ConfFile{"CommentedOutLine",
                 ";com1=/dev/ttyUSB0\n ; com1=/dev/ttyUSB2\ncom1=/dev/ttyUSB1\n", nullptr},
        ConfFile{"RivalKeysAreNoDuplicates", "guide-log=n.txt\nno-guide-log=false\n", nullptr},
        // Other sections hold other keys: "ports/com1" is not "com1" (and is refused as
        // unknown, as before).
        ConfFile{"SameNameInAnotherSection", "com1=/dev/ttyUSB0\n[ports]\ncom1=/dev/ttyS4\n",
                 "unknown key ports/com1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
