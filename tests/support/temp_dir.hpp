// A directory path of its own for the running test, absent at the start and
// removed with everything in it at the end; or a folder a fake keeps its
// files in, made at once. Both in the temporary directory ($TMPDIR, else
// /tmp).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::testing {

class TempDir {
 public:
  // "velk-<suite>-<test>-<pid>-<n>", not made. The count keeps two of
  // them in one test apart (a fixture's folder and one for the test's
  // screenshots, say): the second must not wipe the first.
  TempDir() {
    static std::atomic<int> made{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("velk-" + std::string(info ? info->test_suite_name() : "suite") + "-" +
             std::string(info ? info->name() : "test") + "-" + std::to_string(::getpid()) + "-" +
             std::to_string(++made));
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // "velk-<purpose>-" and six characters no other folder has, made now;
  // an empty path when it cannot be made.
  explicit TempDir(std::string_view purpose) {
    std::string name =
        (std::filesystem::temp_directory_path() / ("velk-" + std::string(purpose) + "-XXXXXX")).string();
    if (::mkdtemp(name.data())) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velk::testing
