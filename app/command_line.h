#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <string>

namespace astreval {

// What the command line may choose: only the platform. The guider itself is configured by
// campar.dat alone.
struct CommandLine {
  enum class Backend { Ppdev, Direct };

  bool simulate = false;             // built-in camera and mount instead of the hardware
  Backend backend = Backend::Ppdev;  // how the parallel port is reached
  std::string parport = "/dev/parport0";
  std::array<std::optional<std::string>, 4> comDevices;  // COM1..COM4 mapped elsewhere
  QStringList simulatorOptions;                          // the --sim-... options, for the simulator
  bool help = false;
  QString error;  // empty when the line was understood
};

CommandLine parseCommandLine(const QStringList& arguments);  // arguments without argv[0]
QString helpText();

}  // namespace astreval
