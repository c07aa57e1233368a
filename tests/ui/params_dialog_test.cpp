// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/params_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "guiding/guide_params.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval {
namespace {

using testing::PtyPair;
using Bytes = std::vector<std::uint8_t>;

// The output speed a program left on a serial line, read on the line's own side.
speed_t lineSpeed(const PtyPair& pty) {
  // Opened by path as a second descriptor. O_NOCTTY keeps the line from becoming the test
  // process's controlling terminal, and O_NONBLOCK keeps the open from waiting for a carrier.
  const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return B0;
  termios tio{};
  // Terminal settings belong to the device and not to a descriptor, so this one reads the speed
  // the link set through its own. A failed open or query gives B0, which equals neither B300 nor
  // B9600 and so fails the comparison in a test.
  const speed_t speed = tcgetattr(fd, &tio) == 0 ? cfgetospeed(&tio) : B0;
  ::close(fd);
  return speed;
}

// What a person does, delivered as the window system delivers it: through the application,
// so that an event a widget ignores goes on to its parent.
void keyClick(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
              const QString& text = {}) {
  // sendEvent delivers synchronously: when the helper returns, the handlers of both events have
  // run and the test can check at once. The press may already have closed the dialog, so the
  // caller must keep the widget alive until the release is delivered.
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &release);
}

void keyClicks(QWidget* widget, const QString& text) {
  // Qt's key codes for Latin letters are the upper-case characters, so 'x' is sent as key 0x58
  // with the text "x". Digits, '.' and '-' have no upper case and pass unchanged.
  for (const QChar c : text) keyClick(widget, c.toUpper().unicode(), Qt::NoModifier, QString(c));
}

