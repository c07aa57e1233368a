// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "platform/base_dirs.h"
#include "guiding/param_file.h"
#include "platform/option_parser.h"

#ifndef ASTREVAL_VERSION
#error "ASTREVAL_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace astreval {

namespace {

using Takes = OptionParser::Takes;

inline constexpr const char* kConfigFileName = "astreval.conf";

// One option of the program (the simulator's own come from sim/). An option marked
// inConfig may also be a key of astreval.conf, under the same name.
struct AppOption {
  QStringList names;  // long name first
  Takes takes;
  const char* valueName;
  bool inConfig;
  // Takes the value (empty for a flag); returns what is wrong with it, or nothing.
  std::function<QString(CommandLine&, const QString&)> store;
};

QString device(std::string& out, const QString& name, const QString& value) {
  if (value.isEmpty()) return QString("--%1 takes a device, such as /dev/ttyUSB0").arg(name);
  out = value.toStdString();
  return {};
}

// --event-server: off, ADDRESS, ADDRESS:PORT, or [IPv6]:PORT; ADDRESS a numeric address
// or localhost.
QString eventServerPlace(CommandLine& l, const QString& v) {
  const QString bad =
      QString("--event-server takes off, ADDRESS or ADDRESS:PORT (port 1..65535), not %1").arg(v);
  if (v == "off") {
    l.eventServerOff = true;
    return {};
  }
  QString address = v;
  QString port;
  if (v.startsWith('[')) {
    const qsizetype close = v.indexOf(']');
    if (close < 0) return bad;
    address = v.mid(1, close - 1);
    const QString rest = v.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(':')) return bad;
      port = rest.mid(1);
    }
  } else if (v.count(':') == 1) {
    address = v.left(v.indexOf(':'));
    port = v.mid(v.indexOf(':') + 1);
  }
  if (address == "localhost") address = "127.0.0.1";
  QHostAddress parsed;
  if (address.isEmpty() || !parsed.setAddress(address)) return bad;
  std::optional<int> number;
  if (!port.isNull()) {
    bool ok = false;
    const int n = port.toInt(&ok);
    if (!ok || n < 1 || n > 65535) return bad;
    number = n;
  }
  l.eventServerOff = false;
  l.eventServerAddress = parsed.toString();
  l.eventServerPort = number;
  return QString();
}

// A --fine-... number: a decimal number (always with a point, whatever the user's locale)
// within [lowest, highest], or above lowest when the bound is open. Out of range is
// refused, never brought back into it: a mistyped value must not guide as another one.
QString fineNumber(double& out, const QString& name, const QString& value, double lowest,
                   double highest, bool lowestOpen, const QString& range) {
  bool ok = false;
  const double n = value.trimmed().toDouble(&ok);  // the C locale's, whatever the user's
  if (!ok || !std::isfinite(n) || n < lowest || (lowestOpen && n == lowest) || n > highest)
    return QString("--%1 takes %2, not %3").arg(name, range, value);
  out = n;
  return {};
}

