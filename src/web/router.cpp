/*
 * Matches a request's method and path against a table of patterns and hands the request to the
 * handler found there, reading the body first where the route asks for it. Registration fills
 * routes_ and indexes each new pattern in one of two maps, by its segment count and first segment.
 * body_limit and dispatch both go through find, so the limit and the handler come from the same
 * entry. What find returns points into routes_, so the table must be complete before requests are
 * served.
 */
#include "src/web/router.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/container/small_vector.hpp>

#include "core/percent.hpp"

namespace velk::web {

namespace {

[[noreturn]] void route_table_fault(const std::string& what) {
  std::fprintf(stderr, "route table: %s\n", what.c_str());
  std::abort();
}

// Most paths have a few segments: those stay on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Empty segments are kept: "/a/b/" gives "a", "b" and "", and "/" gives a single "". The result is
// empty only when the path does not start with '/'. The segments are views into the caller's path.
Segments split_path(std::string_view path) {
  Segments out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

boost::asio::awaitable<Response> status_answer(int status) { co_return status_only(status); }

// Reads the request's body, then hands the request to `handler`.
boost::asio::awaitable<Response> with_body(Request& request, const Handler& handler) {
  auto reading = read_body(request);
  std::optional<Response> refusal = co_await std::move(reading);
  if (refusal) co_return std::move(*refusal);
  // The body must be in place before this move, because the handler takes the whole request over.
  auto task = handler(std::move(request));
  co_return co_await std::move(task);
}

// Takes the request by value, so it lives in this coroutine's frame until the handler's task has
// finished; the dispatch it calls has only a reference.
boost::asio::awaitable<Response> owning(const Router& router, Request request) {
  auto task = router.dispatch(request);
  co_return co_await std::move(task);
}

}  // namespace

boost::asio::awaitable<std::optional<Response>> read_body(Request& request) {
  if (!request.body_source) co_return std::nullopt;
  BodySource source = std::move(request.body_source);
  // Cleared before the await, so a later call finds no source and returns at once. The explicit
  // null is needed because a moved-from std::function is left in an unspecified state.
  request.body_source = nullptr;
  auto reading = source(request.body);
  std::optional<int> refusal = co_await std::move(reading);
  if (refusal) co_return status_only(*refusal);
  co_return std::nullopt;
}

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler,
                      std::optional<std::size_t> body_limit, BodyRead body_read) {
  if (pattern.empty() || pattern.front() != '/') route_table_fault("path must start with '/': " + std::string(pattern));
  Route* target = nullptr;
  for (auto& r : routes_) {
    if (r.pattern == pattern) target = &r;
  }
  if (!target) {
    Route r;
    r.pattern = std::string(pattern);
    for (std::string_view seg : split_path(pattern)) {
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        std::string name(seg.substr(1, seg.size() - 2));
        if (name.empty() || name.find_first_of("{}/") != std::string::npos) {
          route_table_fault("bad capture in " + std::string(pattern));
        }
        r.segments.push_back({name, true});
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos) route_table_fault("bad segment in " + std::string(pattern));
        r.segments.push_back({std::string(seg), false});
      }
    }
    // A pattern that starts with '/' has at least one segment, so front() is valid. "/users/{id}"
    // is filed in by_first_ under (2, "users"), "/{page}/edit" in capture_first_ under 2.
    const std::size_t count = r.segments.size();
    const Segment& first = r.segments.front();
    Bucket& bucket = first.capture ? capture_first_[count] : by_first_[{count, first.text}];
    // The size before the push is the new route's index. An index stays right when routes_ grows
    // and moves its elements, which a pointer would not.
    bucket.push_back(routes_.size());
    routes_.push_back(std::move(r));
    target = &routes_.back();
  }
  for (const auto& m : target->methods) {
    if (m.name == method) route_table_fault(std::string(method) + " registered twice on " + std::string(pattern));
  }
  target->methods.push_back({std::string(method), std::move(handler), body_limit, body_read});
  return *this;
}

Router& Router::limit_registered(std::size_t bytes) {
  for (auto& r : routes_) {
    for (auto& m : r.methods) {
      if (!m.limit) m.limit = bytes;
    }
  }
  return *this;
}

