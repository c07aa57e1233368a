// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "camera/camera_link.h"
#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "measure/frame_buffer.h"
#include "state/camera_settings.h"

namespace astreval {

// What one attempt to take a frame came to. Pending: the source has no frame ready yet
// (an INDI camera still exposing or sending); the cycle tries again at a later step.
enum class FrameStatus { Ready, Pending, Lost };

struct FrameTake {
  FrameStatus status = FrameStatus::Ready;
  bool darkServed = false;  // a pending dark request was served by this frame
  // ms, the frame's own exposure when the source knows it (a replayed file's EXPTIME);
  // 0: the panel's exposure time.
  double exposureMs = 0.0;
};

// A message box of the first tick.
struct StartUpBox {
  std::string text;
  std::string caption;
};

// Where the acquisition cycle takes its frames from: the parallel-port camera, an INDI
// camera, a replay of recorded frames. The cycle keeps its own timing; a source only
// takes the panel's settings, hands over a 320 x 240 frame of levels 0..63 when it has
// one, and is told when the frame has been taken so that the next exposure can begin.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Once, at start-up, after the serial port was opened. False: no camera; the cycle then
  // never calls the source again.
  virtual bool start() = 0;
  // The first tick's box for a camera that start() found; none when the source has
  // nothing to say there.
  virtual std::optional<StartUpBox> startUpBox() const = 0;

  // First thing in every acquisition step. exposureMs is the panel's exposure time.
  virtual LinkResult prepare(const CameraSettings& settings, double exposureMs) = 0;
  // The exposure in ms that the source really takes when the panel asks for exposureMs: a
  // camera that cannot expose that long takes its longest. A long exposure's timing follows
  // it, so that frames come at the pace the camera can keep.
  virtual double exposureTaken(double exposureMs) { return exposureMs; }
  // Fills live with the frame when one is ready. When darkRequested is set and a frame
  // is taken, the frame is also copied into dark and the flag cleared.
  virtual FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) = 0;
  // After a frame was taken, before it is shown: the next exposure may begin.
  virtual void frameTaken() = 0;
  // After frameTaken, once the frame was measured and its correction (if any) sent: the
  // mount moves for `motion` from now (0: nothing moves), and an exposure begun before it
  // ends would show the correction under way. A source that begins its exposures when it
  // is told (an INDI camera) begins the next one once the motion is over; the others began
  // theirs at frameTaken, as the camera always has, and ignore it.
  virtual void nextExposureAfter(std::chrono::milliseconds motion) { (void)motion; }
  // A source whose frames arrive on their own (an INDI camera) calls `arrived` on the
  // window's thread when a frame becomes ready, so that a cycle that found it pending takes
  // it then rather than at its next look. Sources that do not ignore it.
  virtual void setFrameArrived(std::function<void()> arrived) { (void)arrived; }

  // The fine mode. A source whose frames are fitted from a camera's own image keeps the
  // last one (sensorImage, with where it lands in the frame) and asks its camera for the
  // image the fine measurement wants; the others have only the frame, and none.
  virtual void setFine(bool on) { (void)on; }
  virtual const SensorImage* sensorImage() const { return nullptr; }
  virtual FrameGeometry sensorGeometry() const { return {}; }
  // After the fine measurement of the last frame: the sensor pixels it measured (rect, of the
  // whole image). A source may keep only those from then on (sensorImage then holds only
  // that part, camera/fits_image.h), so that the next frame does not come beside a whole
  // image nobody reads.
  virtual void sensorMeasured(const PixelRect& rect) { (void)rect; }
};

}  // namespace astreval
