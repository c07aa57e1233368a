// SPDX-License-Identifier: GPL-3.0-or-later
// The command line as the program reads it: the arguments, made from raw bytes as main()
// makes them (argv in the local encoding), through the same parser. Whatever they hold, the
// parser ends, reads the same twice, and what it accepts stays within its ranges.
//
// Input: the arguments, separated by NUL bytes.
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "command_line: %s\n", what);
    std::abort();
  }
}

constexpr int kMaxArguments = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz_command_line";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QStringList arguments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size && arguments.size() < kMaxArguments; ++i) {
    if (i == size || data[i] == 0) {
      arguments << QString::fromLocal8Bit(reinterpret_cast<const char*>(data + start),
                                          static_cast<qsizetype>(i - start));
      start = i + 1;
    }
  }
  if (size == 0) arguments.clear();

  const astreval::CommandLine line = astreval::parseCommandLine(arguments);
  const astreval::CommandLine again = astreval::parseCommandLine(arguments);
  require(line.error == again.error, "the same arguments read differently");
  if (!line.error.isEmpty()) return 0;

  require(again.simulate == line.simulate && again.parport == line.parport &&
              again.comDevices == line.comDevices && again.indiPort == line.indiPort,
          "the same arguments chose differently");
  require(!line.parport.empty(), "no parallel port device");
  for (const auto& device : line.comDevices) {
    require(!device || !device->empty(), "a COM port mapped to nothing");
  }
  require(line.indiPort >= 1 && line.indiPort <= 65535, "INDI port out of range");
  // Help and version end the program before it looks at the rest of the line (its settings
  // folder, the simulator's settings), which is then left as given.
  if (line.help || line.version) return 0;
  require(line.simulate || line.simulatorOptions.isEmpty(), "simulator options without --simulate");
  require(!line.settingsDir.isEmpty() || !line.userSettings, "user settings without a folder");
  return 0;
}