const std::vector<AppOption>& appOptions() {
  static const std::vector<AppOption> table = [] {
    std::vector<AppOption> rows = {
        {{"help", "h"},
         Takes::Nothing,
         "",
         false,
         [](CommandLine& l, const QString&) {
           l.help = true;
           return QString();
         }},
        {{"version", "v"},
         Takes::Nothing,
         "",
         false,
         [](CommandLine& l, const QString&) {
           l.version = true;
           return QString();
         }},
        {{"simulate"},
         Takes::Nothing,
         "",
         false,
         [](CommandLine& l, const QString&) {
           l.simulate = true;
           return QString();
         }},
        {{"port-access"},
         Takes::Value,
         "ppdev|direct",
         true,
         [](CommandLine& l, const QString& v) {
           if (v == "ppdev") {
             l.backend = CommandLine::Backend::Ppdev;
           } else if (v == "direct") {
             l.backend = CommandLine::Backend::Direct;
           } else {
             return QString("--port-access takes ppdev or direct, not %1").arg(v);
           }
           return QString();
         }},
        {{"parport"},
         Takes::Value,
         "DEVICE",
         true,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty()) return QString("--parport takes a device, such as /dev/parport0");
           l.parport = v.toStdString();
           return QString();
         }},
        // The folder is checked once the whole line is read (see settingsFolder).
        {{"settings-dir"},
         Takes::Value,
         "DIR",
         false,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty()) return QString("--settings-dir takes a folder");
           l.settingsDir = QDir(v).absolutePath();
           return QString();
         }},
        {{"indi-server"},
         Takes::Value,
         "HOST[:PORT]",
         true,
         [](CommandLine& l, const QString& v) {
           const QString bad =
               QString("--indi-server takes HOST or HOST:PORT (port 1..65535), not %1").arg(v);
           const qsizetype colon = v.lastIndexOf(':');
           const QString host = colon < 0 ? v : v.left(colon);
           if (host.isEmpty()) return bad;
           int port = 7624;
           if (colon >= 0) {
             bool ok = false;
             port = v.mid(colon + 1).toInt(&ok);
             if (!ok || port < 1 || port > 65535) return bad;
           }
           l.indiHost = host.toStdString();
           l.indiPort = port;
           return QString();
         }},
        {{"indi-mount"},
         Takes::Value,
         "DEVICE",
         true,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty())
             return QString("--indi-mount takes a device name, such as \"Telescope Simulator\"");
           l.indiMount = v.toStdString();
           return QString();
         }},
        {{"indi-camera"},
         Takes::Value,
         "DEVICE",
         true,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty())
             return QString("--indi-camera takes a device name, such as \"CCD Simulator\"");
           l.indiCamera = v.toStdString();
           return QString();
         }},
        {{"fine-guiding"},
         Takes::Value,
         "on|off",
         true,
         [](CommandLine& l, const QString& v) {
           if (v == "on") {
             l.fineGuiding = true;
           } else if (v == "off") {
             l.fineGuiding = false;
           } else {
             return QString("--fine-guiding takes on or off, not %1").arg(v);
           }
           return QString();
         }},
        // The fine mode's settings. The share beyond which an offset is corrected in full
        // and the learned drifts are left out: they belong to how the control is built
        // (the sky's image motion against the mount's drift), not to a rig, and they are
        // still being measured; what a rig asks for (a gentle or stiff axis, a mount's
        // longest pulse, a faint star's SNR, a hazy sky's mass band) is here. One minimum
        // move and one maximum pulse serve both axes, as the control takes them.
        {{"fine-ra-aggressiveness"},
         Takes::Value,
         "F",
         true,
         [](CommandLine& l, const QString& v) {
           return fineNumber(l.fineSettings.raAggressiveness, "fine-ra-aggressiveness", v, 0.0, 1.0,
                             false, "a share from 0 to 1");
         }},
        {{"fine-dec-aggressiveness"},
         Takes::Value,
         "F",
         true,
         [](CommandLine& l, const QString& v) {
           return fineNumber(l.fineSettings.decAggressiveness, "fine-dec-aggressiveness", v, 0.0,
                             1.0, false, "a share from 0 to 1");
         }},
        // Up to half the 100-pixel tracking window: a star further off is at its edge, lost.
        {{"fine-minimum-move"},
         Takes::Value,
         "PX",
         true,
         [](CommandLine& l, const QString& v) {
           return fineNumber(l.fineSettings.minimumMovePx, "fine-minimum-move", v, 0.0, 50.0, false,
                             "pixels from 0 to 50");
         }},
        {{"fine-maximum-pulse"},
         Takes::Value,
         "N",
         true,
         [](CommandLine& l, const QString& v) {
           bool ok = false;
           const int n = v.trimmed().toInt(&ok, 10);
           if (!ok || n < 1 || n > 63)
             return QString(
                        "--fine-maximum-pulse takes a whole number from 1 to 63 (63rds of a "
                        "second), not %1")
                 .arg(v);
           l.fineSettings.maximumPulse = n;
           return QString();
         }},
        {{"fine-lowest-snr"},
         Takes::Value,
         "SNR",
         true,
         [](CommandLine& l, const QString& v) {
           return fineNumber(l.fineSettings.lowestSnr, "fine-lowest-snr", v, 0.0, HUGE_VAL, false,
                             "a number of 0 or more");
         }},
        // 1 would lose every star whose mass moves at all.
        {{"fine-mass-factor"},
         Takes::Value,
         "F",
         true,
         [](CommandLine& l, const QString& v) {
           return fineNumber(l.fineSettings.massFactor, "fine-mass-factor", v, 1.0, HUGE_VAL, true,
                             "a number above 1");
         }},
        {{"user-settings"},
         Takes::Nothing,
         "",
         false,
         [](CommandLine& l, const QString&) {
           l.userSettings = true;
           return QString();
         }},
        {{"guide-log"},
         Takes::Value,
         "FILE",
         true,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty()) return QString("--guide-log takes a file name");
           l.guideLog = v.toStdString();
           return QString();
         }},
        {{"no-guide-log"},
         Takes::Nothing,
         "",
         true,
         [](CommandLine& l, const QString&) {
           l.noGuideLog = true;
           return QString();
         }},
        {{"record"},
         Takes::Value,
         "DIR",
         false,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty()) return QString("--record takes a folder");
           l.recordDir = v.toStdString();
           return QString();
         }},
        {{"replay"},
         Takes::Value,
         "DIR",
         false,
         [](CommandLine& l, const QString& v) {
           if (v.isEmpty()) return QString("--replay takes a folder of recorded frames");
           l.replayDir = v.toStdString();
           return QString();
         }},
        {{"replay-speed"},
         Takes::Value,
         "recorded|max",
         false,
         [](CommandLine& l, const QString& v) {
           if (v == "max") {
             l.replayAtMax = true;
           } else if (v == "recorded") {
             l.replayAtMax = false;
           } else {
             return QString("--replay-speed takes recorded or max, not %1").arg(v);
           }
           return QString();
         }},
        {{"event-server"},
         Takes::Value,
         "ADDRESS[:PORT]|off",
         true,
         [](CommandLine& l, const QString& v) { return eventServerPlace(l, v); }},
    };
    for (int port = 1; port <= 4; ++port) {
      const QString name = QString("com%1").arg(port);
      rows.push_back(
          {{name}, Takes::Value, "DEVICE", true, [port, name](CommandLine& l, const QString& v) {
             std::string path;
             const QString error = device(path, name, v);
             if (error.isEmpty()) l.comDevices[static_cast<std::size_t>(port - 1)] = path;
             return error;
           }});
    }
    return rows;
  }();
  return table;
}

