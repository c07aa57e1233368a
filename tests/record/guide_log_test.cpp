// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/guide_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QRegularExpression>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/record/hand_frame.h"
#include "tests/support/case_name.h"
#include "tests/support/guide_log_rows.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

// A reader of the guide-log format written from the format's facts alone, on Python's csv
// module: it shares nothing with the writer. It checks the structure and prints what it
// read, one record a line:
//   fault <what>                      anything that breaks the format
//   block <n> <rows> <rmsRa> <rmsDec> <rmsTotal> <pixelScale>
//   row <block> <frame> <time> <mount> <raMs> <raDir> <decMs> <decDir> <errorCode>
const char* const kReader = R"PY(
import csv, math, sys
COLUMNS = ("Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance,RAGuideDistance,"
           "DECGuideDistance,RADuration,RADirection,DECDuration,DECDirection,XStep,YStep,"
           "StarMass,SNR,ErrorCode").split(",")
lines = open(sys.argv[1], newline="").read().split("\n")
if "Log version 2.5" not in lines[0]: print("fault first line", lines[0])
if lines[1] != "": print("fault no blank second line")
block = 0; inside = False; columns = False; scale = None; last = None; rows = []
def close():
    guided = [r for r in rows if r[2] == "Mount"]
    n = len(guided)
    ra = math.sqrt(sum(float(r[5]) ** 2 for r in guided) / n) if n else 0.0
    dec = math.sqrt(sum(float(r[6]) ** 2 for r in guided) / n) if n else 0.0
    print("block", block, len(rows), ra, dec, math.hypot(ra, dec), scale)
for line in lines[2:]:
    if line.startswith("INFO: ") or line == "": continue
    if line.startswith("Guiding Begins at "):
        if inside: print("fault block", block, "begins inside another")
        block += 1; inside = True; columns = False; rows = []; last = None; scale = None
        continue
    if line.startswith("Guiding Ends at "):
        if not inside: print("fault an end outside a block")
        inside = False; close(); continue
    if not inside: print("fault line outside a block:", line); continue
    if not columns:
        if line.startswith("Pixel scale = "): scale = float(line.split("=")[1].split()[0])
        if line == ",".join(COLUMNS): columns = True
        elif "," in line and line.split(",")[0] == "Frame": print("fault column line", line)
        continue
    fields = next(csv.reader([line]))
    code = int(fields[17]) if len(fields) > 17 and fields[17] else -1
    if len(fields) != (18 if code == 0 else 19): print("fault fields", len(fields), line)
    if fields[2] not in ("Mount", "DROP"): print("fault mount column", line)
    if code == 0 and fields[2] != "Mount": print("fault code 0 on a", fields[2], "row")
    if code != 0 and (fields[2] != "DROP" or not fields[18]): print("fault drop row", line)
    t = float(fields[1])
    if last is not None and t <= last: print("fault time goes back", line)
    last = t
    for f, name in ((fields[10], "RA"), (fields[12], "Dec")):
        if f not in ("", "E", "W", "N", "S"): print("fault direction", name, f)
    rows.append(fields)
    print("row", block, fields[0], fields[1], fields[2], fields[9] or "-", fields[10] or "-",
          fields[11] or "-", fields[12] or "-", code)
if inside: print("fault the last block never ends")
)PY";

struct Row {
  int block, frame;
  double time;
  std::string mount;
  std::string raMs, raDir, decMs, decDir;
  int errorCode;
};
struct Block {
  int rows;
  double ra, dec, total, scale;
};
struct Read {
  std::vector<std::string> faults;
  std::vector<Block> blocks;
  std::vector<Row> rows;
};

