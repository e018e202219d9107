// Routes by path pattern and method. Patterns are "/"-separated segments; a
// segment "{name}" captures one segment. A fixed segment wins over a capture.
// GET routes also answer HEAD; a known path with another method gets 405, an
// unknown path an empty 404. Every route has a request-body limit.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/web/message.hpp"

namespace velk::web {

// The limit of routes given none of their own (and of unknown paths).
inline constexpr std::size_t kDefaultBodyLimitBytes = 2 * 1024 * 1024;

// Who reads a request's body: the router before the handler runs, or the
// handler itself, with `read_body`, once the checks that need only the head
// (the session) have passed; or nobody: the route takes no body, and the
// server refuses a request that declares one from its head (its limit is 0).
enum class BodyRead { by_router, by_handler, none };

// Reads the request's body into `request.body` if it is still unread;
// gives the refusal to answer instead when it cannot.
boost::asio::awaitable<std::optional<Response>> read_body(Request& request);

class Router {
 public:
  // Registers `method` ("GET", "POST", ... or "*" for any) at `pattern`.
  // A malformed pattern or a method registered twice on one pattern stops
  // the program: the route table is a constant of the program.
  Router& route(std::string_view pattern, std::string_view method, Handler handler,
                std::optional<std::size_t> body_limit = std::nullopt, BodyRead body_read = BodyRead::by_router);
  // Gives every route registered so far that has no limit of its own this one.
  Router& limit_registered(std::size_t bytes);
  // Serves every path under `prefix` (which ends with "/") with `handler`,
  // GET and HEAD only; tried after the routes.
  void mount(std::string prefix, Handler handler);

  // The limit that applies to a request, known from its start line; 0 for
  // a route that takes no body.
  std::size_t body_limit(std::string_view method, std::string_view path) const;
  // The whole dispatch, the request staying with the caller, which keeps it
  // until the answer is awaited; a handler is given it moved.
  boost::asio::awaitable<Response> dispatch(Request& request) const;
  // The same for a request the dispatch takes over.
  boost::asio::awaitable<Response> dispatch(Request&& request) const;

 private:
  struct Segment {
    std::string text;
    bool capture = false;
  };
  struct Method {
    std::string name;
    Handler handler;
    std::optional<std::size_t> limit;
    BodyRead body_read = BodyRead::by_router;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Method> methods;
  };
  struct Mount {
    std::string prefix;
    Handler handler;
  };
  struct Found {
    const Route* route = nullptr;
    const Method* method = nullptr;  // null: path known, method not
  };

  // Orders the keys of `by_first_`: number of segments, then first segment.
  struct ByShape {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using Bucket = std::vector<std::size_t>;  // indices into `routes_`, in registration order

  std::optional<Found> find(std::string_view method, std::string_view path) const;
  const Mount* find_mount(std::string_view path) const;

  std::vector<Route> routes_;
  // A path is compared only with the routes of its number of segments whose
  // first segment is its own or a capture: the others cannot match it, and
  // a path no route can match (a static file) reaches the mounts at once.
  std::map<std::pair<std::size_t, std::string>, Bucket, ByShape> by_first_;
  std::map<std::size_t, Bucket> capture_first_;  // by number of segments
  std::vector<Mount> mounts_;
};

}  // namespace velk::web
