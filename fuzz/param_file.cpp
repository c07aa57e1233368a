// SPDX-License-Identifier: GPL-3.0-or-later
// campar.dat as the program meets it: loaded at start-up and saved on the way out, by the
// same calls and by its path in the settings folder. The first input byte chooses what
// stands at that path, the rest is the content of the file (if there is one): a regular
// file; a link to a regular file elsewhere; a dangling link; a directory; a FIFO.
// Whatever it holds, loading gives a usable record; saving leaves a regular file of a
// whole record (keeping the tail of a longer regular file), never writes through a link
// nor copies what it pointed at, leaves a
// directory or a FIFO as it was, and what it saved reads back unchanged.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "guiding/float48.h"
#include "guiding/guide_params.h"
#include "guiding/param_file.h"

namespace {

namespace fs = std::filesystem;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "param_file: %s\n", what);
    std::abort();
  }
}

enum class Kind : std::uint8_t { Regular, LinkToFile, DanglingLink, Directory, Fifo, kCount };

// A private folder on a memory file system where there is one (the save's fsync then costs
// nothing), named by its full path so that libFuzzer's relative corpus paths stay valid.
const fs::path& scratchFolder() {
  static const fs::path folder = [] {
    std::string pattern =
        (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
        "/astreval-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    static fs::path made = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    return made;
  }();
  return folder;
}

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "cannot write the input");
  require(size == 0 || std::fwrite(data, 1, size, f) == size, "short write");
  std::fclose(f);
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  std::uint8_t buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

bool sane(double v) {
  return std::isfinite(v) && std::fabs(v) <= astreval::kFloat48Max;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace astreval;
  if (size == 0) return 0;
  const auto kind = static_cast<Kind>(data[0] % static_cast<std::uint8_t>(Kind::kCount));
  const std::uint8_t* content = data + 1;
  const std::size_t length = size - 1;

  const fs::path& folder = scratchFolder();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path(), ignored);
  const fs::path file = folder / kParamFileName;
  const fs::path elsewhere = folder / "elsewhere.dat";
  switch (kind) {
    case Kind::Regular:
      writeFile(file, content, length);
      break;
    case Kind::LinkToFile:
      writeFile(elsewhere, content, length);
      fs::create_symlink(elsewhere, file);
      break;
    case Kind::DanglingLink:
      fs::create_symlink(elsewhere, file);
      break;
    case Kind::Directory:
      fs::create_directory(file);
      break;
    case Kind::Fifo:
      require(::mkfifo(file.c_str(), 0600) == 0, "no FIFO");
      break;
    case Kind::kCount:
      break;
  }
  const bool readable = kind == Kind::Regular || kind == Kind::LinkToFile;

  // Start-up.
  GuideParams first;
  first.protocolIndex = 1;
  std::uint8_t dec = 7, ra = 9;
  const ParamSource source = loadParams(first, dec, ra, file.string());
  require(sane(first.focalLength) && sane(first.pixelSize) && sane(first.raDriftSpeed) &&
              sane(first.decDriftSpeed),
          "real out of range");
  require(first.exposureCode >= 96 && first.exposureCode <= 328, "exposure code out of range");
  require(readable || source == ParamSource::Defaults, "a record read from no file");
  if (source == ParamSource::Defaults) {
    require(first.protocolIndex == 1 && dec == 7 && ra == 9, "defaults touched protocol/flags");
    require(first.focalLength == 340.0 && first.comIndex == 2, "not the defaults");
  }

  // The way out.
  std::string reason;
  const bool saved = saveParams(first, dec, ra, file.string(), &reason);
  if (kind == Kind::Directory || kind == Kind::Fifo) {
    require(!saved && !reason.empty(), "a directory or a FIFO replaced, or no reason");
    require(
        kind == Kind::Directory ? fs::is_directory(file) && fs::is_empty(file) : fs::is_fifo(file),
        "a directory or a FIFO changed");
    return 0;
  }
  require(saved && reason.empty(), "save failed");
  require(fs::is_regular_file(fs::symlink_status(file)), "not a regular file after the save");
  // Only a regular file keeps its tail: what a link pointed at is not copied.
  const bool longer = kind == Kind::Regular && length > static_cast<std::size_t>(kParamFileSize);
  const std::vector<std::uint8_t> after = readFile(file);
  require(after.size() == (longer ? length : static_cast<std::size_t>(kParamFileSize)),
          "file size changed");
  if (longer) {
    require(std::equal(after.begin() + kParamFileSize, after.end(), content + kParamFileSize),
            "the tail changed");
  }
  if (kind == Kind::LinkToFile) {
    require(readFile(elsewhere) == std::vector<std::uint8_t>(content, content + length),
            "written through the link");
  }
  if (kind == Kind::DanglingLink) require(!fs::exists(elsewhere), "a file made through the link");

  GuideParams second;
  std::uint8_t dec2 = 0, ra2 = 0;
  require(loadParams(second, dec2, ra2, file.string()) == ParamSource::File,
          "saved record unreadable");
  require(second == first && dec2 == dec && ra2 == ra, "record changed across a save");
  return 0;
}
