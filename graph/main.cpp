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
#include <cstdlib>

#include "graph/guide_graph.h"
#include "graph/guide_log_reader.h"
#include "platform/error_report.h"

using namespace astreval;

namespace {

const ErrorReport& report() {
  static const ErrorReport graphReport("astreval-graph");
  return graphReport;
}

void say(const QString& text) {
  report()(text.toLocal8Bit().toStdString());
}

// Within 80 columns; the same options as the man page.
const char* const kHelp =
    "Usage: astreval-graph [options] LOG\n"
    "\n"
    "Shows a guide log (Log version 2.5, as Astreval and other guiders write it): RA\n"
    "and Dec error against time, with their RMS and the total in the title. Drag\n"
    "across the graph to zoom on a stretch of time, turn the wheel to zoom around the\n"
    "pointer, right click to zoom out, Home to see it all.\n"
    "\n"
    "Options:\n"
    "  --png=FILE             write the graph to FILE and end (no display needed)\n"
    "  --units=px|arcsec      pixels (the default) or arcseconds\n"
    "  --size=WxH             the graph's size in pixels (default 1000x500)\n"
    "  -h, --help             these lines\n"
    "  -v, --version          the program's version\n"
    "\n"
    "Exit status: 0 when the graph was shown or written; 1 when the log cannot be\n"
    "read or holds no guided frame, the picture cannot be written or there is no\n"
    "display to show it on; 2 for a command line that makes no sense.\n";

// Without a display Qt ends the program with an abort and a page of text; say it in one
// line instead. QT_QPA_PLATFORM empty: Qt takes xcb or Wayland; "xcb..." needs DISPLAY.
bool displayMissing() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const bool display = !qEnvironmentVariableIsEmpty("DISPLAY");
  if (platform.isEmpty()) return !display && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  return platform.startsWith("xcb") && !display;
}

// Held while QApplication is made: a display that does not answer (DISPLAY naming no
// server) is one line and status 1, not an abort after a page of text. Qt's other
// messages are kept back meanwhile, and printed once it has started.
QStringList keptMessages;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    say(QString("no display: Qt could not open one (DISPLAY=%1, WAYLAND_DISPLAY=%2, "
                "QT_QPA_PLATFORM=%3); --png=FILE writes the graph without one")
            .arg(qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"),
                 qEnvironmentVariable("QT_QPA_PLATFORM")));
    std::_Exit(1);  // the line is flushed
  }
  keptMessages << qFormatLogMessage(type, context, text);
}

}  // namespace

int main(int argc, char** argv) {
  // The command line and the log are read before any window is made, so that help, a
  // bad option or an unreadable log need no display.
  QStringList arguments{"astreval-graph"};
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  const QCommandLineOption help({"h", "help"}, "these lines");
  const QCommandLineOption version({"v", "version"}, "the program's version");
  const QCommandLineOption png("png", "write the graph to FILE and end", "FILE");
  const QCommandLineOption units("units", "px (the default) or arcsec", "px|arcsec", "px");
  const QCommandLineOption size("size", "the graph's size in pixels (default 1000x500)", "WxH",
                                "1000x500");
  parser.addOptions({help, version, png, units, size});
  if (!parser.parse(arguments)) {
    say(parser.errorText() + " (astreval-graph --help lists the options)");
    return 2;
  }
  if (parser.isSet(help)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::fputs("astreval-graph " ASTREVAL_VERSION "\n", stdout);
    return 0;
  }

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
  // An empty graph would look like a night without error.
  if (pointCount(log.runs) == 0) {
    int dropped = 0;
    for (const GuideRun& run : log.runs) dropped += run.dropped;
    say(log.runs.empty()
            ? files.front() + " holds no tracking run"
            : QString("%1 holds no guided frame that can be read (%2 tracking run%3, %4 rows "
                      "dropped or unreadable)")
                  .arg(files.front())
                  .arg(log.runs.size())
                  .arg(log.runs.size() == 1 ? "" : "s")
                  .arg(dropped));
    return 1;
  }

  // Writing a PNG needs no screen: without a display, draw off screen.
  const bool toFile = parser.isSet(png);
  if (toFile && displayMissing()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (displayMissing()) {
    say("no display: DISPLAY and WAYLAND_DISPLAY are unset; --png=FILE writes the graph "
        "without one");
    return 1;
  }
  const QtMessageHandler previous = qInstallMessageHandler(onQtMessage);
  QApplication app(argc, argv);
  // Qt took every category from the user's locale; numbers stay the C locale's, as the
  // guide logs it reads write them.
  std::setlocale(LC_NUMERIC, "C");
  qInstallMessageHandler(previous);
  for (const QString& message : keptMessages) report().line(message.toLocal8Bit().toStdString());
  QApplication::setApplicationName("astreval-graph");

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
