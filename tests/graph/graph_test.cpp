// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QValueAxis>
#include <QWheelEvent>
#include <cstdio>
#include <fstream>
#include <string>

#include "graph/guide_curves.h"
#include "graph/guide_graph.h"
#include "graph/guide_log_reader.h"
#include "record/guide_log.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

const char* const kColumns =
    "Frame,Time,mount,dx,dy,RARawDistance,DECRawDistance,RAGuideDistance,DECGuideDistance,"
    "RADuration,RADirection,DECDuration,DECDirection,XStep,YStep,StarMass,SNR,ErrorCode";

// A log written here from the format's facts: two runs a minute apart, RA at +3 px and
// Dec at -3 px through the first, the other way round through the second, one dropped
// frame in each.
void writeTwoRuns(const std::filesystem::path& path) {
  std::ofstream log(path);
  log << "Test writer version 1, Log version 2.5. Log enabled at 2026-12-23 20:00:00\n\n";
  for (int run = 0; run < 2; ++run) {
    log << "Guiding Begins at 2026-12-23 20:0" << run << ":00\n"
        << "Pixel scale = 0.500 arc-sec/px, Binning = 1, Focal length = 3400 mm\n"
        << "Exposure = 1000 ms\n"
        << kColumns << "\n";
    const double ra = run == 0 ? 3.0 : -3.0;
    for (int i = 1; i <= 30; ++i) {
      if (i == 15) {
        log << i << "," << i << ".000,\"DROP\",,,,,,,,,,,,,0,,1,\"Star lost\"\n";
        continue;
      }
      log << i << "," << i << ".000,\"Mount\",0,0," << ra << "," << -ra << ",0,0,0,,0,,,,100,,0\n";
    }
    log << "Guiding Ends at 2026-12-23 20:0" << run << ":31\n\n";
  }
}

QProcessEnvironment offscreen() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

// Per column of the picture, below its title and legend: the mean row of each curve's
// colour, or -1 where the colour is absent.
struct Columns {
  std::vector<double> ra, dec;
};
Columns curveRows(const QImage& image) {
  Columns c;
  const QRgb ra = GuideGraph::raColor().rgb(), dec = GuideGraph::decColor().rgb();
  for (int x = 0; x < image.width(); ++x) {
    double raSum = 0, decSum = 0;
    int raCount = 0, decCount = 0;
    for (int y = image.height() * 15 / 100; y < image.height(); ++y) {
      const QRgb p = image.pixel(x, y) | 0xff000000u;
      if (p == ra) raSum += y, ++raCount;
      if (p == dec) decSum += y, ++decCount;
    }
    c.ra.push_back(raCount ? raSum / raCount : -1);
    c.dec.push_back(decCount ? decSum / decCount : -1);
  }
  return c;
}

TEST(GraphProgram, WritesAPngWithBothCurvesWhereTheDataIs) {
  ScratchDir dir;
  writeTwoRuns(dir.path() / "two.txt");
  QProcess graph;
  graph.setProcessEnvironment(offscreen());
  graph.start(ASTREVAL_GRAPH_PROGRAM, {"--png=two.png", "--size=1000x500", "two.txt"});
  ASSERT_TRUE(graph.waitForFinished(60000));
  ASSERT_EQ(graph.exitCode(), 0) << graph.readAllStandardError().toStdString();
  const QImage image((dir.path() / "two.png").c_str());
  ASSERT_EQ(image.size(), QSize(1000, 500));

  // The time axis runs from the first point (1 s) to the last (60 + 30 s): the first run
  // fills about the first third of the plot, the second the last third, nothing between.
  const Columns c = curveRows(image);
  int first = 0, last = 0, raAboveInFirst = 0, raBelowInLast = 0, between = 0;
  for (int x = 0; x < image.width(); ++x) {
    const bool both = c.ra[x] >= 0 && c.dec[x] >= 0;
    if (x > 150 && x < 380 && both) {
      ++first;
      raAboveInFirst += c.ra[x] < c.dec[x];  // +3 px draws above -3 px
    }
    if (x > 700 && x < 930 && both) {
      ++last;
      raBelowInLast += c.ra[x] > c.dec[x];
    }
    if (x > 480 && x < 560) between += c.ra[x] >= 0 || c.dec[x] >= 0;
  }
  EXPECT_GT(first, 180);
  EXPECT_GT(last, 180);
  EXPECT_EQ(raAboveInFirst, first);
  EXPECT_EQ(raBelowInLast, last);
  EXPECT_EQ(between, 0);
}

