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
          "--disable-sync",
          // A horizontal swipe past the page's edge would otherwise go back
          // in the history, as on a touch screen: the page tests swipe, and
          // a fast one (a loaded machine delivers the touch events late and
          // close together) left the page for the one before.
          "--disable-features=OverscrollHistoryNavigation"};
}

}  // namespace velk::testing
