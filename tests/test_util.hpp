/*
 * A TempDir deletes its folder and everything in it when destroyed, so it must outlive whatever
 * uses those files.
 */
#pragma once
// Small helpers shared by the unit tests: a temporary folder and whole-file
// reads and writes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "studylog-unit-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of pattern.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  // The unnamed stream closes at the end of this statement, so a ReadFile that follows sees the
  // content.
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
