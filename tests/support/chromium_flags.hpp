// What every headless Chromium of the tests starts with: its path and the
// flags that keep it quiet, offline except for the test's own addresses,
// and free of first-run work.
#pragma once

#include <string>
#include <vector>

namespace velk::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

inline std::vector<std::string> headless_flags() {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync"};
}

}  // namespace velk::testing
