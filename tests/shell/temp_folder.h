// A fixture base for tests that create files: a fresh folder under /tmp,
// removed afterwards, and a umask of 022 so that modes are predictable.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessarin::testing_support {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ignored;  // a folder left behind never fails a test
    std::filesystem::remove_all(root_, ignored);
  }
  // The permission bits of `path`.
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  std::filesystem::path root_;
  mode_t old_umask_ = 022;
};

}  // namespace tessarin::testing_support