// A left click near the left edge, on a button's indicator or caption.
void mouseClick(QWidget* widget) {
  // Six pixels in and halfway down, in the widget's own coordinates; the global position is
  // derived from the same point so that the two agree.
  const QPointF at(6, widget->height() / 2);
  const QPointF global = widget->mapToGlobal(at);
  // The last button argument is the set of buttons held after the event: left for the press, none
  // for the release below.
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

// Lets the window system activate a shown window, for at most 5 s.
bool waitActive(QWidget* window) {
  // The result is the window's real state and not whether the time ran out, so the caller has to
  // assert it before relying on keyboard focus.
  const QDeadlineTimer deadline(5000);
  while (!window->isActiveWindow() && !deadline.hasExpired()) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return window->isActiveWindow();
}

// A program's state at start-up: the defaults, COM1 and COM3 on pseudo-terminals, COM2 on a
// device that does not exist, and the port opened from the parameters as the camera view
// does.
class ParamsDialogTest : public ::testing::Test {
 protected:
  ParamsDialogTest() {
    ComPortMap ports;
    ports.map(1, com1.slavePath());
    ports.map(2, "/nonexistent/astreval-tty");
    ports.map(3, com3.slavePath());
    // COM4 has a pseudo-terminal as well, which lets a test move to a line that the fixture did
    // not open.
    ports.map(4, com4.slavePath());
    link = std::make_unique<SerialLink>(clock, boxes, ports);
    // The indices count from zero: the default comIndex 2 is COM3, and with protocol 0 it runs at
    // 9600 baud. Tests that leave the port alone expect to find it in that state.
    link->selectAndOpen(params.comIndex, params.protocolIndex);
  }

  // Shown without exec(), so the call returns and the test drives the dialog with events. The
  // controls are filled from the record as it stands now: set the record first, then open. There
  // is no parent widget, so the returned pointer is the sole owner.
  std::unique_ptr<ParamsDialog> openDialog() {
    auto dialog = std::make_unique<ParamsDialog>(nullptr, record, *link);
    dialog->show();
    return dialog;
  }

  // Controls are found by object name. A name that does not exist, or belongs to another widget
  // type, is reported as a test failure under that name.
  template <typename W>
  static W* child(QWidget& dialog, const char* name) {
    W* widget = dialog.findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Goes through key events, so the edit's own length limit applies: typing "2000009" leaves
  // "200000". The text also passes through intermediate states; "200" is seen as empty, "2", "20"
  // and then "200".
  static void retype(QWidget& dialog, const char* edit, const QString& text) {
    QLineEdit* line = child<QLineEdit>(dialog, edit);
    line->selectAll();
    keyClick(line, Qt::Key_Backspace);
    keyClicks(line, text);
  }

  // Bytes written on the link now show up on exactly one of the lines.
  void expectLineIs(const PtyPair& line, const char* what) {
    // Bytes left from earlier steps are drained first, so what is read below was written by the
    // two calls that follow.
    for (PtyPair* pty : {&com1, &com3, &com4}) pty->readAvailable();
    link->writeUart(0x2A);
    link->writeUart(0x2B);
    for (PtyPair* pty : {&com1, &com3, &com4}) {
      // The expected line is recognised by address, so callers must pass one of the fixture's own
      // pairs. The others must stay empty, which catches a link still writing to the previous
      // port.
      const Bytes expected = pty == &line ? Bytes{0x2A, 0x2B} : Bytes{};
      EXPECT_EQ(pty->readAvailable(), expected) << what << ", line " << pty->slavePath();
    }
  }

  // Declaration order matters: the link is built from the clock, the message boxes and the slave
  // paths, and being declared last it is destroyed first, while those still exist.
  PtyPair com1, com3, com4;
  ProgramState state;
  ParamRecord record;
  // An alias into the record, so it must follow it. What a test sets here is what the dialog
  // reads, and what OK stores is visible here.
  GuideParams& params = record.params;
  TestTickClock clock;
  RecordingMessageBoxes boxes;
  std::unique_ptr<SerialLink> link;
};

TEST_F(ParamsDialogTest, ShowsTheDefaultsAndTheTemplate) {
  auto dialog = openDialog();
  EXPECT_EQ(dialog->windowTitle(), "Paramètres");
  EXPECT_EQ(dialog->size(), QSize(244, 384));  // 122 x 192 dialog units

  EXPECT_EQ(child<QLineEdit>(*dialog, "edit181")->text(), "340");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit182")->text(), "10.0");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit183")->text(), "10.0");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit184")->text(), "10.0");
  // Resolution is pixel size over focal length in radians turned into arc seconds: with 10 µm and
  // 340 cm, 20.6265 * 10 / 340 = 0.6067, shown with two decimals.
  EXPECT_EQ(child<QLabel>(*dialog, "label150")->text(), "0.61");
  const char* radios[] = {"radio152", "radio153", "radio154", "radio155"};
  const char* captions[] = {"Com1", "Com2", "Com3", "Com4"};
  for (int i = 0; i < 4; ++i) {
    QRadioButton* radio = child<QRadioButton>(*dialog, radios[i]);
    EXPECT_EQ(radio->text(), captions[i]);
    EXPECT_EQ(radio->isChecked(), i == 2) << radios[i];
  }
  EXPECT_EQ(child<QCheckBox>(*dialog, "check157")->text(), "   Inverse DEC");
  EXPECT_EQ(child<QCheckBox>(*dialog, "check158")->text(), "   Inverse AD");
  EXPECT_FALSE(child<QCheckBox>(*dialog, "check157")->isChecked());
  EXPECT_FALSE(child<QCheckBox>(*dialog, "check158")->isChecked());
  EXPECT_EQ(child<QGroupBox>(*dialog, "group188")->title(), "Port Com");

  QComboBox* combo = child<QComboBox>(*dialog, "combo156");
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(0), "Norvel standard");
  EXPECT_EQ(combo->itemText(1), "Dorvan's interface");
  EXPECT_EQ(combo->itemText(2), "LX 200 liaison série");
  EXPECT_EQ(combo->currentIndex(), 0);

  for (const char* name : {"button189", "button190"}) {
    // Neither button is a default button, so Enter in another control cannot reach OK through Qt's
    // default-button handling; EnterAppliesAsOkDoesUnlessOnCancel checks what Enter does.
    QPushButton* button = child<QPushButton>(*dialog, name);
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << name;
  }
  for (const char* name : {"edit181", "edit182", "edit183", "edit184"}) {
    EXPECT_EQ(child<QLineEdit>(*dialog, name)->maxLength(), 6) << name;
  }

  // Tab goes through the controls in template order.
  const std::vector<std::string> order = {
      "edit182",  "edit183",  "edit184",  "edit181",  "button190", "button189", "radio152",
      "radio153", "radio154", "radio155", "combo156", "check157",  "check158"};
  QWidget* widget = child<QWidget>(*dialog, "edit182");
  // Starts at 1 because order[0] is the edit the walk begins on.
  for (std::size_t i = 1; i < order.size() && widget != nullptr; ++i) {
    // The focus chain also holds widgets that take no focus, such as labels, and these are
    // skipped. The chain is circular, so reaching the dialog itself ends the inner loop too.
    do {
      widget = widget->nextInFocusChain();
    } while (widget->focusPolicy() == Qt::NoFocus && widget != dialog.get());
    EXPECT_EQ(widget->objectName().toStdString(), order[i]);
  }
}

