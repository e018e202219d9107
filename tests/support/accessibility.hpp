// The accessibility engine of the page tests (axe-core, installed from the
// lock into node_modules/): a page is judged as it stands, at a desktop's
// and a phone's width, in the light and the dark scheme, with the higher
// contrast that a user can ask for (the palette the contrast rule holds the
// pages to).
#pragma once

#include <string>
#include <vector>

#include "tests/support/browser.hpp"

namespace velk::testing {

// The widths every page is judged at.
inline constexpr int kDesktopWidth = 1280;
inline constexpr int kPhoneWidth = 390;

// The critical and serious violations of the engine's WCAG 2.1 A and AA
// rules and best practices on the page now, one line each ("rule: help —
// targets"), with the colour scheme and the contrast preference emulated;
// with `rules`, every violation of those rules alone, whatever its impact.
// A rule that failed to run is a line too ("rule: the rule failed to run —
// why"): a check that went blind must not pass for a clean page.
std::vector<std::string> accessibility_violations(Browser& browser, bool dark,
                                                  const std::vector<std::string>& rules = {});

// The engine's colour-contrast findings on the elements `selectors` find
// (each must find one), in the palette a user gets without asking for more
// contrast: where a page chooses a colour itself (the Parts leave it open),
// its text reads at 4.5:1, large text at 3:1, in that palette too.
std::vector<std::string> default_contrast_violations(Browser& browser, bool dark,
                                                     const std::vector<std::string>& selectors);

// At each width, the page is opened again at that width (`reload`, then the
// page's own state `ready` is awaited) and judged in both schemes; every
// violation fails the test, named with `page`, the width and the scheme.
// The page is left at the phone's width with no emulated preference.
void expect_accessible(Browser& browser, const std::string& page, const std::string& ready, int height = 900);

}  // namespace velk::testing
