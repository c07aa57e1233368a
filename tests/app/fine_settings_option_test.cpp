// SPDX-License-Identifier: GPL-3.0-or-later
// The fine mode's settings (--fine-ra-aggressiveness ... --fine-mass-factor and their
// astreval.conf keys): what is accepted reaches the acquisition cycle's lost-star rule and
// control and stays there across tracking runs, what is not is refused with the reason,
// the user's decimal comma changes nothing, and the real program sends what they say.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QLocale>
#include <QProcess>
#include <QTcpServer>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "tests/support/child_process.h"
#include "tests/support/guiding_site.h"
#include "tests/support/protocol_client.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scratch_dir.h"

namespace astreval::testing {
namespace {

// The settings a row expects, from the defaults with the row's changes.
using Change = void (*)(FineSettings&);

struct SettingsRow {
  const char* name;
  QStringList arguments;
  std::string conf;     // astreval.conf's text; empty: no file
  Change change;        // accepted: what differs from the defaults
  const char* refusal;  // refused: what the error says (nullptr: accepted)
};

void expectSame(const FineSettings& got, const FineSettings& want) {
  EXPECT_EQ(got.raAggressiveness, want.raAggressiveness);
  EXPECT_EQ(got.decAggressiveness, want.decAggressiveness);
  EXPECT_EQ(got.fullBeyondPx, want.fullBeyondPx);
  EXPECT_EQ(got.minimumMovePx, want.minimumMovePx);
  EXPECT_EQ(got.raDriftLearning, want.raDriftLearning);
  EXPECT_EQ(got.decDriftLearning, want.decDriftLearning);
  EXPECT_EQ(got.maximumPulse, want.maximumPulse);
  EXPECT_EQ(got.lowestSnr, want.lowestSnr);
  EXPECT_EQ(got.massFactor, want.massFactor);
}

// The settings as the program's start-up hands them to the windows, in the cycle the
// camera view guides with.
FineSettings inTheCycle(const CommandLine& line, GuidingSite& site) {
  site.devices = std::make_unique<Devices>(Devices{site.camera.get(), site.clock, site.boxes,
                                                   GuidingSite::allPortsOn(site.line.slavePath())});
  site.devices->fineGuiding = line.fineGuiding.value_or(false);
  site.devices->fineSettings = line.fineSettings;
  site.window = std::make_unique<MainWindow>(site.state, *site.devices);
  site.view().stopTimer();
  return site.view().cycle().fineSettings();
}

class FineSettingsOption : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(FineSettingsOption, ReachTheCycleOrAreRefused) {
  const SettingsRow& row = GetParam();
  GuidingSite site;  // its scratch folder is the working directory
  if (!row.conf.empty()) std::ofstream("astreval.conf") << row.conf;
  const CommandLine line = parseCommandLine(row.arguments);
  if (row.refusal != nullptr) {
    EXPECT_TRUE(line.error.contains(row.refusal)) << line.error.toStdString();
    if (!row.conf.empty()) {  // the file's refusals name it, as for every key
      EXPECT_TRUE(line.error.startsWith("astreval.conf: ")) << line.error.toStdString();
    }
    return;
  }
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  FineSettings want;
  if (row.change != nullptr) row.change(want);
  expectSame(line.fineSettings, want);
  expectSame(inTheCycle(line, site), want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FineSettingsOption,
    ::testing::Values(
        SettingsRow{"NoneGivenAreTheDefaults", {}, "", nullptr, nullptr},
        SettingsRow{"EveryOneOnTheLine",
                    {"--fine-ra-aggressiveness=0.7", "--fine-dec-aggressiveness", "1",
                     "--fine-minimum-move=0.25", "--fine-maximum-pulse=20", "--fine-lowest-snr=4.5",
                     "--fine-mass-factor=2"},
                    "",
                    [](FineSettings& s) {
                      s.raAggressiveness = 0.7;
                      s.decAggressiveness = 1.0;
                      s.minimumMovePx = 0.25;
                      s.maximumPulse = 20;
                      s.lowestSnr = 4.5;
                      s.massFactor = 2.0;
                    },
                    nullptr},
        SettingsRow{"EveryOneInTheConf",
                    {},
                    "fine-ra-aggressiveness=0.55\nfine-dec-aggressiveness=0\n"
                    "fine-minimum-move=0\nfine-maximum-pulse=1\nfine-lowest-snr=0\n"
                    "[General]\nfine-mass-factor=1.5\n",
                    [](FineSettings& s) {
                      s.raAggressiveness = 0.55;
                      s.decAggressiveness = 0.0;
                      s.minimumMovePx = 0.0;
                      s.maximumPulse = 1;
                      s.lowestSnr = 0.0;
                      s.massFactor = 1.5;
                    },
                    nullptr},
        SettingsRow{"TheLineWinsOverTheConf",
                    {"--fine-maximum-pulse=40"},
                    "fine-maximum-pulse=10\nfine-lowest-snr=8\n",
                    [](FineSettings& s) {
                      s.maximumPulse = 40;
                      s.lowestSnr = 8.0;
                    },
                    nullptr},
        SettingsRow{
            "UpperBoundsHold",
            {"--fine-ra-aggressiveness=1", "--fine-minimum-move=50", "--fine-maximum-pulse=63"},
            "",
            [](FineSettings& s) {
              s.raAggressiveness = 1.0;
              s.minimumMovePx = 50.0;
            },
            nullptr},
        SettingsRow{"AggressivenessAboveOne",
                    {"--fine-ra-aggressiveness=1.2"},
                    "",
                    nullptr,
                    "--fine-ra-aggressiveness takes a share from 0 to 1, not 1.2"},
        SettingsRow{"NegativeAggressiveness",
                    {"--fine-dec-aggressiveness=-0.1"},
                    "",
                    nullptr,
                    "--fine-dec-aggressiveness takes a share from 0 to 1, not -0.1"},
        SettingsRow{"MinimumMoveBeyondTheWindow",
                    {"--fine-minimum-move=60"},
                    "",
                    nullptr,
                    "--fine-minimum-move takes pixels from 0 to 50, not 60"},
        SettingsRow{"PulseZero",
                    {"--fine-maximum-pulse=0"},
                    "",
                    nullptr,
                    "--fine-maximum-pulse takes a whole number from 1 to 63"},
        SettingsRow{"PulseAboveTheByte", {"--fine-maximum-pulse=64"}, "", nullptr, "not 64"},
        SettingsRow{"PulseNotWhole",
                    {"--fine-maximum-pulse=10.5"},
                    "",
                    nullptr,
                    "--fine-maximum-pulse takes a whole number from 1 to 63 (63rds of a second), "
                    "not 10.5"},
        SettingsRow{"NegativeSnr",
                    {"--fine-lowest-snr=-1"},
                    "",
                    nullptr,
                    "--fine-lowest-snr takes a number of 0 or more, not -1"},
        SettingsRow{"SnrNotANumber",
                    {"--fine-lowest-snr=nan"},
                    "",
                    nullptr,
                    "--fine-lowest-snr takes a number of 0 or more, not nan"},
        SettingsRow{"MassFactorOne",
                    {"--fine-mass-factor=1"},
                    "",
                    nullptr,
                    "--fine-mass-factor takes a number above 1, not 1"},
        SettingsRow{"MassFactorInfinite",
                    {"--fine-mass-factor=inf"},
                    "",
                    nullptr,
                    "--fine-mass-factor takes a number above 1, not inf"},
        SettingsRow{"EmptyValue",
                    {"--fine-mass-factor="},
                    "",
                    nullptr,
                    "--fine-mass-factor takes a number above 1, not "},
        SettingsRow{"ConfOutOfRange",
                    {},
                    "fine-maximum-pulse=100\n",
                    nullptr,
                    "--fine-maximum-pulse takes a whole number from 1 to 63 (63rds of a second), "
                    "not 100"},
        // QSettings reads "0,4" as a list; joined again, it is no number.
        SettingsRow{"ConfDecimalComma",
                    {},
                    "fine-ra-aggressiveness=0,4\n",
                    nullptr,
                    "--fine-ra-aggressiveness takes a share from 0 to 1, not 0,4"},
        SettingsRow{"ConfText",
                    {},
                    "fine-lowest-snr=high\n",
                    nullptr,
                    "--fine-lowest-snr takes a number of 0 or more, not high"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FineSettingsOption, AreKeysOfAstrevalConfAndInTheHelp) {
  for (const char* key : {"fine-ra-aggressiveness", "fine-dec-aggressiveness", "fine-minimum-move",
                          "fine-maximum-pulse", "fine-lowest-snr", "fine-mass-factor"}) {
    EXPECT_TRUE(configKeys().contains(key)) << key;
    EXPECT_TRUE(helpText().contains(QString("--") + key + "=")) << key;
  }
}

TEST(FineSettingsOption, StayTheSameAcrossTrackingRuns) {
  GuidingSite site;
  site.makeCamera(SimCamera::Settings{});
  const CommandLine line = parseCommandLine({"--fine-guiding=on", "--fine-ra-aggressiveness=0.65",
                                             "--fine-maximum-pulse=12", "--fine-lowest-snr=3",
                                             "--fine-mass-factor=5", "--fine-minimum-move=0.3"});
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  inTheCycle(line, site);
  ASSERT_TRUE(site.view().cycle().fine());
  site.startTracking();
  ASSERT_TRUE(site.view().tracking());
  for (int i = 0; i < 3; ++i) site.frame();
  expectSame(site.view().cycle().fineSettings(), line.fineSettings);
  site.view().trackButton().click();  // off
  ASSERT_FALSE(site.view().tracking());
  site.frame();
  site.view().trackButton().click();  // a second run
  for (int i = 0; i < 3; ++i) site.frame();
  ASSERT_TRUE(site.view().tracking());
  expectSame(site.view().cycle().fineSettings(), line.fineSettings);
}

// fr_FR.UTF-8 compiled by localedef into folder (no root, nothing installed); false when
// the C library's locale sources are missing.
bool makeCommaLocale(const std::filesystem::path& folder) {
  if (!std::filesystem::exists("/usr/share/i18n/locales/fr_FR")) return false;
  std::filesystem::create_directories(folder);
  QProcess::execute("localedef", {"-i", "fr_FR", "-f", "UTF-8",
                                  QString::fromStdString((folder / "fr_FR.UTF-8").string())});
  return std::filesystem::exists(folder / "fr_FR.UTF-8" / "LC_NUMERIC");
}

// Whatever locale the process runs in (the C library's and Qt's default both French,
// with a decimal comma), "0.45" is 0.45 and "0,45" no number.
TEST(FineSettingsOption, ReadTheSameUnderACommaLocale) {
  ScratchDir dir;
  ASSERT_TRUE(makeCommaLocale(dir.path() / "locales"))
      << "localedef or the locales package is missing (scripts/install-deps --tests)";
  ::setenv("LOCPATH", (dir.path() / "locales").c_str(), 1);
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr);
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");  // else this proves nothing
  const QLocale qtBefore;
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));

