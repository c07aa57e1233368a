#include "app/command_line.h"

namespace astreval {

namespace {

// "--name=value" or "--name value"; advances i past what it used.
std::optional<QString> valueOf(const QStringList& arguments, qsizetype& i, const QString& name) {
  const QString& argument = arguments[i];
  if (argument.startsWith(name + '=')) return argument.mid(name.size() + 1);
  if (argument == name && i + 1 < arguments.size()) return arguments[++i];
  return std::nullopt;
}

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
  CommandLine line;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--simulate") {
      line.simulate = true;
    } else if (argument.startsWith("--sim-")) {
      line.simulatorOptions << argument;
      // A value given as the next word goes with it.
      if (!argument.contains('=') && i + 1 < arguments.size() &&
          !arguments[i + 1].startsWith("--")) {
        line.simulatorOptions << arguments[++i];
      }
    } else if (argument.startsWith("--port-access")) {
      const auto value = valueOf(arguments, i, "--port-access");
      if (value == "ppdev") {
        line.backend = CommandLine::Backend::Ppdev;
      } else if (value == "direct") {
        line.backend = CommandLine::Backend::Direct;
      } else {
        line.error = "--port-access takes ppdev or direct";
      }
    } else if (argument.startsWith("--parport")) {
      const auto value = valueOf(arguments, i, "--parport");
      if (value && !value->isEmpty()) {
        line.parport = value->toStdString();
      } else {
        line.error = "--parport takes a device, such as /dev/parport0";
      }
    } else if (argument.size() >= 6 && argument.startsWith("--com") && argument[5] >= '1' &&
               argument[5] <= '4') {
      const int port = argument[5].digitValue();
      const auto value = valueOf(arguments, i, "--com" + QString::number(port));
      if (value && !value->isEmpty()) {
        line.comDevices[static_cast<std::size_t>(port - 1)] = value->toStdString();
      } else {
        line.error = QString("--com%1 takes a device, such as /dev/ttyUSB0").arg(port);
      }
    } else {
      line.error = "unknown option " + argument;
    }
    if (!line.error.isEmpty()) break;
  }
  return line;
}

QString helpText() {
  return QStringLiteral(
      "Usage: astreval [options]\n"
      "\n"
      "Astreval guides a telescope: it reads a QuickCam on the parallel port, follows a\n"
      "guide star and sends corrections to the mount on a serial port. Its guiding\n"
      "parameters live in campar.dat in the working directory.\n"
      "\n"
      "Hardware:\n"
      "  --parport=DEVICE       parallel port device for the camera (default /dev/parport0;\n"
      "                         your user needs to be in the lp group)\n"
      "  --port-access=ppdev    reach the port through the kernel's ppdev driver (default)\n"
      "  --port-access=direct   reach 0x378..0x37A directly (needs root)\n"
      "  --com1=DEVICE ... --com4=DEVICE\n"
      "                         the serial device behind COM1..COM4 (defaults /dev/ttyS0..3),\n"
      "                         for instance --com3=/dev/ttyUSB0\n"
      "\n"
      "Simulator:\n"
      "  --simulate             use the built-in simulated camera, sky and mount; the mount\n"
      "                         sits on a pseudo-terminal that becomes the selected COM port,\n"
      "                         unless a --comN option maps that port to another device\n"
      "  --sim-...              simulator settings, listed below\n"
      "\n"
      "Signals (from another program, any time, tracking or not):\n"
      "  SIGUSR1                sends \"*\" (0x2A) to the mount\n"
      "  SIGUSR2                sends \"+\" (0x2B) to the mount\n"
      "  for instance: kill -USR1 $(pidof astreval)\n"
      "\n"
      "  --help                 this text\n");
}

}  // namespace astreval
