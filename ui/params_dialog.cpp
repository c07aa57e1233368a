// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/params_dialog.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>
#include <cstring>
#include <string>

#include "guiding/guide_params.h"
#include "guiding/number_text.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "ui_params_dialog.h"

namespace astreval {
namespace {

// Where the dialog opens, relative to the window that opens it: (94, 12) dialog units.
constexpr QPoint kOffsetFromParent{188, 24};

// Numbers on the dialog stand right-aligned in at least 3 characters and are cut to the 6
// characters an edit or the resolution buffer holds.
constexpr int kFieldWidth = 3;
constexpr std::size_t kFieldChars = 6;

template <std::size_t N>
void copyInto(std::array<char, N>& buffer, const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = '\0';
}

template <std::size_t N>
QString textOf(const std::array<char, N>& buffer) {
  return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(std::strlen(buffer.data())));
}

// The first count characters of an edit. Characters outside Latin-1 become '?', which is
// no part of a number either, so they still convert to 0.
std::string firstChars(const QLineEdit* edit, std::size_t count) {
  return edit->text().left(static_cast<qsizetype>(count)).toLatin1().toStdString();
}

}  // namespace

ParamsDialog::ParamsDialog(QWidget* parent, ParamRecord& record, SerialLink& link)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::ParamsDialog>()),
      record_(record),
      params_(record.params),
      link_(link) {
  ui_->setupUi(this);
  // The frames are drawn over the fields they enclose; clicks go through them to the
  // fields, as through any static frame.
  ui_->frameOptics->setAttribute(Qt::WA_TransparentForMouseEvents);
  ui_->frameSpeeds->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (parent != nullptr) move(parent->mapToGlobal(kOffsetFromParent));

  // Only the focal length and the pixel size enter the resolution.
  connect(ui_->edit181, &QLineEdit::textChanged, this, [this] { updateResolution(); });
  connect(ui_->edit182, &QLineEdit::textChanged, this, [this] { updateResolution(); });
  connect(ui_->button189, &QPushButton::clicked, this, [this] { applyAndAccept(); });
  connect(ui_->button190, &QPushButton::clicked, this, [this] { reject(); });

  fillControls();
}

ParamsDialog::~ParamsDialog() = default;

void ParamsDialog::fillControls() {
  copyInto(focalText_, numberToText(params_.focalLength, kFieldWidth, 0, kFieldChars));
  copyInto(pixelText_, numberToText(params_.pixelSize, kFieldWidth, 1, kFieldChars));
  copyInto(raSpeedText_, numberToText(params_.raDriftSpeed, kFieldWidth, 1, kFieldChars));
  copyInto(decSpeedText_, numberToText(params_.decDriftSpeed, kFieldWidth, 1, kFieldChars));
  // Each text change recomputes the resolution, so label 150 shows that of the stored
  // parameters from the start.
  ui_->edit181->setText(textOf(focalText_));
  ui_->edit182->setText(textOf(pixelText_));
  ui_->edit183->setText(textOf(raSpeedText_));
  ui_->edit184->setText(textOf(decSpeedText_));

  ui_->check157->setChecked(record_.invertDec != 0);
  ui_->check158->setChecked(record_.invertRa != 0);

  QRadioButton* const radios[] = {ui_->radio152, ui_->radio153, ui_->radio154, ui_->radio155};
  if (params_.comIndex >= 0 && params_.comIndex <= 3) radios[params_.comIndex]->setChecked(true);

  const int protocol = params_.protocolIndex;
  ui_->combo156->setCurrentIndex(protocol >= 0 && protocol < ui_->combo156->count() ? protocol
                                                                                    : -1);
}

void ParamsDialog::updateResolution() {
  const double focal = textToNumber(firstChars(ui_->edit181, kCharsRead));
  const double pixel = textToNumber(firstChars(ui_->edit182, kCharsRead));
  // The resolution divides by the focal length: while it reads 0 the label keeps its text.
  if (focal == 0.0) return;
  copyInto(resolutionText_, numberToText(resolutionOf(pixel, focal), kFieldWidth, 2, kFieldChars));
  ui_->label150->setText(textOf(resolutionText_));
}

void ParamsDialog::readFields() {
  copyInto(focalText_, firstChars(ui_->edit181, kCharsRead));
  copyInto(pixelText_, firstChars(ui_->edit182, kCharsRead));
  copyInto(raSpeedText_, firstChars(ui_->edit183, kCharsRead));
  copyInto(decSpeedText_, firstChars(ui_->edit184, kCharsRead));
}

void ParamsDialog::applyParams() {
  // The old port is closed before anything is stored, then reopened from the new values.
  link_.closeComPort();
  readFields();

  const QRadioButton* const radios[] = {ui_->radio152, ui_->radio153, ui_->radio154, ui_->radio155};
  for (std::int16_t i = 0; i < 4; ++i) {
    if (radios[i]->isChecked()) params_.comIndex = i;
  }
  record_.invertDec = ui_->check157->isChecked() ? 1 : 0;
  record_.invertRa = ui_->check158->isChecked() ? 1 : 0;
  params_.protocolIndex = static_cast<std::int16_t>(ui_->combo156->currentIndex());  // -1: none

  params_.raDriftSpeed = textToNumber(raSpeedText_.data());
  params_.decDriftSpeed = textToNumber(decSpeedText_.data());
  params_.focalLength = textToNumber(focalText_.data());
  params_.pixelSize = textToNumber(pixelText_.data());

  link_.selectAndOpen(params_.comIndex, params_.protocolIndex);
}

void ParamsDialog::applyAndAccept() {
  applyParams();
  accept();
}

void ParamsDialog::keyPressEvent(QKeyEvent* event) {
  // Enter applies the changes as OK does, unless the focus is on Cancel, which Enter then
  // presses. Escape cancels (QDialog's own handling).
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    if (ui_->button190->hasFocus()) {
      reject();
    } else {
      applyAndAccept();
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace astreval