const AppOption* appOption(const QString& name) {
  for (const AppOption& o : appOptions()) {
    if (o.names.first() == name) return &o;
  }
  return nullptr;
}

// A flag's value in astreval.conf.
std::optional<bool> toFlag(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  return std::nullopt;
}

// Options that answer the same question: the command line giving one of them overrides
// the file's answer, whichever key the file used.
const std::vector<QStringList>& rivals() {
  static const std::vector<QStringList> groups = {{"guide-log", "no-guide-log"}};
  return groups;
}

bool givenOnTheCommandLine(const QString& key, const OptionParser& parser) {
  if (parser.isSet(key)) return true;
  for (const QStringList& group : rivals()) {
    if (!group.contains(key)) continue;
    for (const QString& rival : group) {
      if (parser.isSet(rival)) return true;
    }
  }
  return false;
}

// A key given twice in astreval.conf, as "KEY is given twice (lines A and B)"; empty when
// none is. QSettings would keep the last value without a word, so a forgotten line low in
// the file would silently replace the one the user reads first. Keys are compared as
// written (the same text in the same section, [General] being no section), which is how
// they are written in practice; continued lines (ending in a backslash) are part of the
// line they continue; a line opened by ";" is a comment, as QSettings reads it.
QString duplicateKey(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  std::map<QString, int> firstLines;  // "section/key" -> the line that gave it first
  QString section;
  int number = 0;
  bool continued = false;
  while (!file.atEnd()) {
    const QString text = QString::fromUtf8(file.readLine()).trimmed();
    ++number;
    const bool wasContinued = continued;
    continued = text.endsWith('\\');
    if (wasContinued || text.isEmpty() || text.startsWith(';')) continue;
    if (text.startsWith('[')) {
      section = text.mid(1, text.indexOf(']') - 1).trimmed();
      if (section.compare("General", Qt::CaseInsensitive) == 0) section.clear();
      continue;
    }
    const qsizetype equals = text.indexOf('=');
    if (equals <= 0) continue;
    const QString key = text.left(equals).trimmed();
    const QString name = section.isEmpty() ? key : section + "/" + key;
    const auto [at, added] = firstLines.emplace(name, number);
    if (!added)
      return QString("%1 is given twice (lines %2 and %3)").arg(name).arg(at->second).arg(number);
  }
  return {};
}

