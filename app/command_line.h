// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <string>

#include "guiding/fine_control.h"
#include "sim/sim_options.h"

namespace astreval {

// What the command line (and astreval.conf) may choose: only the platform. The guider
// itself is configured by campar.dat alone.
struct CommandLine {
  enum class Backend { Ppdev, Direct };

  bool simulate = false;             // built-in camera and mount instead of the hardware
  Backend backend = Backend::Ppdev;  // how the parallel port is reached
  std::string parport = "/dev/parport0";
  std::array<std::optional<std::string>, 4> comDevices;  // COM1..COM4 mapped elsewhere
  // The INDI server and the mount's device on it. A device name puts the mount on INDI:
  // each guided frame then sends timed guide pulses instead of the serial bytes.
  std::string indiHost = "localhost";
  int indiPort = 7624;
  std::string indiMount;  // empty: the serial line, as without INDI
  // The camera's device on the same server: frames come from it instead of the parallel
  // port. Empty: the parallel-port camera (or the simulator's).
  std::string indiCamera;
  // The fine mode at start-up; none given: on with an INDI camera, off otherwise.
  std::optional<bool> fineGuiding;
  // The fine mode's lost-star rule and control (the --fine-... options), for the whole run.
  FineSettings fineSettings;
  QStringList simulatorOptions;  // the --sim-... options as given, values included
  SimOptions sim;                // what they say
  // The folder of campar.dat and astreval.conf, absolute; empty: the working directory,
  // where campar.dat is opened by its bare name as it always was.
  QString settingsDir;
  bool userSettings = false;  // settingsDir is the user's configuration folder
  // The guide log: a file named after the program and its start time in the working
  // directory unless guideLog names one; none with --no-guide-log.
  std::string guideLog;
  bool noGuideLog = false;
  std::string recordDir;     // every frame as a FITS file there; empty: none
  std::string replayDir;     // recorded frames as the camera; empty: the camera
  bool replayAtMax = false;  // replay as fast as the cycle runs, not at the recorded cadence
  // The event server imaging programs drive the guider through: on the loopback address,
  // port 4400 for the first program on this host, 4401 for the second, and so on, unless
  // --event-server names an address (and a port); off with --event-server=off.
  bool eventServerOff = false;
  QString eventServerAddress = "127.0.0.1";
  std::optional<int> eventServerPort;  // none: the first free of 4400..
  bool help = false;
  bool version = false;
  QString error;  // empty when the line was understood

  std::string paramFile() const;  // campar.dat in the settings folder
  QString configFile() const;     // astreval.conf in the settings folder
};

// arguments without argv[0]. Reads astreval.conf from the settings folder when there is
// one; what the command line gives wins over it.
CommandLine parseCommandLine(const QStringList& arguments);

QString helpText();
QString versionText();
// $XDG_CONFIG_HOME/astreval, or ~/.config/astreval (also when XDG_CONFIG_HOME is relative):
// the menu entry's settings folder.
QString userSettingsDir();
QStringList optionNames();  // every long option the program knows, without "--"
QStringList configKeys();   // those that astreval.conf may also hold

}  // namespace astreval
