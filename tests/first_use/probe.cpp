// A library reached through first-use stubs (cmake/first_use.cmake) by
// tests/first_use/first_use_test.cpp: functions whose results show that
// every argument of their first call, the one the binder stands in the
// middle of, arrived as it was passed.
#include <cstdarg>

extern "C" {

// Six integer and eight floating registers, then the stack.
double velk_probe_mix(int a, double b, long c, float d, const char* e, int f, double g, long h, double i, double j,
                      double k, double l, double m, long n, double o) {
  return a + b * 10 + c * 100 + d * 1000 + (e[0] - '0') * 1e4 + f * 1e5 + g * 1e6 + h * 1e7 + i * 1e8 + j * 1e9 +
         k * 1e10 + l * 1e11 + m * 1e12 + n * 1e13 + o * 1e14;
}

// A variadic call, whose vector-register count comes in %al.
double velk_probe_sum(int count, ...) {
  va_list items;
  va_start(items, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(items, double);
  va_end(items);
  return sum;
}

}  // extern "C"
