#include "tests/support/accessibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace velk::testing {

namespace {

using json = nlohmann::json;

const std::string& engine_source() {
  static const std::string source = [] {
    const auto file = std::filesystem::path(VELK_SOURCE_DIR) / "node_modules" / "axe-core" / "axe.min.js";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) ADD_FAILURE() << file << " is missing: npm ci installs it from package-lock.json";
    return text;
  }();
  return source;
}

// The scheme, and the higher contrast a user can ask for unless `more` is
// false (the palette a user gets without asking).
void emulate(Browser& browser, bool dark, bool more = true) {
  json features = json::array({json{{"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}}});
  features.push_back(json{{"name", "prefers-contrast"}, {"value", more ? "more" : "no-preference"}});
  browser.call("Emulation.setEmulatedMedia", json{{"features", features}});
}

// The engine's run, its serious findings reduced to lines in the page.
// `RULES`: the rules to run (null: every WCAG 2.1 A and AA rule and the
// best practices), `ALL`: every finding counts, not only the serious, and
// `INCLUDE`: the selectors of the elements to judge (null: the document).
// A rule that failed to run (its check threw on something of the page) is
// filed by the engine as "incomplete", beside the rules that could not
// decide: it judged nothing, so it counts as a finding of its own.
constexpr const char* kRun = R"JS(
(async (RULES, ALL, INCLUDE) => {
  // Colours are read once every finite transition and animation has ended.
  await Promise.all(document.getAnimations()
    .filter(a => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
    .map(a => a.finished.catch(() => null)));
  const result = await axe.run(INCLUDE ? {include: INCLUDE.map(s => [s])} : document, {
    runOnly: RULES ? {type: 'rule', values: RULES}
                   : {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice']},
    resultTypes: ['violations'],
  });
  const failed = result.incomplete.filter(r => r.error)
    .map(r => r.id + ': the rule failed to run — ' + String(r.message || r.error).slice(0, 200));
  return failed.concat(result.violations
    .filter(v => ALL || v.impact === 'critical' || v.impact === 'serious')
    .map(v => v.id + ': ' + v.help + ' — ' + v.nodes.slice(0, 6).map(n =>
      n.target.join(' ') + (n.failureSummary ? ' [' + n.failureSummary.replace(/\s+/g, ' ').slice(0, 160) + ']' : '')
    ).join('; ') + (v.nodes.length > 6 ? '; … ' + v.nodes.length + ' in all' : '')));
})
)JS";

// Runs the engine (given to the page first when it is not there yet).
std::vector<std::string> run_engine(Browser& browser, const std::vector<std::string>& rules, bool all,
                                    const std::vector<std::string>& include) {
  if (browser.eval("typeof window.axe") != json("object")) {
    // Evaluated as a script of the test, outside the page's own policy.
    browser.call("Runtime.evaluate", json{{"expression", engine_source()}, {"returnByValue", true}});
  }
  const auto or_null = [](const std::vector<std::string>& list) { return list.empty() ? json(nullptr) : json(list); };
  const json found = browser.eval(std::string(kRun) + "(" + or_null(rules).dump() + ", " + (all ? "true" : "false") +
                                  ", " + or_null(include).dump() + ")");
  std::vector<std::string> out;
  if (!found.is_array()) {
    out.emplace_back("the engine did not run");
    return out;
  }
  for (const auto& line : found) out.push_back(line.get<std::string>());
  return out;
}

}  // namespace

std::vector<std::string> accessibility_violations(Browser& browser, bool dark, const std::vector<std::string>& rules) {
  emulate(browser, dark);
  return run_engine(browser, rules, !rules.empty(), {});
}

std::vector<std::string> default_contrast_violations(Browser& browser, bool dark,
                                                     const std::vector<std::string>& selectors) {
  emulate(browser, dark, false);
  auto found = run_engine(browser, {"color-contrast"}, true, selectors);
  browser.call("Emulation.setEmulatedMedia", json{{"features", json::array()}});
  return found;
}

void expect_accessible(Browser& browser, const std::string& page, const std::string& ready, int height) {
  for (const int width : {kDesktopWidth, kPhoneWidth}) {
    browser.set_viewport(width, height);
    browser.reload();
    EXPECT_TRUE(browser.wait_for(ready)) << page << " at " << width << " px never reached " << ready;
    for (const bool dark : {false, true}) {
      EXPECT_THAT(accessibility_violations(browser, dark), ::testing::IsEmpty())
          << page << " at " << width << " px, " << (dark ? "dark" : "light") << " scheme";
      // What was judged, for a person to look at: "velk-a11y-<page>-<width>[-dark].png"
      // in the folder VELK_SCREENSHOTS names, else beside the test program.
      const char* keep = std::getenv("VELK_SCREENSHOTS");
      const auto folder = keep ? std::filesystem::path(keep) : std::filesystem::path(VELK_TEST_OUTPUT_DIR);
      browser.screenshot(folder / ("velk-a11y-" + page + "-" + std::to_string(width) + (dark ? "-dark" : "") + ".png"));
    }
  }
  browser.call("Emulation.setEmulatedMedia", json{{"features", json::array()}});
}

}  // namespace velk::testing