Read readWithPython(const std::filesystem::path& log) {
  const std::filesystem::path script = log.parent_path() / "reader.py";
  std::ofstream(script) << kReader;
  QProcess python;
  python.start("/usr/bin/python3",
               {QString::fromStdString(script.string()), QString::fromStdString(log.string())});
  EXPECT_TRUE(python.waitForFinished(60000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  Read read;
  std::istringstream out(python.readAllStandardOutput().toStdString());
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "fault") {
      read.faults.push_back(line);
    } else if (kind == "block") {
      int n;
      Block b;
      words >> n >> b.rows >> b.ra >> b.dec >> b.total >> b.scale;
      read.blocks.push_back(b);
    } else if (kind == "row") {
      Row r;
      words >> r.block >> r.frame >> r.time >> r.mount >> r.raMs >> r.raDir >> r.decMs >>
          r.decDir >> r.errorCode;
      read.rows.push_back(r);
    }
  }
  return read;
}

std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// A log's "Mount = " header line, its INFO lines that begin with infoPrefix, and its
// frame rows split at the commas (a plain split: these rows quote no commas).
struct LoggedRows {
  std::string mountLine;
  std::vector<std::string> infos;
  std::vector<std::vector<std::string>> rows;
};
LoggedRows readRows(const std::filesystem::path& log, const std::string& infoPrefix) {
  std::ifstream in(log);
  std::string line;
  LoggedRows read;
  while (std::getline(in, line)) {
    if (line.rfind("Mount = ", 0) == 0) read.mountLine = line;
    if (line.rfind(infoPrefix, 0) == 0) read.infos.push_back(line);
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, ',')) fields.push_back(field);
    read.rows.push_back(fields);
  }
  return read;
}

// The RMS lines the program wrote, in order: ra, dec and total in pixels and arcseconds.
std::vector<std::vector<double>> rmsLines(const std::string& errors) {
  static const QRegularExpression pattern(
      R"(RMS RA ([\d.]+) px \(([\d.]+) arcsec\), Dec ([\d.]+) px \(([\d.]+) arcsec\), total ([\d.]+) px \(([\d.]+) arcsec\))");
  std::vector<std::vector<double>> out;
  auto it = pattern.globalMatch(QString::fromStdString(errors));
  while (it.hasNext()) {
    const auto m = it.next();
    std::vector<double> v;
    for (int i = 1; i <= 6; ++i) v.push_back(m.captured(i).toDouble());
    out.push_back(v);
  }
  return out;
}

// The whole program on the simulated camera with the guide log beside it; the test moves
// the sky under the telescope so that the corrections vary, and reads the line's bytes.
struct LoggedSite : GuidingSite {
  LoggedSite() {
    errors = std::tmpfile();
    makeCamera(SimCamera::Settings{});
    logPath = dir.path() / "guide.txt";
    log = std::make_unique<GuideLog>(logPath.string(), "astreval", "1.10",
                                     ErrorReport("astreval", errors));
    open();
    devices->observers.push_back(log.get());
  }
  ~LoggedSite() {
    close();
    log.reset();
    std::fclose(errors);
  }
  // A guided frame with the sky shifted by (x, y) pixels; the bytes join `bytes`.
  void frameAt(double x, double y) {
    sky.setPointing({x, y});
    frame();
    readLine(line, bytes, bytes.size() + 4);
    // What the lost-star rule made of the frame, as the field's ErrorCode: 0 none, 3 too
    // few star pixels (the field's "low mass"), 100 too many (a code of ours).
    lost.push_back(state.starPixels < 5 ? 3 : state.starPixels > 200 ? 100 : 0);
  }

  std::FILE* errors;
  std::filesystem::path logPath;
  std::unique_ptr<GuideLog> log;
  std::vector<std::uint8_t> bytes;
  std::vector<int> lost;  // per guided frame
};

