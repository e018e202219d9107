// Layers that only look at a request on its way in and edit its answer on
// its way out, with no wait of their own (compression, server timing, the
// security headers). Any number of them run in one coroutine frame around
// the rest of the stack, instead of a frame each.
//
// A layer of this kind is a value with
//   Pending before(web::Request& request) const;
//   void after(Pending pending, web::Response& response) const;
// `before` runs in the order the layers are given (outermost first), `after`
// in the reverse order, as nested layers would.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/web/message.hpp"

namespace velk::middleware {

namespace around_detail {

template <class Layers, std::size_t... I>
auto before_all(const Layers& layers, web::Request& request, std::index_sequence<I...>) {
  // A braced list runs its elements in order.
  return std::tuple<decltype(std::get<I>(layers).before(request))...>{std::get<I>(layers).before(request)...};
}

template <class Layers, class Pending, std::size_t... I>
void after_all(const Layers& layers, Pending& pending, web::Response& response, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  (std::get<n - 1 - I>(layers).after(std::move(std::get<n - 1 - I>(pending)), response), ...);
}

template <class... Layers>
boost::asio::awaitable<web::Response> run(std::shared_ptr<const std::tuple<Layers...>> layers, web::Request& request,
                                          web::Next next) {
  constexpr auto order = std::index_sequence_for<Layers...>{};
  auto pending = before_all(*layers, request, order);
  auto task = next(request);
  web::Response response = co_await std::move(task);
  after_all(*layers, pending, response, order);
  co_return response;
}

}  // namespace around_detail

// The layers, outermost first, as one middleware.
template <class... Layers>
web::Middleware around(Layers... layers) {
  auto shared = std::make_shared<const std::tuple<Layers...>>(std::move(layers)...);
  return [shared](web::Request& request, web::Next&& next) {
    return around_detail::run(shared, request, std::move(next));
  };
}

}  // namespace velk::middleware
