// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <cstdint>
#include <string>
#include <vector>

namespace astreval::testing {

// A camera "CCD" as a scripted server defines it: connected, exposures of 0 to 3600 s, and
// its main chip's BLOB.
inline const std::string kCcdDefinitions =
    "<defSwitchVector device='CCD' name='CONNECTION' state='Ok' perm='rw' rule='OneOfMany'>\n"
    "  <defSwitch name='CONNECT'>\nOn\n</defSwitch>\n"
    "  <defSwitch name='DISCONNECT'>\nOff\n</defSwitch>\n</defSwitchVector>\n"
    "<defNumberVector device='CCD' name='CCD_EXPOSURE' state='Idle' perm='rw'>\n"
    "  <defNumber name='CCD_EXPOSURE_VALUE' format='%5.2f' min='0' max='3600' "
    "step='1'>\n1\n</defNumber>\n</defNumberVector>\n"
    "<defBLOBVector device='CCD' name='CCD1' state='Idle' perm='ro'>\n"
    "  <defBLOB name='CCD1'/>\n</defBLOBVector>\n";

// An update of CCD1 whose element member carries data (base64 text, as it goes on the
// wire) and says size bytes.
inline std::string blobUpdate(const std::string& member, const std::string& data,
                              const std::string& size) {
  return "<setBLOBVector device='CCD' name='CCD1' state='Ok'>\n<oneBLOB name='" + member +
         "' size='" + size + "' format='.fits'>\n" + data + "</oneBLOB>\n</setBLOBVector>\n";
}

// The update of CCD1 with these bytes, in base64 on one line.
inline std::string blobUpdate(const std::vector<std::uint8_t>& bytes) {
  const QByteArray text =
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
          .toBase64();
  return blobUpdate("CCD1", text.toStdString() + "\n", std::to_string(bytes.size()));
}

}  // namespace astreval::testing