TEST(GuideLog, TwoTrackingRunsReadBackByAnIndependentReader) {
  LoggedSite site;
  site.startTracking();
  site.bytes = readLine(site.line, 0);
  for (int i = 0; i < 12; ++i) site.frameAt(3.0 * std::sin(i * 0.7), -2.0 * std::cos(i * 0.5));
  site.sky.setCapped(true);  // no star: the lost-star rule holds the position
  for (int i = 0; i < 3; ++i) site.frameAt(0.0, 0.0);
  site.sky.setCapped(false);
  for (int i = 0; i < 6; ++i) site.frameAt(-4.0 + i, 1.5);

  // Every row already written is on the disk while tracking goes on.
  {
    site.log->flush();
    const Read midway = readWithPython(site.logPath);
    EXPECT_EQ(midway.rows.size(), 21u);
    EXPECT_TRUE(midway.blocks.empty());
  }
  site.view().trackButton().click();  // off: the first block ends
  for (int i = 0; i < 2; ++i) site.frame();
  site.view().trackButton().click();  // and on again
  for (int i = 0; i < 8; ++i) site.frameAt(2.0, -5.0 + i);
  site.view().trackButton().click();

  site.log->flush();
  const Read read = readWithPython(site.logPath);
  EXPECT_TRUE(read.faults.empty()) << read.faults.front();
  ASSERT_EQ(read.blocks.size(), 2u);
  EXPECT_EQ(read.blocks[0].rows, 21);
  EXPECT_EQ(read.blocks[1].rows, 8);

  // The dropped rows are the frames the lost-star rule set aside, with its reason; the
  // first capped frame is one of them.
  ASSERT_EQ(site.lost.size(), read.rows.size());
  for (std::size_t i = 0; i < read.rows.size(); ++i) {
    EXPECT_EQ(read.rows[i].mount, site.lost[i] ? "DROP" : "Mount") << "row " << i;
    EXPECT_EQ(read.rows[i].errorCode, site.lost[i]) << "row " << i;
  }
  EXPECT_EQ(read.rows[12].errorCode, 3);

  // The RMS line of each run says what the reader works out from the rows.
  const std::vector<std::vector<double>> lines = rmsLines(readAll(site.errors));
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    const Block& block = read.blocks[b];
    EXPECT_NEAR(lines[b][0], block.ra, 0.0006);
    EXPECT_NEAR(lines[b][2], block.dec, 0.0006);
    EXPECT_NEAR(lines[b][4], block.total, 0.0006);
    // The header's scale has 3 decimals; the program's line used every digit.
    EXPECT_NEAR(lines[b][1], block.ra * block.scale, 0.006 + 0.001 * lines[b][1]);
    EXPECT_NEAR(lines[b][5], block.total * block.scale, 0.006 + 0.001 * lines[b][5]);
    EXPECT_GT(block.total, 0.5);  // the sky moved: the run was no string of zeros
  }
}

// Each guided row's durations and directions are what the four bytes of its frame meant:
// magnitude x 1000 / 63 ms, bit 0 the direction, nothing when the magnitude is 0.
TEST(GuideLog, RowsSayWhatTheLineCarried) {
  LoggedSite site;
  site.startTracking();
  site.bytes = readLine(site.line, 0);
  site.bytes.clear();
  for (int i = 0; i < 16; ++i) site.frameAt(6.0 * std::sin(i * 0.9), 5.0 * std::cos(i * 1.3));
  site.view().trackButton().click();

  site.log->flush();
  const Read read = readWithPython(site.logPath);
  ASSERT_TRUE(read.faults.empty()) << read.faults.front();
  const LineParse parse = parseLine(site.bytes);
  ASSERT_TRUE(parse.ok);
  ASSERT_EQ(read.rows.size(), 16u);
  ASSERT_EQ(site.bytes.size(), 16u * 4);
  int moved = 0;
  for (std::size_t i = 0; i < read.rows.size(); ++i) {
    const Row& r = read.rows[i];
    ASSERT_EQ(r.mount, "Mount");
    const int raN = site.bytes[4 * i] >> 2, raD = site.bytes[4 * i] & 1;
    const int decN = site.bytes[4 * i + 2] >> 2, decD = site.bytes[4 * i + 2] & 1;
    EXPECT_EQ(r.raMs, std::to_string(std::lround(raN * 1000.0 / 63.0))) << "frame " << r.frame;
    EXPECT_EQ(r.decMs, std::to_string(std::lround(decN * 1000.0 / 63.0))) << "frame " << r.frame;
    EXPECT_EQ(r.raDir, raN == 0 ? "-" : (raD ? "W" : "E")) << "frame " << r.frame;
    EXPECT_EQ(r.decDir, decN == 0 ? "-" : (decD ? "N" : "S")) << "frame " << r.frame;
    moved += raN > 0 && decN > 0;
  }
  EXPECT_GT(moved, 4);  // the table saw real corrections on both axes
}

