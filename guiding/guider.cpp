// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/guider.h"

namespace astreval {

GuideOffsets guideOffsets(std::int16_t referenceX, std::int16_t referenceY, std::int16_t starX,
                          std::int16_t starY, std::int16_t windowLeft, std::int16_t windowTop) {
  return GuideOffsets{static_cast<std::int16_t>(referenceX - starX - windowLeft),
                      static_cast<std::int16_t>(referenceY - starY - windowTop)};
}

Guider::Guider(SerialLink& link) : serialOutput_(link), output_(&serialOutput_) {}

GuideCorrection Guider::guide(const GuideOffsets& offsets, const GuideParams& params, bool invertRa,
                              bool invertDec) {
  const GuideCorrection correction =
      computeCorrection(offsets.dX, offsets.dY, params, invertRa, invertDec);
  output_->send(correction);
  lastCorrection_ = correction;
  return correction;
}

GuideCorrection Guider::guideFine(const FineOffsets& offsets, const GuideParams& params,
                                  bool invertRa, bool invertDec) {
  const GuideCorrection correction = fine_.correct(offsets, params, invertRa, invertDec);
  output_->send(correction);
  lastCorrection_ = correction;
  return correction;
}

}  // namespace astreval