  std::ofstream("astreval.conf") << "fine-ra-aggressiveness=0.45\nfine-mass-factor=2.5\n";
  const CommandLine line = parseCommandLine({"--fine-minimum-move=0.35"});
  const CommandLine comma = parseCommandLine({"--fine-minimum-move=0,35"});

  QLocale::setDefault(qtBefore);
  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
  ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
  EXPECT_EQ(line.fineSettings.raAggressiveness, 0.45);
  EXPECT_EQ(line.fineSettings.massFactor, 2.5);
  EXPECT_EQ(line.fineSettings.minimumMovePx, 0.35);
  EXPECT_TRUE(comma.error.contains("--fine-minimum-move takes pixels from 0 to 50, not 0,35"))
      << comma.error.toStdString();
}

// A port nobody listens on now: the kernel's choice, let go at once.
quint16 freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
  return probe.serverPort();
}

// The largest magnitude of the correction bytes read, 63rds of a second; -1 for a line
// that is not whole correction groups.
int largestMagnitude(const std::vector<std::uint8_t>& bytes, int* corrections) {
  const LineParse parse = parseLine(bytes);
  if (!parse.ok || parse.stars + parse.pluses != 0) return -1;
  int largest = 0;
  *corrections = 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const int ra = bytes[i] >> 2;
    const int dec = bytes[i + 2] >> 2;
    *corrections += ra != 0 || dec != 0;
    largest = std::max({largest, ra, dec});
  }
  return largest;
}

