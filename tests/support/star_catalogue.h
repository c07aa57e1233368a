// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace astreval::testing {

// A star catalogue for indi_simulator_ccd, which draws the stars that a program named gsc
// on its PATH lists (it asks "gsc -c RA DEC -r RADIUS ..." with the field's centre in
// degrees, and reads one star per line: id, RA, Dec, position error, magnitude, magnitude
// error, band, class, plate, origin, distance, direction). Without one the simulator's sky
// is noise only.
//
// This one lists no star until fixStar() is called; from then on one star, fixed on the
// sky at the centre of the last field asked for plus the offset, drifting at the given
// rates (arcsec of sky a minute along right ascension and declination), so that it moves
// through later fields as the telescope moves. While
// the catalogue lives, PATH starts with its folder: servers started then find it.
class StarCatalogue {
 public:
  StarCatalogue(const std::filesystem::path& folder, double raOffsetDegrees,
                double decOffsetDegrees, double magnitude, double raDriftArcsecPerMinute = 0.0,
                double decDriftArcsecPerMinute = 0.0)
      : folder_(folder / "gsc-bin") {
    std::filesystem::create_directories(folder_);
    const std::filesystem::path script = folder_ / "gsc";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "dir=\"$(dirname \"$0\")\"\n"
           "while [ $# -gt 0 ]; do\n"
           "  case \"$1\" in -c) ra=$2; dec=$3; shift 3;; *) shift;; esac\n"
           "done\n"
           "echo \"$ra $dec\" > \"$dir/last-field\"\n"
           "[ -f \"$dir/star\" ] || exit 0\n"
           "read sra sdec t0 < \"$dir/star\"\n"
           "t=$(( $(date +%s) - t0 ))\n"
           "awk -v ra=\"$sra\" -v dec=\"$sdec\" -v t=\"$t\" 'BEGIN { printf \"TEST000001 %f %f "
           "0.1 "
        << magnitude << " 0.2 0 0 plat ob 0.1 0\\n\", ra + " << raOffsetDegrees << " + t * "
        << raDriftArcsecPerMinute / 60.0 / 3600.0 << " / cos(dec * 3.14159265358979 / 180), dec + "
        << decOffsetDegrees << " + t * " << decDriftArcsecPerMinute / 60.0 / 3600.0 << " }'\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    const char* path = std::getenv("PATH");
    previousPath_ = path ? path : "";
    setenv("PATH", (folder_.string() + ":" + previousPath_).c_str(), 1);
  }
  ~StarCatalogue() { setenv("PATH", previousPath_.c_str(), 1); }
  StarCatalogue(const StarCatalogue&) = delete;
  StarCatalogue& operator=(const StarCatalogue&) = delete;

  // The simulator has asked for a field since the catalogue was made.
  bool asked() const { return std::filesystem::exists(folder_ / "last-field"); }
  // The centre of the last field asked for (degrees of RA and Dec), as the simulator gave it;
  // false before it asked.
  bool lastField(double& raDegrees, double& decDegrees) const {
    std::ifstream in(folder_ / "last-field");
    return static_cast<bool>(in >> raDegrees >> decDegrees);
  }
  // The star, from now on, near the last field's centre; its drift counts from now.
  void fixStar() {
    std::ifstream in(folder_ / "last-field");
    double ra = 0.0;
    double dec = 0.0;
    in >> ra >> dec;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::ofstream star(folder_ / "star");
    star.precision(12);
    star << ra << " " << dec << " " << now << "\n";
  }

 private:
  std::filesystem::path folder_;
  std::string previousPath_;
};

}  // namespace astreval::testing
