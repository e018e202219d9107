// The services the route handlers take, built once at start from the
// application state, and the binder that hands a handler its own.
//
// A handler is a free function whose parameters are the services it needs
// (each by const reference), what its row's gate admitted (the signed-in
// session, the decoded query) and the request. `bind<&handler>` looks each
// service up once, when the route table is built; a request then costs one
// shared handle per service, never a copy of the configuration or of a
// secret.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "src/routes/gates.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::app {

class Services {
 public:
  template <class T>
  void add(std::shared_ptr<const T> service) {
    by_type_[std::type_index(typeid(T))] = std::move(service);
  }
  template <class T>
  void add(T service) {
    add<T>(std::make_shared<const T>(std::move(service)));
  }

  // The one service of type `T`. A handler that needs a service nobody
  // built is a fault of the program's own wiring: it stops at start.
  template <class T>
  std::shared_ptr<const T> get() const {
    const auto found = by_type_.find(std::type_index(typeid(T)));
    if (found == by_type_.end()) {
      std::fprintf(stderr, "route handler needs a service that was never built: %s\n", typeid(T).name());
      std::abort();
    }
    return std::static_pointer_cast<const T>(found->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<const void>> by_type_;
};

// Every service of the route table, built from `state` (its clients, cache,
// sessions and configuration, shared).
Services build_services(const context::AppState& state);

namespace binding {

using routes::gates::Gate;

template <class P>
using Bare = std::remove_cvref_t<P>;

template <class P>
inline constexpr bool is_request = std::is_same_v<Bare<P>, web::Request>;
// What the row's gate admitted: the signed-in request, its session record,
// the visitor's session if any, the decoded query.
template <class P>
inline constexpr bool is_signed_in = std::is_same_v<Bare<P>, routes::gates::SignedIn>;
template <class P>
inline constexpr bool is_session = std::is_same_v<Bare<P>, session::UserSession>;
template <class P>
inline constexpr bool is_visitor = std::is_same_v<Bare<P>, std::optional<routes::gates::SignedIn>>;

template <class P>
struct QueryOf {
  using type = void;
};
template <class Q>
struct QueryOf<routes::gates::Query<Q>> {
  using type = Q;
};
template <class P>
inline constexpr bool is_query = !std::is_void_v<typename QueryOf<Bare<P>>::type>;

template <class P>
inline constexpr bool from_gate = is_signed_in<P> || is_session<P> || is_visitor<P> || is_query<P>;

// The query type a handler takes, `NoQuery` when it takes none.
template <class... P>
struct QueryTaken {
  using type = routes::gates::NoQuery;
};
template <class P, class... R>
struct QueryTaken<P, R...> {
  using type = std::conditional_t<is_query<P>, typename QueryOf<Bare<P>>::type, typename QueryTaken<R...>::type>;
};

// What a handler's parameter is filled from: the request itself, what the
// gate admitted, or the shared service of its type.
template <class P>
using Slot = std::conditional_t<is_request<P> || from_gate<P>, std::monostate, std::shared_ptr<const Bare<P>>>;

template <class P>
Slot<P> slot_of(const Services& services) {
  if constexpr (is_request<P> || from_gate<P>) {
    return {};
  } else {
    return services.get<Bare<P>>();
  }
}

template <class P, class Q>
decltype(auto) argument(const Slot<P>& slot, web::Request& request, routes::gates::Admitted<Q>& admitted) {
  if constexpr (is_request<P>) {
    return std::move(request);
  } else if constexpr (is_signed_in<P>) {
    return std::move(*admitted.who);
  } else if constexpr (is_session<P>) {
    return std::move(admitted.who->session);
  } else if constexpr (is_visitor<P>) {
    return std::move(admitted.who);
  } else if constexpr (is_query<P>) {
    return routes::gates::Query<Q>{std::move(*admitted.query)};
  } else {
    return static_cast<const Bare<P>&>(*slot);
  }
}

// The request's own frame: the gate runs first, and the frame holds the
// services' handles and what the gate admitted for as long as the handler
// runs, so that the handler may keep references to them.
template <auto Handler, class... P>
boost::asio::awaitable<web::Response> run(Gate gate, std::shared_ptr<const session::SessionStore> store,
                                          std::tuple<Slot<P>...> slots, web::Request request) {
  using Q = typename QueryTaken<P...>::type;
  routes::gates::Admitted<Q> admitted;
  auto admitting = routes::gates::admit<Q>(gate, request, store.get(), admitted);
  std::optional<web::Response> refused = co_await std::move(admitting);
  if (refused) co_return std::move(*refused);
  auto answering = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Handler(argument<P, Q>(std::get<I>(slots), request, admitted)...);
  }(std::index_sequence_for<P...>{});
  co_return co_await std::move(answering);
}

// A handler whose parameters its row's gate cannot give is a fault of the
// route table: it stops at start.
[[noreturn]] inline void refuse_binding(const char* why) {
  std::fprintf(stderr, "route handler bound under the wrong gate: %s\n", why);
  std::abort();
}

template <class F>
struct Signature;

template <class... P>
struct Signature<boost::asio::awaitable<web::Response> (*)(P...)> {
  static_assert((is_request<P> + ... + 0) == 1, "a handler takes the request exactly once");
  static_assert((is_signed_in<P> + ... + 0) + (is_session<P> + ... + 0) + (is_visitor<P> + ... + 0) <= 1,
                "a handler takes the gate's session once");
  static_assert((is_query<P> + ... + 0) <= 1, "a handler takes one query");

  static constexpr bool takes_session = ((is_signed_in<P> || is_session<P>) || ...);
  static constexpr bool takes_visitor = (is_visitor<P> || ...);
  static constexpr bool takes_query = (is_query<P> || ...);

  template <auto Handler>
  static web::Handler make(const Services& services, Gate gate) {
    if (takes_session && !routes::gates::requires_session(gate)) refuse_binding("it takes a session its gate does not require");
    if (takes_visitor && gate != Gate::visitor) refuse_binding("it takes a visitor's session under another gate");
    if (gate == Gate::query_then_session && !takes_query) refuse_binding("its gate decodes a query it does not take");
    std::shared_ptr<const session::SessionStore> store;
    if (routes::gates::reads_session(gate)) store = services.get<session::SessionStore>();
    std::tuple<Slot<P>...> slots{slot_of<P>(services)...};
    if constexpr (!takes_query && !takes_session && !takes_visitor) {
      // A row that checks nothing calls the handler straight away: no frame
      // of its own, and the request moved once, into the handler. The
      // services' handles stay with the row, which outlives its answers.
      if (gate == Gate::none) {
        return [slots = std::move(slots)](web::Request&& request) {
          routes::gates::Admitted<routes::gates::NoQuery> nothing;
          return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Handler(argument<P, routes::gates::NoQuery>(std::get<I>(slots), request, nothing)...);
          }(std::index_sequence_for<P...>{});
        };
      }
    }
    return [gate, store = std::move(store), slots = std::move(slots)](web::Request&& request) {
      return run<Handler, P...>(gate, store, slots, std::move(request));
    };
  }
};

}  // namespace binding

// `Handler` under `gate`, with its services taken from `services`.
template <auto Handler>
web::Handler bind(const Services& services, binding::Gate gate) {
  return binding::Signature<decltype(Handler)>::template make<Handler>(services, gate);
}

// `Handler` under `gate` with the given services only (tests bind handlers
// this way).
template <auto Handler, class... D>
web::Handler bind_to(binding::Gate gate, D... services) {
  Services given;
  (given.add(std::move(services)), ...);
  return bind<Handler>(given, gate);
}

}  // namespace velk::app
