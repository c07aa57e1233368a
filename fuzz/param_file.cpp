// campar.dat as found on disk: whatever it holds, loading gives a usable record, saving
// leaves a whole one (keeping any tail), and that record reads back unchanged.
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guiding/float48.h"
#include "guiding/guide_params.h"
#include "guiding/param_file.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "param_file: %s\n", what);
    std::abort();
  }
}

// campar.dat inside a private temporary directory. Named by its full path rather than by
// changing directory, so that libFuzzer's relative corpus paths stay valid.
const std::string& scratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/astreval-fuzz-XXXXXX";
    require(mkdtemp(pattern) != nullptr, "no scratch directory");
    static std::string dir = pattern;
    std::atexit([] {
      std::remove((dir + "/" + astreval::kParamFileName).c_str());
      std::remove(dir.c_str());
    });
    return dir + "/" + astreval::kParamFileName;
  }();
  return path;
}

bool sane(double v) {
  return std::isfinite(v) && std::fabs(v) <= astreval::kFloat48Max;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace astreval;
  const std::string& file = scratchFile();
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    require(f != nullptr, "cannot write the input");
    require(size == 0 || std::fwrite(data, 1, size, f) == size, "short write");
    std::fclose(f);
  }

  GuideParams first;
  first.protocolIndex = 1;
  std::uint8_t dec = 7, ra = 9;
  const ParamSource source = loadParams(first, dec, ra, file);
  require(sane(first.focalLength) && sane(first.pixelSize) && sane(first.raDriftSpeed) &&
              sane(first.decDriftSpeed),
          "real out of range");
  require(first.exposureCode >= 96 && first.exposureCode <= 328, "exposure code out of range");
  if (source == ParamSource::Defaults) {
    require(first.protocolIndex == 1 && dec == 7 && ra == 9, "defaults touched protocol/flags");
    require(first.focalLength == 340.0 && first.comIndex == 2, "not the defaults");
  }

  require(saveParams(first, dec, ra, file), "save failed");
  struct stat st {};
  require(stat(file.c_str(), &st) == 0, "file gone");
  require(static_cast<std::size_t>(st.st_size) ==
              (size > static_cast<std::size_t>(kParamFileSize) ? size : kParamFileSize),
          "file size changed");

  GuideParams second;
  std::uint8_t dec2 = 0, ra2 = 0;
  require(loadParams(second, dec2, ra2, file) == ParamSource::File, "saved record unreadable");
  require(second.focalLength == first.focalLength && second.pixelSize == first.pixelSize &&
              second.raDriftSpeed == first.raDriftSpeed &&
              second.decDriftSpeed == first.decDriftSpeed && second.comIndex == first.comIndex &&
              second.exposureCode == first.exposureCode && second.contrast == first.contrast &&
              second.whiteBalance == first.whiteBalance &&
              second.protocolIndex == first.protocolIndex && dec2 == dec && ra2 == ra,
          "record changed across a save");
  return 0;
}