TEST(GraphProgram, RefusesWhatIsNoGuideLog) {
  ScratchDir dir;
  std::ofstream(dir.path() / "notes.txt") << "shopping list\n";
  for (const QStringList& arguments :
       {QStringList{"notes.txt"}, QStringList{"missing.txt"}, QStringList{},
        QStringList{"--units=furlongs", "notes.txt"}}) {
    QProcess graph;
    graph.setProcessEnvironment(offscreen());
    graph.start(ASTREVAL_GRAPH_PROGRAM, arguments);
    ASSERT_TRUE(graph.waitForFinished(60000));
    EXPECT_NE(graph.exitCode(), 0) << arguments.join(' ').toStdString();
    EXPECT_TRUE(graph.readAllStandardError().contains("astreval-graph: "))
        << arguments.join(' ').toStdString();
  }
}

// On a log the program wrote during a simulated run, the graph's title gives the RMS the
// program itself said when the run ended, in pixels and in arcseconds.
TEST(GuideGraph, TitleCarriesTheProgramsOwnRms) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("astreval-graph-" + std::to_string(::getpid()) + ".txt");
  GuideRms said;
  {
    GuidingSite site;
    site.makeCamera(SimCamera::Settings{});
    std::FILE* errors = std::tmpfile();
    GuideLog log(path.string(), "astreval", "1.10", ErrorReport("astreval", errors));
    site.open();
    site.devices->observers.push_back(&log);
    site.startTracking();
    for (int i = 0; i < 20; ++i) {
      site.sky.setPointing({3.0 * std::sin(i * 0.8), 2.0 * std::cos(i * 0.6)});
      site.frame();
    }
    site.view().trackButton().click();
    site.close();
    ASSERT_TRUE(log.lastRms().has_value());
    said = *log.lastRms();
    std::fclose(errors);
  }
  GuideGraph graph(readGuideLog(QString::fromStdString(path.string())), "night.txt");
  std::filesystem::remove(path);
  EXPECT_EQ(graph.titleText().toStdString(),
            QString("night.txt: RMS RA %1 px, Dec %2 px, total %3 px (%4 frames)")
                .arg(said.raPx, 0, 'f', 3)
                .arg(said.decPx, 0, 'f', 3)
                .arg(said.totalPx, 0, 'f', 3)
                .arg(said.frames)
                .toStdString());
  ASSERT_TRUE(graph.canShowArcseconds());
  graph.setUnits(GuideGraph::Units::Arcseconds);
  // The header's scale has 3 decimals, the program's line every digit: compare numbers.
  const QStringList words = graph.titleText().remove('"').remove(',').split(' ');
  ASSERT_GE(words.size(), 8);
  EXPECT_NEAR(words[3].toDouble(), said.raPx * said.pixelScale, 0.006);
  EXPECT_NEAR(words[7].toDouble(), said.totalPx * said.pixelScale, 0.006);
  EXPECT_GT(said.totalPx, 0.5);
}

