#pragma once
// A temporary directory removed with everything in it when the owner goes away.

#include <filesystem>

namespace veltrun::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Creates a file (and its parent folders) with `content`; returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view content = "") const;

 private:
  std::filesystem::path path_;
};

}  // namespace veltrun::test
