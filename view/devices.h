// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include "camera/frame_source.h"
#include "camera/frame_transfer.h"
#include "guiding/fine_control.h"
#include "guiding/frame_observer.h"
#include "guiding/mount_output.h"
#include "guiding/param_file.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/port_io.h"
#include "platform/tick_clock.h"

namespace astreval {

// What the program's entry point hands to the windows: the chosen backends. All of them
// outlive the main window.
struct Devices {
  // nullptr: no camera device could be opened. Made from the port where its class is known
  // (the entry point), so that the frame transfers call it directly.
  CameraPort cameraPort;
  TickClock& clock;
  MessageBoxes& messages;
  ComPortMap comPorts;                     // which device stands for COM1..COM4
  std::string paramFile = kParamFileName;  // campar.dat, in the settings folder
  // Another camera than the parallel port's (an INDI camera, a replay); when set, it is
  // the camera and cameraPort is not used.
  FrameSource* frameSource = nullptr;
  // Another mount output than the serial line's four bytes (an INDI mount); when set, the
  // guider sends its corrections there, and the serial line keeps only the bytes asked
  // for from outside ('*', '+').
  MountOutput* mountOutput = nullptr;
  // Told of every shown frame and of tracking's starts and ends: the guide log, the frame
  // recorder. Beside the guide update, never in its way.
  std::vector<FrameObserver*> observers = {};
  // The camera or the mount is on an INDI server, whose connection must not wait for
  // anyone: a serial port that cannot be opened at start-up is said on standard error
  // only, with no box.
  bool unattendedStart = false;
  // The fine mode ("Guidage fin") at start-up: on by default with an INDI camera.
  bool fineGuiding = false;
  // The fine mode's lost-star rule and control, as astreval.conf and the command line set
  // them; they hold for every tracking run of the program.
  FineSettings fineSettings = {};
};

}  // namespace astreval
