/*
 * Checks how services registered by type reach a handler: bind finds each parameter's service,
 * passes it by reference with the request, and keeps it alive as long as the handler. A last test
 * checks that copies of the application state share their parts.
 */
#include "src/app/services.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "src/context/app_state.hpp"
#include "src/context/config.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using velk::web::Request;
using velk::web::Response;

// A service that counts its copies, so that a test sees what a request costs.
struct Counted {
  // Copies share one counter, so a copy made anywhere shows up in the test. Declaring the copy
  // constructor also removes the implicit move, so a move is counted too.
  std::shared_ptr<int> copies = std::make_shared<int>(0);
  std::string name;
  Counted(std::string n) : name(std::move(n)) {}
  Counted(const Counted& other) : copies(other.copies), name(other.name) { ++*copies; }
  Counted& operator=(const Counted&) = delete;
};

struct Other {
  int value = 0;
};

// The request sits between two services, so bind must place arguments by type, not by a fixed
// position.
asio::awaitable<Response> by_reference(const Counted& counted, Request request, const Other& other) {
  co_return velk::web::text(200, counted.name + " " + std::to_string(other.value) + " " + request.path);
}

TEST(Binder, HandsEachRequestItsServicesWithoutCopies) {
  velk::app::Services services;
  Counted counted("svc");
  auto copies = counted.copies;
  // This makes one copy, which is why the counter is reset before the handler is bound.
  services.add(std::make_shared<const Counted>(counted));
  services.add(Other{7});
  *copies = 0;
  const velk::web::Handler handler = velk::app::bind<&by_reference>(services, velk::routes::gates::Gate::none);
  asio::io_context io;
  for (const char* path : {"/a", "/b", "/c"}) {
    Request request;
    request.path = path;
    const Response answer = velk::fakes::run(io, handler(std::move(request)));
    EXPECT_EQ(answer.body, std::string("svc 7 ") + path);
  }
  EXPECT_EQ(*copies, 0);
}

// The inner scope destroys the table before the first call, so the handler must hold its own share
// of each service.
TEST(Binder, ServicesOutliveTheTableThatBoundThem) {
  velk::web::Handler handler;
  {
    velk::app::Services services;
    services.add(Counted("kept"));
    services.add(Other{1});
    handler = velk::app::bind<&by_reference>(services, velk::routes::gates::Gate::none);
  }
  asio::io_context io;
  const Response answer = velk::fakes::run(io, handler(Request{}));
  EXPECT_EQ(answer.body, "kept 1 ");
}

TEST(AppState, CopiesShareTheConfigurationTheTokenAndTheSeams) {
  asio::io_context io;
  const auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const auto state = velk::context::AppState::new_local(velk::context::config::Config::from_env(none), io, none);
  const velk::context::AppState copy = state;  // NOLINT: the copy is the point
  EXPECT_EQ(copy.config.get(), state.config.get());
  EXPECT_EQ(copy.local_token.get(), state.local_token.get());
  EXPECT_EQ(copy.transport.get(), state.transport.get());
  // Exactly two owners, the state and its copy: no third holder keeps the configuration alive.
  EXPECT_EQ(state.config.use_count(), 2);
}

}  // namespace