// A mount that does not take the pulses (an INDI mount not connected): the header says
// so, the rows carry no durations nor directions while it lasts, and INFO lines mark each
// change.
TEST(GuideLog, SaysWhenThePulsesAreNotSent) {
  LoggedSite site;
  bool ready = false;
  site.log->setMountReady([&ready] { return ready; });
  site.startTracking();
  for (int i = 0; i < 4; ++i) site.frameAt(4.0, 3.0);
  ready = true;
  for (int i = 0; i < 4; ++i) site.frameAt(-4.0, -3.0);
  site.view().trackButton().click();
  site.log->flush();

  const auto [mountLine, infos, rows] = readRows(site.logPath, "INFO: Mount");
  EXPECT_NE(mountLine.find("not connected, guiding disabled"), std::string::npos) << mountLine;
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], "INFO: Mount not connected: no guide pulses are sent");
  EXPECT_EQ(infos[1], "INFO: Mount connected: guide pulses are sent");
  ASSERT_EQ(rows.size(), 8u);
  int sent = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].size(), 13u);
    if (i < 4) {
      // RADuration, RADirection, DECDuration, DECDirection
      EXPECT_EQ(rows[i][9] + rows[i][10] + rows[i][11] + rows[i][12], "") << "row " << i;
    } else {
      sent += !rows[i][9].empty() && rows[i][9] != "0";
    }
  }
  EXPECT_GT(sent, 0) << "the rows with the mount connected carry their pulses";
}

// A guider that holds its corrections (paused, or the guide output disabled through the
// event server): the mount is connected, but the rows must not claim pulses went out. The
// header says guiding is disabled, the rows of the held frames carry no durations nor
// directions, INFO lines mark each change, and what the rows claim is what the serial line
// got.
TEST(GuideLog, RowsClaimNoPulsesWhileTheGuiderHoldsThem) {
  LoggedSite site;
  Guider& guider = site.view().guider();
  site.log->setGuiderSending([&guider] { return guider.sending(); });
  guider.setSending(false);
  site.startTracking();
  site.line.readAvailable();
  // Held, then sending, then held again; the sky off the lock so that every frame asks for
  // a pulse.
  const struct {
    bool sending;
    int frames;
  } phases[] = {{false, 4}, {true, 4}, {false, 3}};
  std::vector<bool> sentBytes;  // per frame: bytes reached the line
  for (const auto& phase : phases) {
    guider.setSending(phase.sending);
    for (int i = 0; i < phase.frames; ++i) {
      site.sky.setPointing({4.0, 3.0});
      site.frame();
      const std::vector<std::uint8_t> got = readLine(site.line, phase.sending ? 4 : 0);
      sentBytes.push_back(!got.empty());
    }
  }
  site.view().trackButton().click();
  site.log->flush();

  const auto [mountLine, infos, rows] = readRows(site.logPath, "INFO: Guide output");
  EXPECT_NE(mountLine.find(", connected, guiding disabled"), std::string::npos) << mountLine;
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0], "INFO: Guide output disabled: no guide pulses are sent");
  EXPECT_EQ(infos[1], "INFO: Guide output enabled: guide pulses are sent");
  EXPECT_EQ(infos[2], "INFO: Guide output disabled: no guide pulses are sent");
  ASSERT_EQ(rows.size(), sentBytes.size());
  int sent = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].size(), 13u);
    // RADuration, RADirection, DECDuration, DECDirection
    const std::string pulses = rows[i][9] + rows[i][10] + rows[i][11] + rows[i][12];
    const bool claimsPulse = !pulses.empty() && (rows[i][9] != "0" || rows[i][11] != "0");
    EXPECT_EQ(claimsPulse, static_cast<bool>(sentBytes[i])) << "row " << i << ": " << pulses;
    sent += sentBytes[i];
  }
  EXPECT_EQ(sent, 4) << "the frames sent while sending, and only those";
}

