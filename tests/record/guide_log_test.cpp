// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/guide_log.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
    log = std::make_unique<GuideLog>(logPath.string(), "astreval", "1.10", errors);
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
    // What the lost-star rule made of the frame: 0 none, 1 too few star pixels, 2 too many.
    lost.push_back(state.starPixels < 5 ? 1 : state.starPixels > 200 ? 2 : 0);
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
    const Read midway = readWithPython(site.logPath);
    EXPECT_EQ(midway.rows.size(), 21u);
    EXPECT_TRUE(midway.blocks.empty());
  }
  site.view().trackButton().click();  // off: the first block ends
  for (int i = 0; i < 2; ++i) site.frame();
  site.view().trackButton().click();  // and on again
  for (int i = 0; i < 8; ++i) site.frameAt(2.0, -5.0 + i);
  site.view().trackButton().click();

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
  EXPECT_EQ(read.rows[12].errorCode, 1);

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

TEST(GuideLog, AnUnwritablePlaceCostsOneLineAndGuidingGoesOn) {
  GuidingSite site;
  std::FILE* errors = std::tmpfile();
  const std::filesystem::path path = site.dir.path() / "no-such-folder" / "guide.txt";
  auto log = std::make_unique<GuideLog>(path.string(), "astreval", "1.10", errors);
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

}  // namespace
}  // namespace astreval::testing
