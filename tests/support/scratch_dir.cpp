// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace astreval::testing {

// Moves the process into a new, uniquely named temporary directory and, on destruction, back to
// the previous one before deleting the tree.
ScratchDir::ScratchDir() : previous_(std::filesystem::current_path()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "astreval-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
  path_ = pattern;
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  // Adding owner rights lets a directory left read-only be emptied; errors go to ignored, so
  // nothing throws here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace astreval::testing