TEST_F(ParamsDialogTest, ShowsStoredValues) {
  params.focalLength = 50.0;
  params.pixelSize = 13.7;
  params.raDriftSpeed = -2.5;
  // Too long for the edit: the digits are cut after six characters, and "123456" is shown.
  params.decDriftSpeed = 1234567.0;
  params.comIndex = 3;
  params.protocolIndex = 2;
  record.invertDec = 2;  // any non-zero byte is true
  record.invertRa = 0;
  auto dialog = openDialog();
  // The focal length is shown without decimals, right-aligned to three characters, hence the
  // leading space that "340" does not have.
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit181")->text(), " 50");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit182")->text(), "13.7");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit183")->text(), "-2.5");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit184")->text(), "123456");
  EXPECT_EQ(child<QLabel>(*dialog, "label150")->text(), "5.65");
  EXPECT_TRUE(child<QRadioButton>(*dialog, "radio155")->isChecked());
  EXPECT_FALSE(child<QRadioButton>(*dialog, "radio154")->isChecked());
  EXPECT_TRUE(child<QCheckBox>(*dialog, "check157")->isChecked());
  EXPECT_FALSE(child<QCheckBox>(*dialog, "check158")->isChecked());
  EXPECT_EQ(child<QComboBox>(*dialog, "combo156")->currentIndex(), 2);

  // A protocol the list does not hold selects nothing; a zero focal length leaves the
  // resolution label as the template has it.
  params.protocolIndex = 7;
  params.focalLength = 0.0;
  auto second = openDialog();
  EXPECT_EQ(child<QComboBox>(*second, "combo156")->currentIndex(), -1);
  // "0" and not "0.00": a computed resolution would have two decimals, so this text shows that no
  // computation reached the label.
  EXPECT_EQ(child<QLabel>(*second, "label150")->text(), "0");
}

TEST_F(ParamsDialogTest, ResolutionFollowsTheFocalLengthAndPixelSize) {
  auto dialog = openDialog();
  QLabel* label = child<QLabel>(*dialog, "label150");
  retype(*dialog, "edit181", "200");
  retype(*dialog, "edit182", "7.4");
  // 20.6265 * 7.4 / 200 = 0.763.
  EXPECT_EQ(label->text(), "0.76");
  retype(*dialog, "edit181", "0");  // no division by zero: the label keeps its value
  EXPECT_EQ(label->text(), "0.76");
  retype(*dialog, "edit181", "50");
  retype(*dialog, "edit182", "13.7");
  EXPECT_EQ(label->text(), "5.65");
  retype(*dialog, "edit182", "x");  // no pixel size: the resolution is 0
  EXPECT_EQ(label->text(), "0.00");
  // Only the first five characters count: "200000" reads as 20000 cm.
  retype(*dialog, "edit182", "10");
  // Two limits act in turn: the edit refuses the seventh character, then the first five of the
  // remaining six are read. 20.6265 * 10 / 20000 = 0.0103.
  retype(*dialog, "edit181", "2000009");
  EXPECT_EQ(child<QLineEdit>(*dialog, "edit181")->text(), "200000");
  EXPECT_EQ(label->text(), "0.01");
  // The drift speeds are not part of it.
  retype(*dialog, "edit181", "0");
  retype(*dialog, "edit183", "5");
  EXPECT_EQ(label->text(), "0.01");
  EXPECT_DOUBLE_EQ(params.focalLength, 340.0);  // nothing is stored while typing
}

