// Where the test programs find the checkout's files and the programs they
// start. Each test program gets the values from one source file generated in
// its build tree, so no compile line carries a checkout path and the compiler
// cache serves every test file to every clone. Included in every test file by
// the build.
#pragma once

namespace velk_test::paths {
extern const char fixtures[];
extern const char source_dir[];
extern const char test_output_dir[];
extern const char exe[];
extern const char descriptor_starved_server[];
extern const char seams_exe[];
}  // namespace velk_test::paths

#define VELK_FIXTURES (::velk_test::paths::fixtures)
#define VELK_SOURCE_DIR (::velk_test::paths::source_dir)
#define VELK_TEST_OUTPUT_DIR (::velk_test::paths::test_output_dir)
#define VELK_EXE (::velk_test::paths::exe)
#define VELK_DESCRIPTOR_STARVED_SERVER (::velk_test::paths::descriptor_starved_server)
#define VELK_SEAMS_EXE (::velk_test::paths::seams_exe)