TEST(GuideLog, AnUnwritablePlaceCostsOneLineAndGuidingGoesOn) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const std::filesystem::path path = site.dir.path() / "no-such-folder" / "guide.txt";
  auto log = std::make_unique<GuideLog>(path.string(), "astreval", "1.10",
                                        ErrorReport("astreval", errors));
  EXPECT_FALSE(log->isOpen());
  site.makeCamera(SimCamera::Settings{});
  site.open();
  site.devices->observers.push_back(log.get());
  site.startTracking();
  std::vector<std::uint8_t> bytes = readLine(site.line, 0);
  bytes.clear();
  for (int i = 0; i < 3; ++i) site.frame();
  readLine(site.line, bytes, 12);
  EXPECT_TRUE(parseLine(bytes).ok);
  EXPECT_EQ(bytes.size(), 12u);  // the corrections went out all the same
  site.view().trackButton().click();
  site.close();
  const std::string text = readAll(errors);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the refusal, the RMS
  EXPECT_NE(text.find("no guide log: cannot write " + path.string()), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(path));
  log.reset();
  std::fclose(errors);
}

TEST(GuideLog, FileNameCarriesTheProgramAndItsStartTime) {
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 11;
  parts.tm_mday = 23;
  parts.tm_hour = 20;
  parts.tm_min = 4;
  parts.tm_sec = 56;
  parts.tm_isdst = -1;
  EXPECT_EQ(GuideLog::defaultFileName("astreval", std::mktime(&parts)),
            "astreval_GuideLog_2026-12-23_200456.txt");
}

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of a text, each without its newline.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The rows of every block of a log.
std::vector<std::vector<std::string>> rowsOf(const fs::path& log) {
  return guideLogRows(log.string());
}

// The field's pairing of distances and pulses (PHD2 pulses W for a positive RA distance
// and S for a positive Dec distance), whichever reversal the parameters ask for.
struct Pairing {
  std::int16_t dx, dy;  // lock minus star, as the guide window has them
  bool invertRa, invertDec;
};

class GuideLogPairing : public ::testing::TestWithParam<Pairing> {};

TEST_P(GuideLogPairing, PositiveRaGoesWithWestAndPositiveDecWithSouth) {
  const Pairing& c = GetParam();
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const fs::path path = site.dir.path() / "guide.txt";
  {
    GuideLog log(path.string(), "astreval", "1.10", ErrorReport("astreval", errors));
    HandFrame hand;
    const GuideCorrection sent =
        computeCorrection(c.dx, c.dy, hand.params, c.invertRa, c.invertDec);
    ASSERT_GT(sent.ra.magnitude, 0);
    ASSERT_GT(sent.dec.magnitude, 0);
    log.trackingStarted(hand.shown(0, nullptr));
    log.frameShown(hand.shown(1000, &sent, 40, false, c.invertRa, c.invertDec));
    log.trackingStopped(2000);
    log.flush();
    const auto rows = rowsOf(path);
    ASSERT_EQ(rows.size(), 1u);
    const auto& f = rows[0];
    ASSERT_EQ(f.size(), 18u);
    const double ra = std::stod(f[5]), dec = std::stod(f[6]);
    const double raGuide = std::stod(f[7]), decGuide = std::stod(f[8]);
    // The letters say what went to the mount: the direction bits of the correction.
    EXPECT_EQ(f[10], sent.ra.direction ? "W" : "E");
    EXPECT_EQ(f[12], sent.dec.direction ? "N" : "S");
    EXPECT_EQ(ra > 0, f[10] == "W") << ra << " " << f[10];
    EXPECT_EQ(dec > 0, f[12] == "S") << dec << " " << f[12];
    EXPECT_EQ(raGuide > 0, ra > 0);
    EXPECT_EQ(decGuide > 0, dec > 0);
    // dx, dy stay star minus lock, in frame pixels, whatever the reversals.
    EXPECT_EQ(std::stod(f[3]), -c.dx);
    EXPECT_EQ(std::stod(f[4]), -c.dy);
    EXPECT_EQ(std::abs(dec), std::abs(c.dy));
  }
  std::fclose(errors);
}