TEST_F(ParamsDialogTest, OkStoresEverythingAndReopensThePort) {
  auto dialog = openDialog();
  retype(*dialog, "edit181", "1234.5");  // six characters, read as "1234."
  retype(*dialog, "edit182", "7.4");
  retype(*dialog, "edit183", "abc");  // not a number: 0
  retype(*dialog, "edit184", "-3e1");
  mouseClick(child<QRadioButton>(*dialog, "radio152"));
  mouseClick(child<QCheckBox>(*dialog, "check157"));
  child<QComboBox>(*dialog, "combo156")->setCurrentIndex(1);
  mouseClick(child<QPushButton>(*dialog, "button189"));

  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_DOUBLE_EQ(params.focalLength, 1234.0);
  EXPECT_DOUBLE_EQ(params.pixelSize, 7.4);
  EXPECT_DOUBLE_EQ(params.raDriftSpeed, 0.0);
  // Exponent notation is understood: "-3e1" is -3 * 10.
  EXPECT_DOUBLE_EQ(params.decDriftSpeed, -30.0);
  EXPECT_EQ(params.comIndex, 0);
  EXPECT_EQ(params.protocolIndex, 1);
  EXPECT_EQ(record.invertDec, 1);
  EXPECT_EQ(record.invertRa, 0);
  // 0x3F8 is the customary PC base address of COM1, the port chosen with radio152.
  EXPECT_EQ(link->uartBase(), 0x3F8);
  EXPECT_EQ(lineSpeed(com1), B300);
  expectLineIs(com1, "after OK on COM1");
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(ParamsDialogTest, LineSpeedFollowsTheProtocol) {
  const struct {
    int protocol;
    speed_t speed;
  } rows[] = {{1, B300}, {0, B9600}, {1, B300}, {2, B9600}};
  // Each row needs a speed different from the one the row before left on COM4, so a speed that was
  // not set again would fail. Protocol 1 comes twice to cover the change in both directions.
  for (const auto& row : rows) {
    auto dialog = openDialog();
    mouseClick(child<QRadioButton>(*dialog, "radio155"));
    child<QComboBox>(*dialog, "combo156")->setCurrentIndex(row.protocol);
    mouseClick(child<QPushButton>(*dialog, "button189"));
    EXPECT_EQ(params.protocolIndex, row.protocol);
    EXPECT_EQ(lineSpeed(com4), row.speed) << "protocol " << row.protocol;
    expectLineIs(com4, "COM4");
  }
}

TEST_F(ParamsDialogTest, OkWithoutChangesKeepsTheValuesAndReopensTheSamePort) {
  record.invertRa = 2;  // passes through the check box: written back as 1
  // A copy, since params refers to the record that OK writes to; comparing against a reference
  // would compare the values with themselves.
  const GuideParams before = params;
  auto dialog = openDialog();
  mouseClick(child<QPushButton>(*dialog, "button189"));
  EXPECT_DOUBLE_EQ(params.focalLength, before.focalLength);
  EXPECT_DOUBLE_EQ(params.pixelSize, before.pixelSize);
  EXPECT_DOUBLE_EQ(params.raDriftSpeed, before.raDriftSpeed);
  EXPECT_DOUBLE_EQ(params.decDriftSpeed, before.decDriftSpeed);
  EXPECT_EQ(params.comIndex, 2);
  EXPECT_EQ(params.protocolIndex, 0);
  EXPECT_EQ(record.invertRa, 1);
  EXPECT_EQ(record.invertDec, 0);
  EXPECT_EQ(lineSpeed(com3), B9600);
  expectLineIs(com3, "same port after OK");
}

TEST_F(ParamsDialogTest, OkWithNoProtocolClosesTheOldPortAndOpensNone) {
  auto dialog = openDialog();
  child<QComboBox>(*dialog, "combo156")->setCurrentIndex(-1);
  mouseClick(child<QPushButton>(*dialog, "button189"));
  EXPECT_EQ(params.protocolIndex, -1);
  // The fixture had COM3 open, so a closed link here means OK closed it although there was nothing
  // to open in its place.
  EXPECT_FALSE(link->isOpen());
  for (PtyPair* pty : {&com1, &com3, &com4}) pty->readAvailable();
  link->writeUart(0x2A);
  EXPECT_EQ(com3.readAvailable(), Bytes{});
  // Choosing no protocol is not reported as an error, unlike a port that fails to open.
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(ParamsDialogTest, OkOnAnUnavailablePortKeepsTheNewValues) {
  auto dialog = openDialog();
  mouseClick(child<QRadioButton>(*dialog, "radio153"));
  retype(*dialog, "edit181", "200");
  mouseClick(child<QPushButton>(*dialog, "button189"));
  EXPECT_EQ(params.comIndex, 1);
  EXPECT_DOUBLE_EQ(params.focalLength, 200.0);
  // COM2 is mapped to a path that does not exist, so the open fails after the values were stored.
  // One message is shown, and the link does not fall back to COM3.
  EXPECT_EQ(boxes.boxes,
            (std::vector<RecordingMessageBoxes::Box>{{"Port COM2 non disponible", "Erreur"}}));
  EXPECT_FALSE(link->isOpen());
}

TEST_F(ParamsDialogTest, CancelEscapeAndClosingStoreNothingAndKeepThePort) {
  // Captureless lambdas convert to plain function pointers, which lets the table hold three
  // different ways of closing. Each pass relies on the one before having stored nothing, as it
  // expects the defaults again.
  const struct {
    const char* how;
    void (*close)(QWidget& dialog);
  } ways[] = {
      {"Cancel", [](QWidget& d) { mouseClick(d.findChild<QPushButton*>("button190")); }},
      {"Escape", [](QWidget& d) { keyClick(d.findChild<QLineEdit*>("edit181"), Qt::Key_Escape); }},
      {"window closed", [](QWidget& d) { d.close(); }},
  };
  for (const auto& way : ways) {
    auto dialog = openDialog();
    // One change for each kind of control, so that a value stored too early, before OK, shows up
    // in the checks below.
    mouseClick(child<QRadioButton>(*dialog, "radio152"));
    mouseClick(child<QCheckBox>(*dialog, "check158"));
    child<QComboBox>(*dialog, "combo156")->setCurrentIndex(1);
    retype(*dialog, "edit181", "999");
    retype(*dialog, "edit184", "1");
    way.close(*dialog);

    EXPECT_EQ(dialog->result(), QDialog::Rejected) << way.how;
    EXPECT_FALSE(dialog->isVisible()) << way.how;
    EXPECT_DOUBLE_EQ(params.focalLength, 340.0) << way.how;
    EXPECT_DOUBLE_EQ(params.decDriftSpeed, 10.0) << way.how;
    EXPECT_EQ(params.comIndex, 2) << way.how;
    EXPECT_EQ(params.protocolIndex, 0) << way.how;
    EXPECT_EQ(record.invertRa, 0) << way.how;
    EXPECT_EQ(lineSpeed(com3), B9600) << way.how;
    expectLineIs(com3, way.how);
  }
}

TEST_F(ParamsDialogTest, EnterAppliesAsOkDoesUnlessOnCancel) {
  auto dialog = openDialog();
  mouseClick(child<QRadioButton>(*dialog, "radio152"));
  retype(*dialog, "edit182", "7.4");
  // Sent to the edit and not to the dialog: the key has to travel up from the focused control, as
  // it does for a user.
  keyClick(child<QLineEdit>(*dialog, "edit182"), Qt::Key_Return);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_DOUBLE_EQ(params.pixelSize, 7.4);
  EXPECT_EQ(params.comIndex, 0);
  expectLineIs(com1, "after Enter");

  // The keypad's Enter too, from a check box.
  auto second = openDialog();
  mouseClick(child<QRadioButton>(*second, "radio155"));
  keyClick(child<QCheckBox>(*second, "check157"), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(second->result(), QDialog::Accepted);
  EXPECT_EQ(params.comIndex, 3);
  expectLineIs(com4, "after keypad Enter");

  // Enter on the focused Cancel button presses Cancel.
  auto third = openDialog();
  third->activateWindow();
  // A widget has keyboard focus only while its window is active, so without this wait the
  // hasFocus() check below could fail.
  ASSERT_TRUE(waitActive(third.get()));
  mouseClick(child<QRadioButton>(*third, "radio152"));
  QPushButton* cancel = child<QPushButton>(*third, "button190");
  cancel->setFocus();
  ASSERT_TRUE(cancel->hasFocus());
  keyClick(cancel, Qt::Key_Return);
  EXPECT_EQ(third->result(), QDialog::Rejected);
  // Still 3 from the second dialog. Had Enter applied the dialog instead, the click on radio152
  // would have stored 0.
  EXPECT_EQ(params.comIndex, 3);
  expectLineIs(com4, "after Enter on Cancel");
}

TEST_F(ParamsDialogTest, TimersKeepFiringWhileTheDialogRuns) {
  // Built directly and not with openDialog(), because exec() shows the dialog itself and blocks in
  // its own event loop. From then on the timer's callback is the test's only way to act.
  ParamsDialog dialog(nullptr, record, *link);
  int ticks = 0;
  QTimer acquisition;  // stands for the camera view's timer
  QObject::connect(&acquisition, &QTimer::timeout, [&] {
    ++ticks;
    // The edit comes on tick 3 and Enter on tick 6, so the timer must go on firing after the
    // dialog has handled input for the test to finish as accepted.
    if (ticks == 3) retype(dialog, "edit181", "200");
    if (ticks == 6) keyClick(dialog.findChild<QLineEdit*>("edit181"), Qt::Key_Return);
  });
  acquisition.start(1);
  // A bound for the test only: if the timer stopped, this ends the dialog unapplied.
  QTimer::singleShot(20000, &dialog, &QDialog::reject);
  const int result = dialog.exec();
  acquisition.stop();
  EXPECT_EQ(result, QDialog::Accepted);
  EXPECT_GE(ticks, 6);
  EXPECT_DOUBLE_EQ(params.focalLength, 200.0);
}

}  // namespace
}  // namespace astreval