// The keys of astreval.conf, for options the command line did not give.
QString applyConfig(CommandLine& line, const OptionParser& parser) {
  const QString path = line.configFile();
  if (!QFileInfo(path).isFile()) return {};
  QSettings settings(path, QSettings::IniFormat);
  if (settings.status() != QSettings::NoError) return path + ": not a readable INI file";
  if (const QString twice = duplicateKey(path); !twice.isEmpty()) return path + ": " + twice;
  for (const QString& key : settings.allKeys()) {
    const AppOption* option = appOption(key);
    if (!option || !option->inConfig) {
      return QString("%1: unknown key %2 (it may hold %3)").arg(path, key, configKeys().join(", "));
    }
    if (givenOnTheCommandLine(key, parser)) continue;  // the command line wins
    const QVariant raw = settings.value(key);
    // QSettings reads "a, b" as a list; a device name with a comma is still one name.
    const QString value =
        raw.userType() == QMetaType::QStringList ? raw.toStringList().join(',') : raw.toString();
    if (option->takes == Takes::Nothing) {
      const std::optional<bool> on = toFlag(value);
      if (!on) return QString("%1: %2 takes true or false, not %3").arg(path, key, value);
      if (!*on) continue;
    }
    const QString error = option->store(line, value);
    if (!error.isEmpty()) return path + ": " + error;
  }
  return {};
}

// Where campar.dat and astreval.conf live, from --settings-dir or --user-settings.
QString settingsFolder(CommandLine& line) {
  if (line.userSettings) {
    if (!line.settingsDir.isEmpty()) return "--settings-dir and --user-settings choose one folder";
    // Made by the program's entry point when it is first used.
    line.settingsDir = userSettingsDir();
    return {};
  }
  if (!line.settingsDir.isEmpty() && !QFileInfo(line.settingsDir).isDir())
    return QString("the settings folder %1 does not exist").arg(line.settingsDir);
  return {};
}

}  // namespace

std::string CommandLine::paramFile() const {
  if (settingsDir.isEmpty()) return kParamFileName;
  return QDir(settingsDir).filePath(kParamFileName).toStdString();
}

QString CommandLine::configFile() const {
  if (settingsDir.isEmpty()) return kConfigFileName;
  return QDir(settingsDir).filePath(kConfigFileName);
}

CommandLine parseCommandLine(const QStringList& arguments) {
  CommandLine line;
  OptionParser parser;
  for (const AppOption& o : appOptions()) parser.add(o.names, o.takes, o.valueName);
  addSimOptions(parser);
  line.error = parser.parse(arguments);
  if (!line.error.isEmpty()) return line;

  // The --sim-... words as given, each with its value.
  for (qsizetype i = 0; i < arguments.size() && arguments[i] != "--"; ++i) {
    if (!isSimOption(arguments[i])) continue;
    line.simulatorOptions << arguments[i];
    if (arguments[i].contains('=') || i + 1 >= arguments.size()) continue;
    const Takes takes = parser.takes(arguments[i].mid(2));
    bool number = false;
    arguments[i + 1].toDouble(&number);
    if (takes == Takes::Value || (takes == Takes::MaybeValue && number))
      line.simulatorOptions << arguments[++i];
  }

  for (const AppOption& o : appOptions()) {
    const QString& name = o.names.first();
    if (!parser.isSet(name)) continue;
    line.error = o.store(line, parser.value(name));
    if (!line.error.isEmpty()) return line;
  }
  if (line.help || line.version) return line;

  line.error = settingsFolder(line);
  if (!line.error.isEmpty()) return line;
  line.error = applyConfig(line, parser);
  if (!line.error.isEmpty()) return line;

  if (line.noGuideLog && !line.guideLog.empty()) {
    line.error = "--guide-log and --no-guide-log exclude each other";
    return line;
  }
  if (!line.indiCamera.empty() && !line.replayDir.empty()) {
    line.error = "--indi-camera and --replay both choose the camera: give one of them";
    return line;
  }
  if (!line.simulatorOptions.isEmpty() && !line.simulate) {
    const QString first = line.simulatorOptions.first().section('=', 0, 0);
    line.error = first + " is a simulator setting: it needs --simulate";
    return line;
  }
  const SimOptionsParse sim = simOptionsFrom(parser);
  line.error = sim.error;
  line.sim = sim.options;
  return line;
}

QString userSettingsDir() {
  return QDir(xdgBaseDir(XdgBase::Config)).filePath("astreval");
}

QStringList optionNames() {
  OptionParser parser;
  for (const AppOption& o : appOptions()) parser.add(o.names, o.takes, o.valueName);
  addSimOptions(parser);
  return parser.names();
}

QStringList configKeys() {
  QStringList keys;
  for (const AppOption& o : appOptions()) {
    if (o.inConfig) keys << o.names.first();
  }
  return keys;
}

QString versionText() {
  return QStringLiteral("astreval " ASTREVAL_VERSION "\n");
}

