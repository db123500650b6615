// SPDX-License-Identifier: MIT
// The scratch folder: made private under the system's temporary folder,
// removed with everything in it.
#include "scratch_dir.hpp"

#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kolpack::test {

ScratchDir::ScratchDir() {
  // A fresh name each try: creating the folder fails when it exists, so no
  // two scratch folders are ever one.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "kolpack-test-%016llx",
                  static_cast<unsigned long long>(random()));
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all);  // private
      return;
    }
  }
  throw std::runtime_error("no scratch folder in " + base.string());
}

ScratchDir::~ScratchDir() {
  // A test may have taken its own rights to the folder away.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kolpack::test
