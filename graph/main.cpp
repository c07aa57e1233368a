// SPDX-License-Identifier: GPL-3.0-or-later
// astreval-graph: a guide log as a graph of RA and Dec error against time, on the screen
// or into a PNG file.
#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QMainWindow>
#include <QToolBar>
#include <clocale>
#include <cstdio>

#include "graph/guide_graph.h"
#include "graph/guide_log_reader.h"

using namespace astreval;

namespace {

void say(const QString& text) {
  std::fputs(("astreval-graph: " + text + "\n").toLocal8Bit().constData(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing a PNG needs no screen: without a display, draw off screen.
  bool toFile = false;
  for (int i = 1; i < argc; ++i) toFile |= QByteArray(argv[i]).startsWith("--png");
  if (toFile && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  QApplication app(argc, argv);
  // Qt took every category from the user's locale; numbers stay the C locale's, as the
  // guide logs it reads write them.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName("astreval-graph");
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Shows a guide log (Log version 2.5, as Astreval and other guiders write it): RA and Dec\n"
      "error against time, with their RMS and the total in the title. Drag across the graph\n"
      "to zoom on a stretch of time, turn the wheel to zoom around the pointer, right click\n"
      "to zoom out, Home to see it all.");
  parser.addHelpOption();
  parser.addPositionalArgument("LOG", "the guide log");
  const QCommandLineOption png("png", "write the graph to FILE and end", "FILE");
  const QCommandLineOption units("units", "px (the default) or arcsec", "px|arcsec", "px");
  const QCommandLineOption size("size", "the graph's size in pixels (default 1000x500)", "WxH",
                                "1000x500");
  parser.addOptions({png, units, size});
  parser.process(app);

  const QStringList files = parser.positionalArguments();
  if (files.size() != 1) {
    say("give one guide log (astreval-graph --help)");
    return 2;
  }
  const QString unit = parser.value(units);
  if (unit != "px" && unit != "arcsec") {
    say("--units takes px or arcsec, not " + unit);
    return 2;
  }
  const QStringList wh = parser.value(size).split('x');
  const int width = wh.size() == 2 ? wh[0].toInt() : 0;
  const int height = wh.size() == 2 ? wh[1].toInt() : 0;
  if (width < 200 || height < 150 || width > 10000 || height > 10000) {
    say("--size takes WIDTHxHEIGHT, from 200x150 to 10000x10000");
    return 2;
  }

  GuideLogFile log = readGuideLog(files.front());
  if (!log.error.isEmpty()) {
    say(log.error);
    return 1;
  }
  if (log.runs.empty()) say("the log holds no tracking run");

  auto* graph = new GuideGraph(std::move(log), QFileInfo(files.front()).fileName());
  if (unit == "arcsec") {
    if (!graph->canShowArcseconds()) say("the log gives no pixel scale: shown in pixels");
    graph->setUnits(GuideGraph::Units::Arcseconds);
  }

  if (parser.isSet(png)) {
    graph->resize(width, height);
    const bool saved = graph->grab().save(parser.value(png), "PNG");
    delete graph;
    if (!saved) {
      say("cannot write " + parser.value(png));
      return 1;
    }
    return 0;
  }

  QMainWindow window;
  window.setWindowTitle("astreval-graph: " + files.front());
  QToolBar* tools = window.addToolBar("Graph");
  QAction* arcsec = tools->addAction("arcsec");
  arcsec->setCheckable(true);
  arcsec->setChecked(graph->units() == GuideGraph::Units::Arcseconds);
  arcsec->setEnabled(graph->canShowArcseconds());
  arcsec->setToolTip("show the error in arcseconds instead of pixels");
  QObject::connect(arcsec, &QAction::toggled, graph, [graph](bool on) {
    graph->setUnits(on ? GuideGraph::Units::Arcseconds : GuideGraph::Units::Pixels);
  });
  QAction* all = tools->addAction("whole log");
  all->setToolTip("zoom out to the whole log (Home)");
  QObject::connect(all, &QAction::triggered, graph, [graph] {
    QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
    QApplication::sendEvent(graph, &home);
  });
  window.setCentralWidget(graph);
  window.resize(width, height + tools->sizeHint().height());
  window.show();
  return app.exec();
}
