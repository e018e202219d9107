// The services the route handlers take, built once at start from the
// application state, and the binder that hands a handler its own.
//
// A handler is a free function whose parameters are the services it needs
// (each by const reference, or by value for a cheap handle) and the request.
// `bind<&handler>` looks each service up once, when the route table is
// built; a request then costs one shared handle per service, never a copy
// of the configuration or of a secret.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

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

template <class P>
inline constexpr bool is_request = std::is_same_v<std::remove_cvref_t<P>, web::Request>;

// What a handler's parameter is filled from: the request itself, or the
// shared service of its type.
template <class P>
using Slot = std::conditional_t<is_request<P>, std::monostate, std::shared_ptr<const std::remove_cvref_t<P>>>;

template <class P>
Slot<P> slot_of(const Services& services) {
  if constexpr (is_request<P>) {
    return {};
  } else {
    return services.get<std::remove_cvref_t<P>>();
  }
}

template <class P>
decltype(auto) argument(const Slot<P>& slot, web::Request& request) {
  if constexpr (is_request<P>) {
    return std::move(request);
  } else {
    return static_cast<const std::remove_cvref_t<P>&>(*slot);
  }
}

// The request's own frame: it holds the services' handles for as long as
// the handler runs, so that the handler may keep references to them.
template <auto Handler, class... P>
boost::asio::awaitable<web::Response> run(std::tuple<Slot<P>...> slots, web::Request request) {
  auto answering = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Handler(argument<P>(std::get<I>(slots), request)...);
  }(std::index_sequence_for<P...>{});
  co_return co_await std::move(answering);
}

template <class F>
struct Signature;

template <class... P>
struct Signature<boost::asio::awaitable<web::Response> (*)(P...)> {
  static_assert((is_request<P> + ... + 0) == 1, "a handler takes the request exactly once");

  template <auto Handler>
  static web::Handler make(const Services& services) {
    std::tuple<Slot<P>...> slots{slot_of<P>(services)...};
    return [slots = std::move(slots)](web::Request request) { return run<Handler, P...>(slots, std::move(request)); };
  }
};

}  // namespace binding

// `Handler` with its services taken from `services`.
template <auto Handler>
web::Handler bind(const Services& services) {
  return binding::Signature<decltype(Handler)>::template make<Handler>(services);
}

// `Handler` with the given services only (tests bind handlers this way).
template <auto Handler, class... D>
web::Handler bind_to(D... services) {
  Services given;
  (given.add(std::move(services)), ...);
  return bind<Handler>(given);
}

}  // namespace velk::app