struct PulseRun {
  const char* name;
  std::string conf;  // astreval.conf's text
  int most;          // the largest magnitude the run must reach (and not pass when capped)
  bool capped;
};

class FineSettingsProgram : public ::testing::TestWithParam<PulseRun> {};

// The program on the simulator in the fine mode, guided by an imaging program through
// the event server, every COM port on a pseudo-terminal the test reads in place of the
// simulated mount: the sky drifts 2"/s in right ascension and nothing moves the mount, so
// the offsets grow until the star leaves the window, and the pulses with them.
TEST_P(FineSettingsProgram, MaximumPulseCapsTheSerialBytes) {
  const PulseRun& run = GetParam();
  ScratchDir dir;
  std::ofstream(dir.path() / "astreval.conf") << run.conf;
  PtyPair line;
  const quint16 port = freePort();
  std::vector<std::string> arguments = {"--simulate", "--sim-drift-ra=120", "--fine-guiding=on",
                                        "--no-guide-log",
                                        "--event-server=127.0.0.1:" + std::to_string(port)};
  for (int com = 1; com <= 4; ++com)
    arguments.push_back("--com" + std::to_string(com) + "=" + line.slavePath());
  ChildProcess program(astrevalProgram(), arguments, dir.path(), {"QT_QPA_PLATFORM=offscreen"});
  const std::unique_ptr<ProtocolClient> client = connectWhenListening(port);
  ASSERT_TRUE(client) << program.errorText();
  ASSERT_TRUE(pumpUntil(
      {client.get()}, [&] { return client->has("StarSelected"); }, 20000))
      << program.errorText();
  client->request("guide",
                  QJsonArray{QJsonObject{{"pixels", 3.0}, {"time", 0.3}, {"timeout", 60.0}}});
  // Until the pulses reach what the run must show, the star is lost at the window's edge,
  // or 40 guided frames (bounded either way).
  std::vector<std::uint8_t> bytes;
  int largest = 0;
  int corrections = 0;
  for (int i = 0; i < 120 && largest < run.most + (run.capped ? 0 : 1); ++i) {
    pumpUntil(
        {client.get()}, [&] { return client->has("StarLost"); }, 50);
    readLine(line, bytes, bytes.size() + 4);
    largest = largestMagnitude(bytes, &corrections);
    if (largest < 0 || client->has("StarLost") || corrections >= 40) break;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitFor(std::chrono::seconds(30)), std::optional<int>(0))
      << program.errorText();
  readLine(line, bytes, bytes.size());
  largest = largestMagnitude(bytes, &corrections);
  ASSERT_GE(largest, 0) << "the line holds other bytes than corrections";
  EXPECT_GT(corrections, 3);
  if (run.capped) {
    EXPECT_EQ(largest, run.most) << corrections << " corrections";
  } else {
    EXPECT_GT(largest, run.most) << corrections << " corrections";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FineSettingsProgram,
    ::testing::Values(PulseRun{"CappedAtTen", "fine-maximum-pulse=10\n", 10, true},
                      // The same sky asks for more than 10 when nothing caps it.
                      PulseRun{"UncappedGoesBeyondTen", "fine-lowest-snr=6\n", 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval::testing
