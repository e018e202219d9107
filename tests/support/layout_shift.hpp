// How much a page moves while it loads, as the browser itself scores it:
// its 'layout-shift' entries, those right after an input left out (the
// score Lighthouse reports as cumulative layout shift, over the whole load).
#pragma once

#include <string_view>

namespace velk::testing {

// Given to the browser before the page's own scripts: the score so far in
// `window.__shifted`, and each shift in `window.__shifts` as [value, time,
// moved elements as "id-or-class:top before>top after"].
inline constexpr std::string_view kLayoutShifts =
    "window.__shifted = 0; window.__shifts = [];"
    "new PerformanceObserver(function (list) {"
    "  list.getEntries().forEach(function (e) {"
    "    if (e.hadRecentInput) return;"
    "    window.__shifted += e.value;"
    "    window.__shifts.push([e.value, Math.round(e.startTime), e.sources.map(function (s) {"
    "      return (s.node && (s.node.id || s.node.className) || '?') + ':' + s.previousRect.y + '>' + s.currentRect.y;"
    "    })]);"
    "  });"
    "}).observe({type: 'layout-shift', buffered: true});";

// True once the page has painted twice more: every shift so far is scored.
inline constexpr std::string_view kPainted =
    "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))";

// The slowdown Lighthouse gives a page on its mobile run.
inline constexpr double kSlowProcessor = 4;

}  // namespace velk::testing
