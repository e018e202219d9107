// The attendance-sheet service against its outside world: the desktop state
// on a clock the test moves, the fake Moodle on moodle.test (web services and
// course files), the fake intranet catalogue on vazu.test, and the program's
// own executable as the extraction child.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/emargement/records.hpp"
#include "core/profile.hpp"
#include "src/context/app_state.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/emargement/lookup.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/moodle.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"
#include "tests/support/sheet_pdf.hpp"

namespace velk::testing {

inline constexpr const char* kSheetPath = "/webservice/pluginfile.php/31/mod_folder/content/0/sheet.pdf";
inline constexpr const char* kElsewhere = "elsewhere.test";

struct SheetService {
  boost::asio::io_context io;
  std::shared_ptr<cache::mem::ManualClock> clock = std::make_shared<cache::mem::ManualClock>();
  fakes::FakeServer fake;
  fakes::FakeSchool school{fake, std::string(VELK_FIXTURES) + "/sso"};
  fakes::FakeMoodle moodle{fake, school};
  fakes::FakeRecords vazu{fake};
  std::optional<context::AppState> state;
  support::log::Capture capture;

  SheetService() {
    auto none = [](std::string_view) { return std::optional<std::string>(); };
    auto config = context::config::Config::from_env(none);
    config.addresses.moodle_base = moodle.base();
    config.addresses.pass_base = vazu.pass_base();
    state.emplace(context::AppState::new_local(config, io, none));
    state->cache = cache::Cache::in_memory(clock);
    state->sessions = session::SessionStore(state->cache, session::Lifetime{});
    state->use_transport(fake.client_options());
    velk::emargement::set_extraction_command({VELK_EXE, "--extract-sheet"});
  }

  ~SheetService() {
    velk::emargement::set_extraction_command({});
    // The sheet reader writes nothing on standard error: a report there (a
    // sanitizer's, a library's last words) fails the test that ran it.
    EXPECT_FALSE(fakes::has_line(capture, "WARN emargement: sheet reader wrote on standard error"));
  }

  // Léa Marie DUPONT with a Moodle token, signed in under `sid`.
  static session::UserSession student(std::string user_id = "u1", std::string display = "Léa Marie DUPONT") {
    session::UserSession s;
    s.user_id = std::move(user_id);
    s.group_id = "g1";
    s.display_name = std::move(display);
    s.moodle_token = fakes::FakeMoodle::kToken;
    s.auth = fakes::student_cookies();
    s.created_at = 1;
    return s;
  }
  void sign_in(const session::UserSession& s, const std::string& sid) { run(state->sessions.set(sid, s)); }
  // The sheet search over the state as it is now.
  velk::emargement::LookupServices search() const { return velk::emargement::LookupServices::of(*state); }

  // One course section of files: (folder, filename, fileurl).
  static std::string contents(std::vector<std::array<std::string, 3>> files) {
    std::string modules;
    for (const auto& [folder, name, url] : files) {
      if (!modules.empty()) modules += ",";
      modules += R"({"name":")" + folder + R"(","contents":[{"filename":")" + name + R"(","fileurl":")" + url +
                 R"("}]})";
    }
    return R"([{"modules":[)" + modules + "]}]";
  }
  std::string moodle_file(const std::string& path = kSheetPath) const { return moodle.base() + path; }
  // The student's sheet in the folder of the centre campus.
  void publish(std::string filename = "DUPONT_Léa Marie_feuille_emargement.pdf") {
    moodle.contents_body = contents({{"Feuilles site Centre", std::move(filename), moodle_file()}});
  }
  void serve_file(fakes::Script script, const std::string& path = kSheetPath) {
    fake.answer(fakes::FakeMoodle::kHost, "GET", path, std::move(script));
  }
  void serve_sheet(const std::string& pdf = velk_test::make_pdf({velk_test::official_sheet_page()})) {
    serve_file(fakes::Script{200, {{"Content-Type", "application/pdf"}}, pdf});
  }

  std::size_t calls(const std::string& wsfunction) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests_to(fakes::FakeMoodle::kHost, "/webservice/rest/server.php"))
      n += fakes::query_param(r, "wsfunction") == wsfunction;
    return n;
  }
  std::size_t downloads(const std::string& path = kSheetPath) const {
    return fake.requests_to(fakes::FakeMoodle::kHost, path).size();
  }

  // A profile from which a header can be composed: FISE A2, track ILSD,
  // campus Centre.
  static velk_core::profile::StudentProfile composable_profile() {
    using velk_core::profile::FieldReading;
    constexpr auto kTab = velk_core::profile::ProfileSource::ParcoursTab;
    velk_core::profile::StudentProfile p;
    p.year.reading = FieldReading{"2025 - FISE A2", kTab, "2025-09-01"};
    p.taf_a2.reading = FieldReading{"ILSD - Ingénierie logicielle", kTab, "2025-09-01"};
    p.campus.reading = FieldReading{"Centre", kTab, "2025-09-01"};
    p.built_at = "2025-09-01T08:00:00+00:00";
    return p;
  }
  void keep_profile(const std::string& user_id, const velk_core::profile::StudentProfile& p) {
    run(state->cache.set("profile:v5:" + user_id, p, 86400));
  }
  void keep_lookup(const std::string& user_id, const velk_core::emargement::SheetLookup& lookup) {
    run(state->cache.set_local("emarg:header:" + user_id, velk_core::emargement::to_json(lookup), 3600));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run(io, std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { fakes::run(io, std::move(task)); }

  // Starts `task` on the loop; `out` gets its result.
  template <class T>
  void start(boost::asio::awaitable<T> task, std::optional<T>& out) {
    boost::asio::co_spawn(io, fakes::keep_result(std::move(task), out), boost::asio::detached);
  }
  // Runs the loop, on this one thread, until `done` (looked at between
  // handlers and at least every 10 ms).
  void run_until(const std::function<bool()>& done) {
    auto busy = boost::asio::make_work_guard(io);
    io.restart();
    while (!done()) io.run_one_for(std::chrono::milliseconds(10));
  }

  std::optional<std::string> stored(const std::string& key) { return run(state->cache.get_raw(key)); }
  void advance(std::chrono::seconds s) { clock->advance(s); }

  std::vector<std::string> secrets_in_log() const {
    return fakes::secrets_logged(capture.events(), {fakes::FakeMoodle::kToken});
  }
};

}  // namespace velk::testing