void Router::mount(std::string prefix, Handler handler) { mounts_.push_back({std::move(prefix), std::move(handler)}); }

std::optional<Router::Found> Router::find(std::string_view method, std::string_view path) const {
  const auto parts = split_path(path);
  if (parts.empty()) return std::nullopt;
  const Bucket* buckets[2] = {nullptr, nullptr};
  if (auto it = by_first_.find(std::pair<std::size_t, std::string_view>(parts.size(), parts.front()));
      it != by_first_.end()) {
    buckets[0] = &it->second;
  }
  if (auto it = capture_first_.find(parts.size()); it != capture_first_.end()) buckets[1] = &it->second;
  // Two routes that no segment tells apart have one shape, so one bucket,
  // where the first registered wins, as it would in a scan of every route.
  const Route* best = nullptr;
  for (const Bucket* bucket : buckets) {
    if (!bucket) continue;
    for (const std::size_t index : *bucket) {
      const Route& r = routes_[index];
      bool ok = true;
      for (std::size_t i = 0; i < parts.size() && ok; ++i) {
        // Both buckets hold only routes with parts.size() segments, so segments[i] is in range. A
        // capture refuses an empty segment: "/users/" does not match "/users/{id}".
        ok = r.segments[i].capture ? !parts[i].empty() : r.segments[i].text == parts[i];
      }
      if (!ok) continue;
      if (!best) {
        best = &r;
        continue;
      }
      // The more specific pattern wins: the first segment where they differ
      // decides, a fixed one beating a capture.
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // For "/a/b/c", "/a/b/{y}" beats "/a/{x}/c": they first differ at the second segment,
        // where "b" is fixed, and the third is not looked at.
        if (best->segments[i].capture != r.segments[i].capture) {
          if (!r.segments[i].capture) best = &r;
          break;
        }
      }
    }
  }
  if (!best) return std::nullopt;
  Found f;
  f.route = best;
  const Method* any = nullptr;
  const Method* get = nullptr;
  for (const auto& m : best->methods) {
    if (m.name == method) f.method = &m;
    if (m.name == "*") any = &m;
    if (m.name == "GET") get = &m;
  }
  // An entry for the exact method comes first, then GET for a HEAD request, then "*".
  if (!f.method && method == "HEAD") f.method = get;
  if (!f.method) f.method = any;
  return f;
}

const Router::Mount* Router::find_mount(std::string_view path) const {
  for (const auto& m : mounts_) {
    if (path.starts_with(m.prefix)) return &m;
  }
  return nullptr;
}

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
  auto f = find(method, path);
  // Tested before the limit, so a route that takes no body gives 0 even when limit_registered has
  // given it a number.
  if (f && f->method && f->method->body_read == BodyRead::none) return 0;
  if (f && f->method && f->method->limit) return *f->method->limit;
  return kDefaultBodyLimitBytes;
}

// Not a task of its own: the answer is the handler's task, or a bare
// status, so a request passes through without a step of the router's.
boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  auto found = find(request.method, request.path);
  if (!found) {
    if (const Mount* m = find_mount(request.path)) {
      if (request.method != "GET" && request.method != "HEAD") return status_answer(405);
      return m->handler(std::move(request));
    }
    return status_answer(404);
  }
  if (!found->method) return status_answer(405);
  if (request.body_too_large) return status_answer(413);
  // Captures are decoded only for the request that is dispatched, not when
  // the server asks for the body limit.
  const auto& segments = found->route->segments;
  if (std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.capture; })) {
    const auto parts = split_path(request.path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The path is split while still encoded and each capture decoded afterwards, so an encoded
      // slash cannot add a segment: "a%2Fb" is matched as one segment and captured as "a/b".
      if (segments[i].capture) request.params[segments[i].text] = velk_core::percent::percent_decode(parts[i]);
    }
  }
  if (request.body_source && found->method->body_read == BodyRead::by_router) {
    return with_body(request, found->method->handler);
  }
  return found->method->handler(std::move(request));
}

boost::asio::awaitable<Response> Router::dispatch(Request&& request) const { return owning(*this, std::move(request)); }

}  // namespace velk::web
