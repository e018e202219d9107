/*
 * Starts the local server on a loopback port inside the test process and talks to it over real
 * sockets, then checks which requests pass, what headers the answers carry and what becomes of
 * session files found at start. Client, server and session store share one io_context that moves
 * just while a test runs it, so a request is answered inside fakes::run or a loop the test drives
 * itself. LocalServerTest starts with no data directory and no key provider. Restart hands over
 * both, and its tests put files in the temporary directory first so that the start that follows
 * finds them.
 */
#include "src/app/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "src/http/client.hpp"
#include "src/session/local_session.hpp"
#include "src/support/log.hpp"
#include "src/routes/service_worker.hpp"
#include "src/routes/static_files.hpp"
#include "src/web/coding.hpp"
#include "src/support/blocking.hpp"
#include "tests/fakes/key_provider.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;

// Answers every lookup with nothing, so the configuration is what from_env makes of an empty
// environment and no variable of the machine running the tests gets in.
velk::context::config::Config quiet_config() {
  return velk::context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); });
}

// The order of the members matters: handle is set by start(), which already runs the loop, so io
// must be built before it. Redirects are off so that a test sees the server's own answer and not
// the page it points to.
struct LocalServerTest : ::testing::Test {
  asio::io_context io;
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
  velk::app::local_server::LocalHandle handle = start();

  // Uses ADD_FAILURE because an ASSERT cannot stand in a function that returns a value. A failed
  // start gives an empty handle, so the error is recorded without reading a result that is not
  // there.
  velk::app::local_server::LocalHandle start() {
    auto started = velk::fakes::run(io, velk::app::start_local_persistent(io, quiet_config(), {}, nullptr));
    if (!started) ADD_FAILURE() << started.error();
    return started ? *started : velk::app::local_server::LocalHandle{};
  }
  // The port is known once the server has started, so it is read from the handle each time. The
  // same text serves as the URL's host and as the Host header of the raw requests.
  std::string host() const { return "127.0.0.1:" + std::to_string(handle.addr.port); }

  // One whole exchange, run on the shared loop until the answer is in. A host_header replaces
  // nothing in the URL: the connection still goes to the loopback port, and just the name the
  // server reads differs. A transport error is recorded with its path and gives an empty response,
  // so the caller's own checks still run.
  velk::http::Response call(std::string method, std::string path, std::optional<std::string> host_header = {},
                            std::optional<std::string> body = {}) {
    velk::http::Request r;
    r.method = std::move(method);
    r.url = "http://" + host() + path;
    if (host_header) r.headers.emplace_back("Host", *host_header);
    r.body = std::move(body);
    auto task = client.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    if (!out) {
      ADD_FAILURE() << path << ": " << out.error().message;
      return {};
    }
    return *out;
  }
};