namespace {

// Where a help line's text starts: after the option and the gap that follows it on an
// option line ("  --parport=DEVICE       parallel ..."), after the indentation on others.
qsizetype textColumn(const QString& line) {
  qsizetype column = 0;
  while (column < line.size() && line[column] == ' ') ++column;
  if (column == 0 || column >= line.size() || line[column] != '-') return column;
  const qsizetype gap = line.indexOf(QStringLiteral("  "), column);
  if (gap < 0) return column;
  qsizetype text = gap;
  while (text < line.size() && line[text] == ' ') ++text;
  return text < line.size() ? text : column;
}

// A line that goes on with the text of the one above it, which starts at column.
bool continuesAt(const QString& line, qsizetype column) {
  return !line.trimmed().isEmpty() && textColumn(line) == column &&
         line.left(column).trimmed().isEmpty();
}

// The help within kHelpWidth columns, whoever wrote its lines (the simulator's come from
// sim/): a line too long breaks at its last space that fits, and the rest goes to the front
// of the next line when that one continues the same text, or onto a line of its own.
QString wrapHelp(const QString& text) {
  constexpr qsizetype kHelpWidth = 80;  // a terminal's columns
  QStringList lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i];
    if (line.size() <= kHelpWidth) continue;
    qsizetype column = textColumn(line);
    // An option that fills its column ("--sim-thick-cloud=START,S a cloud ..."): its text
    // goes on at the indentation of the line below.
    if (line.mid(column).startsWith('-') && i + 1 < lines.size() &&
        textColumn(lines[i + 1]) > column && continuesAt(lines[i + 1], textColumn(lines[i + 1])))
      column = textColumn(lines[i + 1]);
    const qsizetype space = line.lastIndexOf(' ', kHelpWidth);
    if (space <= column) continue;  // one word longer than the room: left whole
    lines[i] = line.left(space);
    const QString rest = line.mid(space + 1);
    if (i + 1 < lines.size() && continuesAt(lines[i + 1], column)) {
      lines[i + 1] = QString(column, ' ') + rest + ' ' + lines[i + 1].mid(column);
    } else {
      lines.insert(i + 1, QString(column, ' ') + rest);
    }
  }
  return lines.join('\n');
}

QString unwrappedHelpText();

}  // namespace

QString helpText() {
  return wrapHelp(unwrappedHelpText());
}

