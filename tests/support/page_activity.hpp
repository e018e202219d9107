// What a page has started and what is still to come, recorded in the page
// itself, so that a test that checks that nothing more happens waits for
// the page's own timers to have run instead of for a time: every
// setTimeout by its delay (set, fired, cleared) and every fetch by its
// address. Given to the browser after any script that shortens the page's
// timers, it records the delays the page asked for.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velk::testing {

inline constexpr std::string_view kPageActivity = R"js(
(function () {
  var realSet = window.setTimeout, realClear = window.clearTimeout, realFetch = window.fetch;
  var pending = {};  // timer id -> delay
  var a = window.__activity = {set: {}, fired: {}, fetched: []};
  function bump(table, ms) { table[ms] = (table[ms] || 0) + 1; }
  window.setTimeout = function (fn, ms) {
    var delay = ms | 0, rest = Array.prototype.slice.call(arguments, 2), id;
    bump(a.set, delay);
    id = realSet.call(window, function () {
      delete pending[id];
      bump(a.fired, delay);
      if (typeof fn === 'function') fn.apply(window, rest);
    }, ms);
    pending[id] = delay;
    return id;
  };
  window.clearTimeout = function (id) {
    delete pending[id];
    return realClear.call(window, id);
  };
  // The timers of `ms` still to fire (every delay without one).
  a.pending = function (ms) {
    return Object.keys(pending).filter(function (k) { return ms === undefined || pending[k] === ms; }).length;
  };
  // Each fetch by its path: asked, answered (or failed), and its body
  // being read.
  a.fetched = [];
  a.answered = [];
  a.reading = {};
  function count(list, path) { return list.filter(function (p) { return p === path; }).length; }
  window.fetch = function (input) {
    var path = new URL(typeof input === 'string' ? input : input.url, location.href).pathname;
    a.fetched.push(path);
    return realFetch.apply(window, arguments).then(function (r) {
      a.answered.push(path);
      ['json', 'text', 'blob', 'arrayBuffer'].forEach(function (m) {
        var read = r[m];
        r[m] = function () {
          a.reading[path] = (a.reading[path] || 0) + 1;
          var done = function () { a.reading[path] -= 1; };
          return read.call(r).then(function (v) { done(); return v; }, function (e) { done(); throw e; });
        };
      });
      return r;
    }, function (e) {
      a.answered.push(path);
      throw e;
    });
  };
  // The fetches so far to `path`.
  a.asked = function (path) { return count(a.fetched, path); };
  // Every fetch to `path` answered and its body read: what the page does
  // with them has been done (it runs in the same turn).
  a.quiet = function (path) {
    return count(a.fetched, path) === count(a.answered, path) && !a.reading[path];
  };
})();
)js";

// True once every timer of `ms` the page has set so far has fired or been
// cleared, and at least `fired` of them fired.
inline std::string timers_of(int ms, int fired = 1) {
  return "(window.__activity.pending(" + std::to_string(ms) + ") === 0 && (window.__activity.fired[" +
         std::to_string(ms) + "] || 0) >= " + std::to_string(fired) + ")";
}

// True once every fetch the page made to `path` has been answered and
// handled.
inline std::string quiet(std::string_view path) {
  return "window.__activity.quiet(" + nlohmann::json(std::string(path)).dump() + ")";
}

// The page's fetches to `path` so far.
inline std::string fetches_to(std::string_view path) {
  return "window.__activity.asked(" + nlohmann::json(std::string(path)).dump() + ")";
}

}  // namespace velk::testing
