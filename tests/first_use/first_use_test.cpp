// The libraries loaded at their first use (cmake/first_use.cmake), on a
// library of the tests' own: it is loaded at the first call of one of its
// functions, not before; every argument of that call arrives; and a
// function the library lacks ends the program at its first call, naming
// it.
#include <dlfcn.h>

#include <gtest/gtest.h>

extern "C" {
double velk_probe_mix(int a, double b, long c, float d, const char* e, int f, double g, long h, double i, double j,
                      double k, double l, double m, long n, double o);
double velk_probe_sum(int count, ...);
double velk_probe_missing(int a);
}

namespace {

constexpr const char* kProbe = "libvelk_first_use_probe.so.1";

bool loaded() {
  void* handle = dlopen(kProbe, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// One test, in this order: the library is loaded by the first call of the
// first function, and each function's first call is the one through the
// binder.
TEST(FirstUse, TheLibraryComesWithItsFirstCallAndEveryArgumentArrives) {
  EXPECT_FALSE(loaded());
  const double expected = 1 + 2 * 10.0 + 3 * 100.0 + 4 * 1000.0 + 5 * 1e4 + 6 * 1e5 + 7 * 1e6 + 8 * 1e7 + 9 * 1e8 +
                          1 * 1e9 + 2 * 1e10 + 3 * 1e11 + 4 * 1e12 + 5 * 1e13 + 6 * 1e14;
  EXPECT_EQ(velk_probe_mix(1, 2, 3, 4, "5", 6, 7, 8, 9, 1, 2, 3, 4, 5, 6), expected);
  EXPECT_TRUE(loaded());
  EXPECT_EQ(velk_probe_mix(1, 2, 3, 4, "5", 6, 7, 8, 9, 1, 2, 3, 4, 5, 6), expected);
  EXPECT_EQ(velk_probe_sum(9, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.5), 45.5);
  EXPECT_EQ(velk_probe_sum(2, 0.25, 0.5), 0.75);
}

TEST(FirstUseDeathTest, AMissingFunctionEndsTheProgramAtItsFirstCallNamingIt) {
  EXPECT_EXIT(velk_probe_missing(1), testing::ExitedWithCode(127),
              "velk: cannot bind a function of libvelk_first_use_probe\\.so\\.1: velk_probe_missing");
}

}  // namespace
