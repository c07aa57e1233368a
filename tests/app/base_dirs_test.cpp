// SPDX-License-Identifier: GPL-3.0-or-later
// The XDG base folders: an absolute value is followed, anything else gives the default
// under $HOME, as the base-directory rules say.
#include "platform/base_dirs.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/command_line.h"

namespace astreval {
namespace {

// Sets an environment variable for the test's lifetime (nullptr: unset), and puts back
// what it was.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct BaseCase {
  const char* name;
  XdgBase base;
  const char* variable;
  const char* value;     // nullptr: unset
  const char* expected;  // with HOME=/home/astronomer
};

void PrintTo(const BaseCase& c, std::ostream* os) {
  *os << c.name;
}

class XdgBaseDirs : public ::testing::TestWithParam<BaseCase> {};

TEST_P(XdgBaseDirs, FollowAnAbsoluteValueOnly) {
  const BaseCase& c = GetParam();
  const EnvSetting home("HOME", "/home/astronomer");
  const EnvSetting value(c.variable, c.value);
  EXPECT_EQ(xdgBaseDir(c.base), QString(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Values, XdgBaseDirs,
    ::testing::Values(
        BaseCase{"ConfigUnset", XdgBase::Config, "XDG_CONFIG_HOME", nullptr,
                 "/home/astronomer/.config"},
        BaseCase{"ConfigEmpty", XdgBase::Config, "XDG_CONFIG_HOME", "", "/home/astronomer/.config"},
        BaseCase{"ConfigRelative", XdgBase::Config, "XDG_CONFIG_HOME", "cfg",
                 "/home/astronomer/.config"},
        BaseCase{"ConfigDotRelative", XdgBase::Config, "XDG_CONFIG_HOME", "./cfg",
                 "/home/astronomer/.config"},
        BaseCase{"ConfigTilde", XdgBase::Config, "XDG_CONFIG_HOME", "~/cfg",
                 "/home/astronomer/.config"},
        BaseCase{"ConfigAbsolute", XdgBase::Config, "XDG_CONFIG_HOME", "/srv/cfg/", "/srv/cfg"},
        BaseCase{"StateUnset", XdgBase::State, "XDG_STATE_HOME", nullptr,
                 "/home/astronomer/.local/state"},
        BaseCase{"StateRelative", XdgBase::State, "XDG_STATE_HOME", "state",
                 "/home/astronomer/.local/state"},
        BaseCase{"StateAbsolute", XdgBase::State, "XDG_STATE_HOME", "/var/tmp/st", "/var/tmp/st"},
        BaseCase{"DataUnset", XdgBase::Data, "XDG_DATA_HOME", nullptr,
                 "/home/astronomer/.local/share"},
        BaseCase{"DataRelative", XdgBase::Data, "XDG_DATA_HOME", "../data",
                 "/home/astronomer/.local/share"},
        BaseCase{"DataAbsolute", XdgBase::Data, "XDG_DATA_HOME", "/data", "/data"}),
    [](const auto& info) { return std::string(info.param.name); });

// The menu entry's settings folder under a relative XDG_CONFIG_HOME: the default one, not
// a folder that depends on where the program was started.
TEST(UserSettings, IgnoreARelativeXdgConfigHome) {
  const EnvSetting home("HOME", "/home/astronomer");
  const EnvSetting config("XDG_CONFIG_HOME", "relative/config");
  const CommandLine line = parseCommandLine({"--user-settings"});
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.settingsDir.toStdString(), "/home/astronomer/.config/astreval");
  EXPECT_EQ(line.paramFile(), "/home/astronomer/.config/astreval/campar.dat");
}

}  // namespace
}  // namespace astreval
