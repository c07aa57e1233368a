// SPDX-License-Identifier: GPL-3.0-or-later
// Closing the main window while a box is open ends the program: the window manager's
// close request, which Qt drops for a window a modal box blocks, is read by the program.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/display.h"
#include "guiding/param_file.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x_server.h"
#include "ui/qt_message_boxes.h"

namespace astreval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScratchDir;
using testing::XServer;

constexpr auto kBound = 60s;

// The atoms the offscreen tests give the watch; an X server has its own numbers.
constexpr std::uint32_t kProtocols = 301;
constexpr std::uint32_t kDeleteWindow = 302;
constexpr std::uint32_t kTakeFocus = 303;

xcb_client_message_event_t clientMessage(xcb_window_t window, std::uint32_t type,
                                         std::uint32_t protocol) {
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE | 0x80;  // as sent by the window manager
  event.format = 32;
  event.window = window;
  event.type = type;
  event.data.data32[0] = protocol;
  return event;
}

// What reaches the watch while a real box (QtMessageBoxes, modal) is open over a real
// main window on the offscreen platform, and whether the program's ending is asked for.
struct Request {
  const char* name;
  bool toTheWindow;  // aimed at the watched window, not at another
  std::uint32_t type;
  std::uint32_t protocol;
  bool ends;
};

void PrintTo(const Request& r, std::ostream* os) {
  *os << r.name;
}

class CloseRequestWithABoxOpen : public ::testing::TestWithParam<Request> {};

TEST_P(CloseRequestWithABoxOpen, EndsTheProgramOnlyForTheWindowsClose) {
  const Request& r = GetParam();
  QWidget window;
  window.setWindowTitle("Astreval ver 1.10");
  window.resize(541, 486);
  window.show();
  QWidget other;
  other.show();
  QtMessageBoxes messages;
  int ends = 0;
  BlockedCloseWatch watch(kProtocols, kDeleteWindow, [&] {
    ++ends;
    messages.dismissAll();  // as the program's ending does
  });
  watch.watch(&window);

  bool consumed = false;
  bool sawTheBox = false;
  QTimer::singleShot(0, [&] {
    sawTheBox = QApplication::activeModalWidget() != nullptr;
    const QWidget& target = r.toTheWindow ? window : other;
    xcb_client_message_event_t event =
        clientMessage(static_cast<xcb_window_t>(target.winId()), r.type, r.protocol);
    consumed = watch.nativeEventFilter("xcb_generic_event_t", &event, nullptr);
    // A request that does not end the program leaves the box for the user: close it here.
    QTimer::singleShot(0, [&] {
      if (!messages.dismissed()) messages.dismissAll();
    });
  });
  messages.show("Pas de caméra", "Erreur");  // returns once the box is gone

  EXPECT_TRUE(sawTheBox);
  EXPECT_EQ(consumed, r.ends);
  EXPECT_EQ(ends, r.ends ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CloseRequestWithABoxOpen,
    ::testing::Values(Request{"CloseOfTheMainWindow", true, kProtocols, kDeleteWindow, true},
                      Request{"CloseOfAnotherWindow", false, kProtocols, kDeleteWindow, false},
                      Request{"TakeFocus", true, kProtocols, kTakeFocus, false},
                      Request{"OtherMessage", true, kTakeFocus, kDeleteWindow, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a modal box the close is Qt's to deliver: the watch lets it through.
TEST(CloseRequestWithoutABox, IsLeftToQt) {
  QWidget window;
  window.show();
  int ends = 0;
  BlockedCloseWatch watch(kProtocols, kDeleteWindow, [&] { ++ends; });
  watch.watch(&window);
  xcb_client_message_event_t event =
      clientMessage(static_cast<xcb_window_t>(window.winId()), kProtocols, kDeleteWindow);
  EXPECT_FALSE(watch.nativeEventFilter("xcb_generic_event_t", &event, nullptr));
  QCoreApplication::processEvents();
  EXPECT_EQ(ends, 0);
}

// The program itself under a window manager: the user closes its main window (the close
// button, here wmctrl's request through openbox) while a start-up box is open; it ends
// with status 0 and campar.dat written, as README says.
struct OpenBox {
  const char* name;
  std::vector<std::string> arguments;
  const char* caption;
};

void PrintTo(const OpenBox& b, std::ostream* os) {
  *os << b.name;
}

class ClosingTheMainWindow : public ::testing::TestWithParam<OpenBox> {};

int run(const std::string& program, const std::vector<std::string>& arguments,
        const XServer& display) {
  ChildProcess tool(program, arguments, fs::current_path(), {"DISPLAY=" + display.display()});
  return tool.waitFor(kBound).value_or(-1);
}

TEST_P(ClosingTheMainWindow, WhileABoxIsOpenEndsTheProgram) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/wmctrl"})
    if (!fs::exists(tool)) GTEST_FAIL() << tool << " is missing (scripts/install-deps --tests)";
  XServer display(true);
  if (!display.ok()) GTEST_FAIL() << display.why();
  ScratchDir folder;
  std::vector<std::string> arguments{"--simulate", "--no-guide-log"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  ChildProcess program(testing::astrevalProgram(), arguments, folder.path(),
                       {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.display()});
  bool boxOpen = false;
  for (auto end = std::chrono::steady_clock::now() + kBound;
       !boxOpen && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    boxOpen = run("/usr/bin/xdotool",
                  {"search", "--name", std::string("^") + GetParam().caption + "$"}, display) == 0;
  }
  ASSERT_TRUE(boxOpen) << program.errorText();
  ASSERT_EQ(run("/usr/bin/wmctrl", {"-c", "Astreval ver 1.10"}, display), 0);
  const auto status = program.waitFor(kBound);
  ASSERT_TRUE(status.has_value()) << "still running with its box open after the close";
  EXPECT_EQ(*status, 0) << program.errorText();
  EXPECT_EQ(fs::file_size(folder.path() / kParamFileName), std::uintmax_t{kParamFileSize});
}

INSTANTIATE_TEST_SUITE_P(Boxes, ClosingTheMainWindow,
                         ::testing::Values(OpenBox{"FirstTickBox", {}, "Quickcam sur LPT1"},
                                           OpenBox{"NoCameraBox", {"--sim-no-camera"}, "Erreur"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
