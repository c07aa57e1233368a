// SPDX-License-Identifier: GPL-3.0-or-later
// The parameters dialog's number fields as the user fills them: any text in the four edits
// (focal length, pixel size, the two drift speeds), then OK's own storing. The dialog keeps
// the first 5 characters of each edit (Latin-1, '?' for anything else) and converts them
// with textToNumber. Whatever was typed, the stored values are finite and are what an
// independent strict parse of those 5 characters gives (a regular expression for the
// notation, strtod in the C locale for the value); the resolution label and the numbers
// written back keep their lengths.
//
// Input: the four fields' texts in UTF-8, separated by newlines.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "guiding/guide_params.h"
#include "guiding/number_text.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "ui/params_dialog.h"

namespace {

using namespace astreval;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "number_text: %s\n", what);
    std::abort();
  }
}

const std::regex& notation() {
  static const std::regex pattern("[ \t]*[+-]?[0-9]+(\\.[0-9]*)?([eE][+-]?[0-9]+)?",
                                  std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

// What the strict reference makes of the characters the dialog kept.
void checkAgainstReference(const std::string& kept, double value) {
  require(std::isfinite(value), "a stored value is not finite");
  const bool isNumber = std::regex_match(kept, notation());
  if (!isNumber) {
    require(value == 0.0, "a text that is no number stored as one");
    return;
  }
  errno = 0;
  const double reference = std::strtod(kept.c_str(), nullptr);
  const bool usable = errno == 0 && std::isfinite(reference);
  // strtod reports a subnormal result as a range error too; those may read as 0.
  // Everything else must match to the last bit.
  if (usable) require(value == reference, "a number stored with another value");
  if (!usable) require(value == 0.0 || value == reference, "an unusable number stored");
}

struct Rig {
  Rig() : link(clock, boxes, ComPortMap{}) {
    params.protocolIndex = 3;  // no protocol: OK opens no port
    dialog = std::make_unique<ParamsDialog>(nullptr, record, link);
    const char* names[] = {"edit181", "edit182", "edit183", "edit184"};
    for (int i = 0; i < 4; ++i) {
      edits[i] = dialog->findChild<QLineEdit*>(names[i]);
      require(edits[i] != nullptr, "no such edit");
    }
    resolution = dialog->findChild<QLabel*>("label150");
    require(resolution != nullptr, "no resolution label");
  }
  ParamRecord record;
  GuideParams& params = record.params;
  TestTickClock clock;
  RecordingMessageBoxes boxes;
  SerialLink link;
  std::unique_ptr<ParamsDialog> dialog;
  QLineEdit* edits[4] = {};
  QLabel* resolution = nullptr;
};

Rig& rig() {
  static Rig* r = new Rig;  // lives as long as the process
  return *r;
}

}  // namespace

// Qt's font lookup keeps fontconfig's patterns, and Qt Gui its font database entries for
// the families a text names, until the end of the process; that is no leak of the dialog's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6Gui.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "fuzz_number_text";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  rig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = rig();
  const QStringList fields =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))
          .split(QLatin1Char('\n'));
  for (int i = 0; i < 4; ++i) r.edits[i]->setText(i < fields.size() ? fields[i] : QString());
  r.dialog->applyParams();

  const double stored[4] = {r.params.focalLength, r.params.pixelSize, r.params.raDriftSpeed,
                            r.params.decDriftSpeed};
  for (int i = 0; i < 4; ++i) {
    // What the dialog keeps of the edit, as it keeps it: 5 characters in a C string, which
    // ends at a NUL character.
    std::string kept = r.edits[i]->text().left(5).toLatin1().toStdString();
    kept = kept.substr(0, kept.find('\0'));
    require(stored[i] == textToNumber(kept),
            "stored value is not the conversion of the kept characters");
    checkAgainstReference(kept, stored[i]);
  }
  require(r.resolution->text().size() <= 6, "resolution text too long");

  for (double value : stored) {
    for (int decimals : {0, 1, 2}) {
      const std::string shown = numberToText(value, 3, decimals, 6);
      require(!shown.empty() && shown.size() <= 6, "number written beyond its length");
      require(std::isfinite(textToNumber(shown)), "number written back not finite");
    }
  }
  return 0;
}