namespace {

QString unwrappedHelpText() {
  return QStringLiteral(
             "Usage: astreval [options]\n"
             "\n"
             "Astreval guides a telescope: it reads a QuickCam on the parallel port, follows a\n"
             "guide star and sends corrections to the mount on a serial port. Its guiding\n"
             "parameters live in campar.dat, in the working directory unless a settings\n"
             "folder is chosen.\n"
             "\n"
             "Hardware (these may also be keys of astreval.conf):\n"
             "  --parport=DEVICE       parallel port device for the camera (default "
             "/dev/parport0;\n"
             "                         your user needs to be in the lp group)\n"
             "  --port-access=ppdev    reach the port through the kernel's ppdev driver (default)\n"
             "  --port-access=direct   reach 0x378..0x37A directly (needs root)\n"
             "  --com1=DEVICE --com2=DEVICE --com3=DEVICE --com4=DEVICE\n"
             "                         the serial device behind COM1..COM4 (defaults "
             "/dev/ttyS0..3),\n"
             "                         for instance --com3=/dev/ttyUSB0\n"
             "\n"
             "Mount through INDI (these may also be keys of astreval.conf):\n"
             "  --indi-mount=DEVICE    guide the INDI device DEVICE (for instance\n"
             "                         --indi-mount=\"Telescope Simulator\") with timed guide\n"
             "                         pulses instead of the serial bytes; the drift speeds of\n"
             "                         the parameters dialog are the mount's guide rates\n"
             "  --indi-server=HOST[:PORT]\n"
             "                         the INDI server (default localhost:7624); start one with\n"
             "                         the mount's driver, for instance: indiserver "
             "indi_eqmod_telescope\n"
             "\n"
             "Camera through INDI (a key of astreval.conf too; on the --indi-server above):\n"
             "  --indi-camera=DEVICE   take the frames from the INDI camera DEVICE (for instance\n"
             "                         --indi-camera=\"CCD Simulator\") instead of the parallel\n"
             "                         port: each frame an exposure of the panel's time, binned\n"
             "                         to fit 320 x 240, contrast and white balance as gain and\n"
             "                         black level; start the server with the camera's driver\n"
             "                         too, for instance: indiserver indi_asi_ccd\n"
             "\n"
             "Fine guiding (keys of astreval.conf too):\n"
             "  --fine-guiding=on|off  the fine mode, also \"Guidage fin\" in the camera view's\n"
             "                         right-button menu: the star measured to a sub-pixel (an\n"
             "                         INDI camera's on its own image, at 1 x 1 binning), hot\n"
             "                         pixels and clouds set aside, gentler corrections (default:\n"
             "                         on with --indi-camera, off otherwise)\n"
             "  --fine-ra-aggressiveness=F   --fine-dec-aggressiveness=F\n"
             "                         the share of an axis's offset the fine mode corrects in\n"
             "                         one frame, up to 1 px, 0 to 1 (defaults 0.4 and 0.3);\n"
             "                         right ascension's at 2 s frames, with the square root of\n"
             "                         the frame's length otherwise (from 0.5 s to 4 s)\n"
             "  --fine-minimum-move=PX offsets under PX pixels are left alone, 0 to 50 (default\n"
             "                         0.15)\n"
             "  --fine-maximum-pulse=N the longest correction, N 63rds of a second, 1 to 63\n"
             "                         (default 63)\n"
             "  --fine-lowest-snr=SNR  a star under this signal-to-noise ratio is lost, 0 or\n"
             "                         more (default 6)\n"
             "  --fine-mass-factor=F   a star whose mass is F times above or below its mean is\n"
             "                         lost, above 1 (default 3)\n"
             "\n"
             "Settings:\n"
             "  --settings-dir=DIR     keep campar.dat and read astreval.conf in DIR (default: "
             "the\n"
             "                         working directory)\n"
             "  --user-settings        keep them in ~/.config/astreval "
             "($XDG_CONFIG_HOME/astreval),\n"
             "                         made on first use; the menu entry starts the program so\n"
             "  astreval.conf is an INI file of the options above marked as keys, one per line\n"
             "  without the dashes (com3=/dev/ttyUSB0); the command line wins over it.\n"
             "\n"
             "Guide log, recording and replay (--guide-log and --no-guide-log may also be\n"
             "keys of astreval.conf):\n"
             "  --guide-log=FILE       write the guide log to FILE (default: "
             "astreval_GuideLog_DATE_TIME.txt\n"
             "                         in the working directory, one per run; the format of the\n"
             "                         field's guide-log readers, Log version 2.5; with\n"
             "                         --user-settings in $XDG_STATE_HOME/astreval, from the\n"
             "                         first tracking run)\n"
             "  --no-guide-log         write no guide log\n"
             "  --record=DIR           write every frame to DIR as a FITS file, numbered after\n"
             "                         the frames already there\n"
             "  --replay=DIR           take the frames recorded in DIR as the camera\n"
             "  --replay-speed=max     replay as fast as the cycle runs (default: recorded, "
             "the\n"
             "                         recorded cadence)\n"
             "  astreval-graph LOG     shows a guide log as a graph\n"
             "\n"
             "Event server (imaging programs drive the guider through it; a key of\n"
             "astreval.conf too):\n"
             "  --event-server=ADDRESS[:PORT]\n"
             "                         listen there for imaging programs (KStars/Ekos, NINA,\n"
             "                         CCDciel: the PHD2 event-monitoring protocol); default\n"
             "                         127.0.0.1, port 4400 for the first program on the host,\n"
             "                         4401 for the second...; any other address than loopback\n"
             "                         lets whoever reaches it drive the mount\n"
             "  --event-server=off     no event server\n"
             "\n"
             "Simulator:\n"
             "  --simulate             use the built-in simulated camera, sky and mount; the "
             "mount\n"
             "                         sits on a pseudo-terminal that becomes the selected COM "
             "port,\n"
             "                         unless a --comN option maps that port to another device\n"
             "  --sim-...              simulator settings, listed below; they need --simulate\n"
             "\n"
             "Signals (from another program, any time, tracking or not):\n"
             "  SIGUSR1                sends \"*\" (0x2A) to the mount\n"
             "  SIGUSR2                sends \"+\" (0x2B) to the mount\n"
             "                         (with --indi-mount: on the serial line if one is open,\n"
             "                         else dropped)\n"
             "  for instance: kill -USR1 $(pidof astreval)\n"
             "\n"
             "  -h, --help             this text\n"
             "  -v, --version          the program's version\n"
             "\n") +
         simHelpText();
}

}  // namespace

}  // namespace astreval