TEST_F(LocalServerTest, ServesTheServiceWorkerOnLoopback) {
  EXPECT_EQ(handle.addr.address, "127.0.0.1");
  EXPECT_NE(handle.addr.port, 0);
  EXPECT_EQ(handle.token.size(), 32u);
  // No token goes with this request: the script is served without one, unlike the API paths tested
  // further down.
  auto res = call("GET", "/sw.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/javascript");
  EXPECT_EQ(res.body, velk::routes::service_worker::script());
  auto head = call("HEAD", "/sw.js");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the size of the script it leaves out, so the length is compared with the
  // script and not with the empty body.
  EXPECT_EQ(head.header("content-length"), std::to_string(velk::routes::service_worker::script().size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(call("POST", "/sw.js").status, 405);
  auto missing = call("GET", "/static/velk-test-missing.css");
  EXPECT_EQ(missing.status, 404);
  // A missing file under /static/ is cached like a found one: 604800 seconds is 7 * 24 * 3600, one
  // week.
  EXPECT_EQ(missing.header("cache-control"), "public, max-age=604800");
}

// The token is sent both as header and as cookie, so a refusal for want of it (403) cannot be
// mistaken for the answer wanted here: the 404 shows that the paths themselves are absent.
TEST_F(LocalServerTest, HostedRoutesDoNotExistEvenWithTheToken) {
  for (const std::string path : {"/api/push/vapid-public-key", "/ical/abc", "/api/pair/poll", "/api/sync/grades"}) {
    velk::http::Request r;
    r.url = "http://" + host() + path;
    r.headers.emplace_back("x-velk-local", handle.token);
    r.headers.emplace_back("cookie", "velk_local=" + handle.token);
    auto task = client.send(std::move(r));
    auto res = velk::fakes::run(io, std::move(task));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(LocalServerTest, OnlyTheLoopbackNameReachesTheServer) {
  const std::string port = std::to_string(handle.addr.port);
  EXPECT_EQ(call("GET", "/sw.js", "localhost:" + port).status, 200);
  // The port is part of the name: the right address without a port, or with port 1, is refused
  // just like a foreign name. The connection itself still reaches the server each time, so the
  // refusal comes from the Host header.
  for (const std::string& bad : std::vector<std::string>{"evil.test:" + port, "evil.test", "127.0.0.1", "127.0.0.1:1", "localhost"}) {
    auto res = call("GET", "/sw.js", bad);
    EXPECT_EQ(res.status, 403) << bad;
    EXPECT_EQ(res.body, "") << bad;
  }
  // Refused whatever the path, unknown ones included.
  EXPECT_EQ(call("GET", "/nowhere", "evil.test:" + port).status, 403);
}

TEST_F(LocalServerTest, TwoLaunchesTwoTokens) {
  // The first server still holds its port on the same loop, so the second has to find another one.
  // The tokens must differ as well, or one launch's token would open the other.
  auto second = velk::fakes::run(io, velk::app::start_local_persistent(io, quiet_config(), {}, nullptr));
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, handle.token);
  EXPECT_NE(second->addr.port, handle.addr.port);
}

// One answer as it went over the wire: its status, its header lines (names
// in lower case, in order) and its body bytes, untouched.
struct WireAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives one entry per header line, so comparing with a one-element list checks the value and
  // also that the header was not sent twice. Names were stored in lower case, and `name` must be
  // too.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// Splits the answer by hand and decodes nothing, so a compressed body can be compared byte for
// byte. Text without the blank line that ends the head gives the status alone, with no headers and
// no body.
WireAnswer parse_wire(const std::string& text) {
  WireAnswer out;
  out.status = velk::testing::status_of(text);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  std::size_t at = text.find("\r\n") + 2;
  // `end` is where the last header line stops, so that line is still read and the loop leaves with
  // at == end + 2. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy", at starts at 17, end is 21, the one
  // header moves at to 23, and the body begins at 25. An answer without headers has at == end + 2
  // from the outset.
  while (at < end + 2) {
    const auto eol = text.find("\r\n", at);
    const std::string line = text.substr(at, eol - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    at = eol + 2;
  }
  out.body = text.substr(end + 4);
  return out;
}

// Client files leave the server byte for byte as compiled in, or as the
// coded copy of that coding, with one length that matches and the headers
// every coded or codable answer carries.
TEST_F(LocalServerTest, ClientFilesGoOutWholeInEveryCoding) {
  using velk::web::coding::Coding;
  // RawClient blocks, so it runs on a thread of its own while this one drives the loop; on this
  // thread it would wait for a server that never gets to run. The request must ask for
  // "Connection: close", since the reading ends when the server closes. A failed connection gives
  // an empty text, which carries no header to match.
  const auto exchange = [&](const std::string& request) {
    auto answer = std::async(std::launch::async, [&] {
      velk::testing::RawClient raw(handle.addr.port);
      if (!raw.connected() || !raw.send(request)) return std::string();
      return raw.read_to_close();
    });
    io.restart();  // the last run stopped the loop
    // Waiting zero milliseconds merely looks whether the client is done. Each turn of the loop is
    // bounded to 10 ms, so the end of the client's thread is noticed even when the server has
    // nothing left to handle.
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return parse_wire(answer.get());
  };
  // The expected bytes come from the embedded table, not from the file on disk, and find gives
  // null for a name it does not hold.
  const auto* css = velk::routes::static_files::find(velk::routes::static_files::embedded(), "style.css");
  ASSERT_NE(css, nullptr);
  const std::vector<std::pair<std::string, std::string_view>> files = {
      {"/static/style.css", css->body}, {"/sw.js", velk::routes::service_worker::script()}};
  // Each name is both what the request accepts and what content-encoding must answer. The empty
  // name stands for a request with no Accept-Encoding line at all, which gets the plain bytes.
  const std::vector<std::pair<std::string, Coding>> codings = {
      {"", Coding::Identity}, {"gzip", Coding::Gzip}, {"deflate", Coding::Deflate},
      {"br", Coding::Br},     {"zstd", Coding::Zstd}};
  for (const auto& [path, bytes] : files) {
    for (const auto& [accept, coding] : codings) {
      const std::string what = path + " [" + accept + "]";
      std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
      if (!accept.empty()) request += "Accept-Encoding: " + accept + "\r\n";
      const auto got = exchange(request + "\r\n");
      ASSERT_EQ(got.status, 200) << what;
      // The coded copy is made anew here and compared with the one sent, so encode has to give the
      // same bytes each time for the same input.
      const std::string want =
          coding == Coding::Identity ? std::string(bytes) : *velk::web::coding::encode(coding, bytes);
      EXPECT_EQ(got.body, want) << what;
      EXPECT_EQ(got.values("content-length"), std::vector<std::string>{std::to_string(want.size())}) << what;
      // A plain answer must carry no content-encoding line, which is why an empty list is expected
      // and not the word "identity".
      EXPECT_EQ(got.values("content-encoding"),
                coding == Coding::Identity ? std::vector<std::string>{} : std::vector<std::string>{accept})
          << what;
      // Wanted on the plain answer too: a shared cache that did not know the answer depends on
      // Accept-Encoding could hand a compressed copy to a client that cannot read it.
      EXPECT_EQ(got.values("vary"), std::vector<std::string>{"accept-encoding"}) << what;
      EXPECT_EQ(got.values("content-security-policy").size(), 1u) << what;
      EXPECT_EQ(got.values("server-timing").size(), 1u) << what;
      EXPECT_EQ(got.values("x-content-type-options"), std::vector<std::string>{"nosniff"}) << what;
    }
    // A HEAD answer tells the length of the body a GET would carry, and no more.
    const auto head = exchange("HEAD " + path + " HTTP/1.1\r\nHost: " + host() +
                               "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200) << path;
    // The length compared is that of the plain bytes, although the request accepts gzip.
    EXPECT_EQ(head.values("content-length"), std::vector<std::string>{std::to_string(bytes.size())}) << path;
    EXPECT_EQ(head.body, "") << path;
  }
}

TEST(ServiceWorker, ClientFilesCarryTheSameScript) {
  // Opened in binary, so line ends are compared as they are. A script edited on disk but not in
  // the program, or the other way round, fails here.
  std::ifstream in(std::string(VELK_FIXTURES) + "/../../static/sw.js", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(file, velk::routes::service_worker::script());
  const auto script = velk::routes::service_worker::script();
  // The quotes are part of the search: the constant must stand in the script as a whole string, so
  // renaming the cache in one place alone is caught.
  EXPECT_NE(script.find(std::string("'") + std::string(velk::routes::service_worker::kCacheName) + "'"), std::string::npos);
  // Pins the order of these three entries and their layout, down to the line break and the two
  // spaces.
  EXPECT_NE(script.find("'/static/style.css',\n  '/static/manifest.json',\n  '/static/chart.min.js',"),
            std::string::npos);
}

}  // namespace

namespace {

TEST_F(LocalServerTest, TheWholeStackWrapsTheRouter) {
  // API calls need the per-launch token; the refusal carries no other header.
  auto refused = call("GET", "/api/whoami");
  EXPECT_EQ(refused.status, 403);
  // The refusal lacks a header that served pages do have, which shows it does not pass through the
  // layer that adds them.
  EXPECT_FALSE(refused.header("content-security-policy"));
  velk::http::Request r;
  // With the token the same kind of path gets as far as the router, which knows no such route. The
  // 404 still comes back marked private and not to be stored.
  r.url = "http://" + host() + "/api/nowhere";
  r.headers.emplace_back("x-velk-local", handle.token);
  auto task = client.send(std::move(r));
  auto passed = velk::fakes::run(io, std::move(task));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 404);
  EXPECT_EQ(passed->header("cache-control"), "private, no-store");
  // Pages and files get the security headers and the server timing.
  auto sw = call("GET", "/sw.js");
  EXPECT_TRUE(sw.header("content-security-policy"));
  EXPECT_EQ(sw.header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(sw.header("server-timing"));
}

}  // namespace

namespace {

TEST_F(LocalServerTest, SignInRoutesAreRegistered) {
  // Unusable requests are refused by the handlers themselves, not by the router.
  EXPECT_NE(call("POST", "/auth/login-stream", {}, "").status, 404);
  // Whole-number division keeps the hundreds: 400 and 403 both give 4, a 303 gives 3. With the
  // next line this accepts any 4xx except 404, the status that would mean the route is missing.
  EXPECT_EQ(call("GET", "/auth/handoff?token=nope").status / 100, 4);
  EXPECT_NE(call("GET", "/auth/handoff?token=nope").status, 404);
  EXPECT_NE(call("GET", "/auth/logout").status, 404);
  EXPECT_NE(call("GET", "/pair").status, 404);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The session is dated a little in the past, as one left by an earlier launch would be. Its cookie
// map and the header text "c=1" are written separately and have to agree.
velk::session::UserSession signed_in(std::string user) {
  velk::session::UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  s.user_id = std::move(user);
  s.group_id = "7";
  s.created_at = velk::session::unix_now() - 60;
  return s;
}

// Compares whole lines, level included, so a change of wording gives 0. A test that expects 0
// therefore leans on the one that expects 1 to show that the text is still right.
long restored_lines(const velk::support::log::Capture& capture) {
  const auto lines = capture.lines();
  return std::count(lines.begin(), lines.end(), "INFO session restaurée");
}

struct Restart : ::testing::Test {
  // The sealed copy is written on the blocking-work pool: its tasks let go
  // of the loop before the loop goes.
  ~Restart() override { velk::support::blocking::drain(); }
  // Declared first and so destroyed last, after the client that refers to it.
  asio::io_context io;
  velk::testing::TempDir temp;
  const fs::path dir = temp.path();
  std::shared_ptr<velk::fakes::FakeKeyProvider> key = std::make_shared<velk::fakes::FakeKeyProvider>();

  // A session sealed by an earlier launch.
  void left_by_last_launch(const std::string& id) {
    // The id is given nowhere but in the file name: "sid" becomes session-sid.sealed. The ASSERT
    // leaves this helper alone, and the calling test goes on after a failure.
    ASSERT_TRUE(velk::session::local_session::seal_session(dir / ("session-" + id + ".sealed"), signed_in("42"), *key));
  }
  // The state once its restore has ended.
  velk::context::AppState start_state(const fs::path& data_dir) {
    // Building the state does not wait for the restore, so a second run does. After it, the log
    // lines and the files in the directory can be checked at once.
    auto state = velk::fakes::run(io, velk::context::AppState::new_local_persistent(quiet_config(), io, data_dir, key));
    velk::fakes::run(io, state.sessions.restored());
    return state;
  }
  // GET /api/whoami with the session cookie `id`, sent now; its answer is
  // awaited by the caller.
  boost::asio::awaitable<velk_core::Result<velk::http::Response, velk::http::Error>> whoami(const velk::app::local_server::LocalHandle& h,
                                                                            const std::string& id) {
    // Not a coroutine itself: the request is filled in before the function returns, so `h` and
    // `id`, taken by reference, need not live until the answer comes.
    velk::http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(h.addr.port) + "/api/whoami";
    r.headers.emplace_back("x-velk-local", h.token);
    r.headers.emplace_back("cookie", "velk_session=" + id);
    return client.send(std::move(r));
  }
  // The server once its restore has ended: a request that reads a session
  // waits for it.
  velk::app::local_server::LocalHandle start_server() {
    auto started = velk::fakes::run(io, velk::app::start_local_persistent(io, quiet_config(), dir, key));
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    // Asks for a session that does not exist. The status is not looked at, since the request is
    // there for its waiting and any answer means the restore is over.
    const auto answered = velk::fakes::run(io, whoami(*started, "none"));
    EXPECT_TRUE(answered.ok());
    return *started;
  }
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
};

TEST_F(Restart, TheLastSessionIsBackBeforeTheFirstRequest) {
  left_by_last_launch("sid");
  // In place before the start, as the line to count is written during the restore.
  velk::support::log::Capture capture;
  velk::context::AppState state = start_state(dir);
  EXPECT_EQ(restored_lines(capture), 1);
  auto back = velk::fakes::run(io, state.sessions.get("sid"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, "42");
  // Sealed again under the same key for the next launch.
  auto reopened = velk::session::local_session::unseal_session(dir / "session-sid.sealed", *key);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->user_id, "42");
}

TEST_F(Restart, NothingToRestoreStartsQuietly) {
  for (const fs::path& data_dir : {dir / "missing", dir}) {
    // Makes `dir` but not dir/missing, so the first round starts on a path that is not there and
    // the second on a directory that is.
    fs::create_directories(dir);
    velk::support::log::Capture capture;
    velk::context::AppState state = start_state(data_dir);
    EXPECT_EQ(restored_lines(capture), 0) << data_dir;
    // Even with nothing to restore the store must keep its sealed copy, or later sign-ins would
    // not outlive the program.
    EXPECT_TRUE(state.sessions.persistence() != nullptr);
  }
}

// Its key may come back (a keyring away at this start): the file stays until
// a new sign-in replaces it.
TEST_F(Restart, ASessionSealedUnderAnotherKeyIsKeptAndNewOnesAreSealed) {
  left_by_last_launch("old");
  // The file is sealed already, so from here on the provider hands out a key that does not open
  // it.
  key->set_fill(99);
  velk::context::AppState state = start_state(dir);
  EXPECT_FALSE(velk::fakes::run(io, state.sessions.get("old")));
  EXPECT_TRUE(fs::exists(dir / "session-old.sealed"));
  velk::fakes::run(io, state.sessions.set("new", signed_in("43")));
  EXPECT_TRUE(velk::session::local_session::unseal_session(dir / "session-new.sealed", *key));
  EXPECT_FALSE(fs::exists(dir / "session-old.sealed"));
}

// The keyring may take its time (its libraries loaded at its first use, a
// prompt to unlock it): the server answers meanwhile, and a request for the
// session sent before the restore ends waits for it and finds the session.
TEST_F(Restart, TheServerAnswersBeforeTheKeyAndASessionRequestWaitsForTheRestore) {
  left_by_last_launch("sid");
  // Must come before the start, so that the key lookup finds the provider held and does not
  // finish.
  key->hold();
  auto started = velk::fakes::run(io, velk::app::start_local_persistent(io, quiet_config(), dir, key));
  ASSERT_TRUE(started) << started.error();
  // Without this wait the file could be served before the lookup had even begun, and the test
  // would prove nothing about answering during it.
  key->wait_for_lookup();
  velk::http::Request file;
  file.url = "http://127.0.0.1:" + std::to_string(started->addr.port) + "/sw.js";
  auto first = velk::fakes::run(io, client.send(std::move(file)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);

  // Empty until an answer of some kind arrives, which keeps "still waiting" apart from "answered
  // with an error".
  std::optional<velk_core::Result<velk::http::Response, velk::http::Error>> asked;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { asked.emplace(co_await whoami(*started, "sid")); },
                 asio::detached);
  io.restart();
  // Gives the request 200 ms to reach the server. An answer within that time would mean it did not
  // wait for the restore.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(asked.has_value()) << "answered before the restore ended";
  key->let_go();
  io.restart();
  // Handles one event at a time and stops as soon as the answer is in. run_one gives 0 when the
  // loop has no work left, and then the check below fails.
  while (!asked && io.run_one() > 0) {
  }
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ((**asked).status, 200);
  EXPECT_NE((**asked).body.find("\"user_id\":\"42\""), std::string::npos) << (**asked).body;
}

TEST_F(Restart, TheServedStoreKeepsTheSealedCopy) {
  left_by_last_launch("sid");
  auto started = velk::fakes::run(io, velk::app::start_local_persistent(io, quiet_config(), dir, key));
  ASSERT_TRUE(started) << started.error();
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
  velk::http::Request r;
  // The session cookie alone is sent, without the launch token. Redirects are off, so the 303
  // itself is what comes back.
  r.url = "http://127.0.0.1:" + std::to_string(started->addr.port) + "/auth/logout";
  r.headers.emplace_back("cookie", "velk_session=sid");
  auto task = client.send(std::move(r));
  auto res = velk::fakes::run(io, std::move(task));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // Signing out of the restored session removes its file.
  EXPECT_FALSE(fs::exists(dir / "session-sid.sealed"));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// What may sit where the sealed session should be. Each must leave the
// program able to start; only a regular file that is no session is deleted.
enum class Squatter { Directory, Fifo, HugeFile };

// Puts one of the obstacles at `path`. The directory is given a child, so removing it as if it
// were a file fails. Opening the pipe for reading would normally block until someone writes to it,
// which would hang a start that tried.
void place(Squatter what, const fs::path& path) {
  switch (what) {
    case Squatter::Directory: fs::create_directories(path / "inside"); break;
    case Squatter::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Squatter::HugeFile: {
      // 300 MB, sparse: no disk is spent, yet reading it whole would be.
      std::ofstream(path).put('x');
      // The stream above is a temporary, closed at the end of its statement, so the file is
      // complete when it is stretched to 314572800 bytes.
      fs::resize_file(path, 300ull * 1024 * 1024);
      break;
    }
  }
}

TEST_F(Restart, WhatIsNotASealedSessionNeverStopsTheStart) {
  for (Squatter what : {Squatter::Directory, Squatter::Fifo, Squatter::HugeFile}) {
    // Clears what the round before left, both its obstacle and the session-next file, so the log
    // lines and files belong to this kind alone.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path squatted = dir / "session-bad.sealed";
    place(what, squatted);
    velk::support::log::Capture capture;
    auto started = start_server();
    // A failed start comes back from start_server as an empty handle, and the port tells it from a
    // running server.
    ASSERT_NE(started.addr.port, 0) << static_cast<int>(what);
    // One line that says what was done with it.
    const auto lines = capture.lines();
    // The second text stops before the reason, which may differ between a directory and a pipe, so
    // the lines are matched by their beginning.
    const std::string said = what == Squatter::HugeFile ? "WARN fichier de session supprimé: trop grand"
                                                        : "WARN fichier de session laissé en place: ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(said); }))
        << static_cast<int>(what);
    if (what == Squatter::HugeFile) {
      EXPECT_FALSE(fs::exists(squatted));  // a damaged file, deleted as before
    } else {
      EXPECT_TRUE(fs::exists(squatted)) << static_cast<int>(what);  // not ours to delete
    }
    // A later sign-in seals its session beside it, and leaves it alone too.
    velk::context::AppState state = start_state(dir);
    velk::fakes::run(io, state.sessions.set("next", signed_in("44")));
    EXPECT_TRUE(velk::session::local_session::unseal_session(dir / "session-next.sealed", *key)) << static_cast<int>(what);
    // Storing a session removes an older sealed file, as the test with the other key shows, but
    // the directory and the pipe must outlast that as well.
    EXPECT_EQ(fs::exists(squatted), what != Squatter::HugeFile) << static_cast<int>(what);
  }
}

TEST_F(Restart, TemporariesOfAnInterruptedWriteAreRemovedAtStart) {
  fs::create_directories(dir);
  // Two names are taken for leftovers: session-<id>.tmp, and the same with sixteen hexadecimal
  // digits before the ending. "notes.tmp" lacks the prefix and "session-a_b.tmp" has an underscore
  // in the id, so both stay.
  std::ofstream(dir / "session-sid.tmp") << "half";
  std::ofstream(dir / "session-sid.0123456789abcdef.tmp") << "half";
  std::ofstream(dir / "notes.tmp") << "not ours";
  std::ofstream(dir / "session-a_b.tmp") << "not ours";
  // Not a file: reported, never opened, left where it is.
  ASSERT_EQ(::mkfifo((dir / "session-fifo.fedcba9876543210.tmp").c_str(), 0600), 0);
  velk::support::log::Capture capture;
  velk::context::AppState state = start_state(dir);
  EXPECT_FALSE(fs::exists(dir / "session-sid.tmp"));
  EXPECT_FALSE(fs::exists(dir / "session-sid.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(dir / "notes.tmp"));
  EXPECT_TRUE(fs::exists(dir / "session-a_b.tmp"));
  // symlink_status looks at the entry itself without opening it, and the type shows that the pipe
  // was not replaced by a file of the same name.
  EXPECT_EQ(fs::symlink_status(dir / "session-fifo.fedcba9876543210.tmp").type(), fs::file_type::fifo);
  const auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN fichier temporaire de session laissé en place: pas un fichier ordinaire"),
            1);
}

}  // namespace