INSTANTIATE_TEST_SUITE_P(Offsets, GuideLogPairing,
                         ::testing::Values(Pairing{6, 5, false, false},
                                           Pairing{-6, -5, false, false},
                                           Pairing{6, -5, false, false}, Pairing{-6, 5, true, true},
                                           Pairing{6, 5, true, false}, Pairing{6, 5, false, true}),
                         [](const auto& info) {
                           const Pairing& c = info.param;
                           return caseName(std::to_string(c.dx) + "_" + std::to_string(c.dy) +
                                           (c.invertRa ? "_raReversed" : "") +
                                           (c.invertDec ? "_decReversed" : ""));
                         });

// DROP rows: the field's "star lost - low mass" for too few star pixels, and a code of ours
// above the field's for too many, each with its reason.
struct Dropped {
  std::int16_t starPixels;
  int code;
  const char* why;
};

class GuideLogDrop : public ::testing::TestWithParam<Dropped> {};

TEST_P(GuideLogDrop, CarriesTheFieldsCodeOrOneOfOursAboveThem) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const fs::path path = site.dir.path() / "guide.txt";
  {
    GuideLog log(path.string(), "astreval", "1.10", ErrorReport("astreval", errors));
    HandFrame hand;
    const GuideCorrection held = computeCorrection(0, 0, hand.params, false, false);
    log.trackingStarted(hand.shown(0, nullptr));
    log.frameShown(hand.shown(1000, &held, GetParam().starPixels, true));
    log.trackingStopped(2000);
    log.flush();
    const auto rows = rowsOf(path);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 19u);
    EXPECT_EQ(rows[0][2], "DROP");
    EXPECT_EQ(rows[0][17], std::to_string(GetParam().code));
    EXPECT_EQ(rows[0][18], GetParam().why);
  }
  std::fclose(errors);
}

INSTANTIATE_TEST_SUITE_P(
    StarPixels, GuideLogDrop,
    ::testing::Values(Dropped{2, 3, "Star lost - 2 star pixels, fewer than 5"},
                      Dropped{0, 3, "Star lost - 0 star pixels, fewer than 5"},
                      Dropped{250, 100, "Star lost - 250 star pixels, more than 200"}),
    [](const auto& info) { return "pixels_" + std::to_string(info.param.starPixels); });

// A guided run into whatever stands at the log's name: guiding goes on, frame after frame,
// and the log says once why there is none.
struct LogTarget {
  const char* name;
  std::function<void(const fs::path& at, int& reader)> make;
  const char* says;
};

class GuideLogTarget : public ::testing::TestWithParam<LogTarget> {};

