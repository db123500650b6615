// SPDX-License-Identifier: MIT
// A private scratch folder for one test, removed with all it holds at the
// end of its scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kolpack::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The name of an entry of the folder, as the operations take it.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kolpack::test