// The wheel narrows the time axis around the pointer and leaves the error axis alone.
TEST(GuideGraph, WheelZoomsTheTimeAxisOnly) {
  ScratchDir dir;
  writeTwoRuns(dir.path() / "two.txt");
  GuideGraph graph(readGuideLog("two.txt"), "two.txt");
  graph.resize(1000, 500);
  graph.show();
  QApplication::processEvents();
  auto* time = static_cast<QValueAxis*>(graph.chart()->axes(Qt::Horizontal).front());
  auto* error = static_cast<QValueAxis*>(graph.chart()->axes(Qt::Vertical).front());
  const double span = time->max() - time->min();
  const double low = error->min(), high = error->max();
  const QPointF at = graph.chart()->plotArea().center();
  QWheelEvent wheel(at, graph.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(graph.viewport(), &wheel);
  EXPECT_LT(time->max() - time->min(), span * 0.9);
  EXPECT_DOUBLE_EQ(error->min(), low);
  EXPECT_DOUBLE_EQ(error->max(), high);
}

// A run of 50 frames: RA at +3 px and Dec at -3 px through frames 1-10, 30 frames lost
// to a cloud (DROP rows), then RA at -3 and Dec at +3 through frames 41-50.
void writeCloudedRun(const std::filesystem::path& path) {
  std::ofstream log(path);
  log << "Test writer version 1, Log version 2.5. Log enabled at 2026-12-23 20:00:00\n\n"
      << "Guiding Begins at 2026-12-23 20:00:00\n"
      << kColumns << "\n";
  for (int i = 1; i <= 50; ++i) {
    if (i > 10 && i <= 40) {
      log << i << "," << i << ".000,\"DROP\",,,,,,,,,,,,,0,,1,\"Star lost\"\n";
      continue;
    }
    const double ra = i <= 10 ? 3.0 : -3.0;
    log << i << "," << i << ".000,\"Mount\",0,0," << ra << "," << -ra << ",0,0,0,,0,,,,100,,0\n";
  }
  log << "Guiding Ends at 2026-12-23 20:00:51\n";
}

// Frames lost inside a run leave the curves apart, as between two runs: no line across
// the cloud, which would read as a drift.
TEST(GuideGraph, NoLineAcrossFramesLostInARun) {
  ScratchDir dir;
  writeCloudedRun(dir.path() / "cloud.txt");
  GuideGraph graph(readGuideLog("cloud.txt"), "cloud.txt");
  graph.resize(1000, 500);
  const QImage image = graph.grab().toImage();
  const QRectF area = graph.chart()->plotArea();
  // Times 1..50 s across the plot area: the cloud from 10 s to 41 s.
  auto column = [&](double t) {
    return static_cast<int>(area.left() + (t - 1.0) / 49.0 * area.width());
  };
  const Columns c = curveRows(image);
  int before = 0, after = 0, across = 0;
  for (int x = column(2); x < column(9); ++x) before += c.ra[x] >= 0 && c.dec[x] >= 0;
  for (int x = column(42); x < column(49); ++x) after += c.ra[x] >= 0 && c.dec[x] >= 0;
  for (int x = column(12); x < column(39); ++x) across += c.ra[x] >= 0 || c.dec[x] >= 0;
  EXPECT_GT(before, 100);
  EXPECT_GT(after, 100);
  EXPECT_EQ(across, 0);
}

// However many runs, the chart holds one series per axis (a pair per run made a log of
// 10,000 runs take minutes), and the curves break between every two runs.
TEST(GuideGraph, OneSeriesPerAxisForTheWholeLog) {
  ScratchDir dir;
  {
    std::ofstream log(dir.path() / "many.txt");
    log << "Test writer version 1, Log version 2.5. Log enabled at 2026-12-23 20:00:00\n";
    for (int run = 0; run < 300; ++run) {
      log << "Guiding Begins at 2026-12-23 " << 20 + run / 60 << ":" << run % 60 / 10 << run % 10
          << ":00\n"
          << kColumns << "\n";
      for (int i = 1; i <= 5; ++i)
        log << i << "," << i << ",\"Mount\",0,0," << run % 3 << ",1,0,0,0,,0,,,,100,,0\n";
      log << "Guiding Ends at 2026-12-23 20:00:00\n";
    }
  }
  GuideGraph graph(readGuideLog("many.txt"), "many.txt");
  ASSERT_EQ(graph.chart()->series().size(), 2);
  EXPECT_EQ(graph.chart()->series()[0]->name(), "RA");
  EXPECT_EQ(graph.chart()->series()[1]->name(), "Dec");
  EXPECT_EQ(graph.curves().pieceCount(), 300u);
  EXPECT_NE(graph.titleText().indexOf("(1500 frames)"), -1) << graph.titleText().toStdString();
}

// A drag across the middle half of the plot (what the rubber band asks of the chart) shows
// that half of the time alone, and the curves follow it: the first run's RA, at +3 px,
// now fills the left of the plot.
TEST(GuideGraph, DragZoomsTheTimeAxisAndTheCurvesFollow) {
  ScratchDir dir;
  writeTwoRuns(dir.path() / "two.txt");
  GuideGraph graph(readGuideLog("two.txt"), "two.txt");
  graph.resize(1000, 500);
  graph.grab();  // laid out
  auto* time = static_cast<QValueAxis*>(graph.chart()->axes(Qt::Horizontal).front());
  const double low = time->min(), high = time->max();
  const QRectF area = graph.chart()->plotArea();
  graph.chart()->zoomIn(QRectF(area.left(), area.top(), area.width() / 4, area.height()));
  EXPECT_NEAR(time->min(), low, 1e-6);
  EXPECT_NEAR(time->max(), low + (high - low) / 4, 1e-6);
  // Only the first run's first 22 s are shown: both curves across the whole plot.
  const Columns c = curveRows(graph.grab().toImage());
  int both = 0, raAbove = 0;
  for (int x = static_cast<int>(area.left()) + 5; x < static_cast<int>(area.right()) - 5; ++x) {
    if (c.ra[x] < 0 || c.dec[x] < 0) continue;
    ++both;
    raAbove += c.ra[x] < c.dec[x];
  }
  EXPECT_GT(both, static_cast<int>(area.width() * 0.8));
  EXPECT_EQ(raAbove, both);
}

}  // namespace
}  // namespace astreval::testing