TEST_P(GuideLogTarget, IsRefusedInOneLineAndTheGuiSteps) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const fs::path target = site.dir.path() / "target.txt";
  std::ofstream(target) << "a file of the user's\n";
  const fs::path path = site.dir.path() / "guide.txt";
  int reader = -1;
  GetParam().make(path, reader);
  auto log = std::make_unique<GuideLog>(path.string(), "astreval", "1.10",
                                        ErrorReport("astreval", errors));
  EXPECT_FALSE(log->isOpen());
  site.makeCamera(SimCamera::Settings{});
  site.open();
  site.devices->observers.push_back(log.get());
  site.startTracking();
  std::vector<std::uint8_t> bytes = readLine(site.line, 0);
  bytes.clear();
  // Some 80 KB of rows, more than a pipe holds: a log on the guiding thread froze here.
  constexpr int kFrames = 800;
  for (int i = 0; i < kFrames; ++i) {
    site.sky.setPointing({3.0 * std::sin(i * 0.7), -2.0 * std::cos(i * 0.5)});
    site.frame();
    readLine(site.line, bytes, bytes.size() + 4);
  }
  EXPECT_EQ(bytes.size(), 4u * kFrames);  // every correction went out
  site.view().trackButton().click();
  site.close();
  log.reset();
  const std::string text = readAll(errors);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the refusal, the RMS
  EXPECT_NE(text.find("no guide log: cannot write " + path.string() + " (" + GetParam().says),
            std::string::npos)
      << text;
  EXPECT_EQ(contentOf(target), "a file of the user's\n");
  if (reader >= 0) {
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);  // not a byte, and no writer left
    ::close(reader);
  }
  std::fclose(errors);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, GuideLogTarget,
    ::testing::Values(
        LogTarget{"LinkToAFile",
                  [](const fs::path& at, int&) { fs::create_symlink("target.txt", at); },
                  "a symbolic link"},
        LogTarget{"FifoWithoutReader", [](const fs::path& at, int&) { ::mkfifo(at.c_str(), 0644); },
                  "a FIFO"},
        LogTarget{"FifoWhoseReaderStalls",
                  [](const fs::path& at, int& reader) {
                    ::mkfifo(at.c_str(), 0644);
                    reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                  },
                  "a FIFO"},
        LogTarget{"LinkToADevice",
                  [](const fs::path& at, int&) { fs::create_symlink("/dev/null", at); },
                  "a symbolic link"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second log on the same file (another program given the same --guide-log) is refused
// before it empties anything: the first log's file stays its own, byte for byte.
TEST(GuideLog, ASecondLogOnTheSameFileLeavesTheFirstOnesRows) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const fs::path path = site.dir.path() / "guide.txt";
  HandFrame hand;
  const GuideCorrection sent = computeCorrection(4, -3, hand.params, false, false);
  GuideLog first(path.string(), "astreval", "1.10", ErrorReport("astreval", errors));
  ASSERT_TRUE(first.isOpen());
  first.trackingStarted(hand.shown(0, nullptr));
  for (std::uint32_t t = 1; t <= 5; ++t) first.frameShown(hand.shown(t * 1000, &sent));
  first.flush();
  const std::string before = contentOf(path);
  {
    GuideLog second(path.string(), "astreval", "1.10", ErrorReport("astreval", errors));
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(contentOf(path), before);
  }
  for (std::uint32_t t = 6; t <= 8; ++t) first.frameShown(hand.shown(t * 1000, &sent));
  first.trackingStopped(9000);
  first.flush();
  const std::string after = contentOf(path);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(rowsOf(path).size(), 8u);
  const std::string text = readAll(errors);
  EXPECT_EQ(text.rfind("astreval: no guide log: " + path.string() +
                           " is written by another program (locked); guiding goes on\n",
                       0),
            0u)
      << text;
  std::fclose(errors);
}

// Default names: a file of that name is never taken over, and two logs of the same second
// each get a name of their own.
TEST(GuideLog, DefaultNamesNeverMeetAnotherFile) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const std::string name = GuideLog::defaultFileName("astreval", std::time(nullptr));
  const fs::path path = site.dir.path() / name;
  std::ofstream(path) << "an older log of that name\n";
  const GuideLogPlace place{path.string(), true, false};
  GuideLog one(place, "astreval", "1.10", ErrorReport("astreval", errors));
  GuideLog two(place, "astreval", "1.10", ErrorReport("astreval", errors));
  ASSERT_TRUE(one.isOpen());
  ASSERT_TRUE(two.isOpen());
  const std::string stem = path.string().substr(0, path.string().size() - 4);
  EXPECT_EQ(one.path(), stem + "_2.txt");
  EXPECT_EQ(two.path(), stem + "_3.txt");
  one.flush();
  two.flush();
  EXPECT_EQ(contentOf(path), "an older log of that name\n");
  for (const GuideLog* log : {&one, &two}) {
    const std::vector<std::string> lines = linesOf(contentOf(log->path()));
    ASSERT_FALSE(lines.empty()) << log->path();
    EXPECT_EQ(lines[0].rfind("Astreval version 1.10, Log version 2.5. Log enabled at ", 0), 0u);
  }
  EXPECT_EQ(readAll(errors), "");
  std::fclose(errors);
}

// The log of a menu start: nothing on the disk until tracking starts, then the file in a
// folder made for it, private to the user as a state folder is.
TEST(GuideLog, AtTheFirstRunTheFileAndItsFolderAreMade) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const fs::path folder = site.dir.path() / "state" / "astreval";
  const fs::path path = folder / "astreval_GuideLog_2026-12-25_220000.txt";
  HandFrame hand;
  const GuideCorrection sent = computeCorrection(4, -3, hand.params, false, false);
  {
    GuideLog log(GuideLogPlace{path.string(), true, true}, "astreval", "1.10",
                 ErrorReport("astreval", errors));
    EXPECT_TRUE(log.active());
    EXPECT_FALSE(log.isOpen());
    log.frameShown(hand.shown(500, nullptr));
    log.cameraLost(600);
    EXPECT_FALSE(fs::exists(site.dir.path() / "state"));
    log.trackingStarted(hand.shown(1000, nullptr));
    log.frameShown(hand.shown(2000, &sent));
    log.trackingStopped(3000);
    EXPECT_TRUE(log.isOpen());
    log.flush();
  }
  EXPECT_EQ(rowsOf(path).size(), 1u);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(site.dir.path() / "state").permissions() & fs::perms::all,
            fs::perms::owner_all);
  std::fclose(errors);
}

TEST(GuideLog, AtTheFirstRunWithoutARunNothingIsMade) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const fs::path path = site.dir.path() / "state" / "astreval" / "log.txt";
  {
    GuideLog log(GuideLogPlace{path.string(), true, true}, "astreval", "1.10",
                 ErrorReport("astreval", errors));
    HandFrame hand;
    log.frameShown(hand.shown(500, nullptr));
    log.cameraLost(600);
    log.trackingStopped(700);
  }
  EXPECT_FALSE(fs::exists(site.dir.path() / "state"));
  EXPECT_EQ(readAll(errors), "");
  std::fclose(errors);
}

// Where the logs of a menu start go: an absolute XDG_STATE_HOME, else ~/.local/state.
struct StateHome {
  const char* name;
  const char* xdgStateHome;  // nullptr: unset
  const char* folder;
};

class GuideLogFolder : public ::testing::TestWithParam<StateHome> {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Without a usable HOME, the account's home from the password database.
TEST_F(GuideLogFolder, WithoutAHomeTakesTheAccountsOwn) {
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "relative/home", 1);
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(GuideLog::userLogFolder(), std::string(account->pw_dir) + "/.local/state/astreval");
  ::unsetenv("HOME");
  EXPECT_EQ(GuideLog::userLogFolder(), std::string(account->pw_dir) + "/.local/state/astreval");
}

TEST_P(GuideLogFolder, FollowsTheXdgRules) {
  ::setenv("HOME", "/home/astronome", 1);
  if (GetParam().xdgStateHome) {
    ::setenv("XDG_STATE_HOME", GetParam().xdgStateHome, 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  EXPECT_EQ(GuideLog::userLogFolder(), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, GuideLogFolder,
    ::testing::Values(StateHome{"Unset", nullptr, "/home/astronome/.local/state/astreval"},
                      StateHome{"Empty", "", "/home/astronome/.local/state/astreval"},
                      StateHome{"Absolute", "/var/state", "/var/state/astreval"},
                      StateHome{"Relative", "state", "/home/astronome/.local/state/astreval"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval::testing
