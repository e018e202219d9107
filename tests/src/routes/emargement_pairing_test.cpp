/*
 * Posts JSON bodies to the ue-pairing handler, built from the real service table over an in-memory
 * cache, with two hooks replaced so that the sheet and the year's events come from the fixture.
 * Each post may change the student's own saved answers, the votes shared by the cohort and an
 * hourly write counter, and the tests read these back beside the response. All of it lives in the
 * fixture's cache, so posts within one test build on each other and their order matters. The clock
 * moves when a test advances it.
 */
#include "src/routes/emargement_pairing.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/context/app_state.hpp"
#include "src/emargement/pairing.hpp"
#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "tests/fakes/run.hpp"

namespace velk::routes::emargement_pairing {
namespace {

namespace asio = boost::asio;
namespace store = velk::emargement::pairing;
using ::velk::emargement::SheetOrRefusal;
using ::velk::emargement::SheetRefusal;
using ::velk::emargement::ue_pairing::PairingServices;
using velk_core::emargement::StudentSheet;
using velk_core::emargement::pairing::TitlePairing;
using velk_core::models::AgendaEvent;
using UserSession = ::velk::session::UserSession;

// Takes the answer by value so that the coroutine frame owns it: an awaitable starts after the
// hook has returned, when a reference to a temporary would dangle.
asio::awaitable<SheetOrRefusal> given_sheet(SheetOrRefusal answer) { co_return answer; }
asio::awaitable<std::vector<AgendaEvent>> given_events(std::vector<AgendaEvent> events) { co_return events; }

// The hours are the same for all events, so title and date alone tell them apart, and a title's
// "slots" is the number of its events: three dates of one title give 3.
AgendaEvent event(std::string title, std::string date) {
  AgendaEvent e;
  e.title = std::move(title);
  e.date = std::move(date);
  e.start = "10:00:00";
  e.end = "12:00:00";
  return e;
}

// Campus and TAF together form the cohort scope, here "campus-a:taf-x", and the UE codes are those
// a student may pick without "typed".
StudentSheet sample_sheet() {
  StudentSheet sheet;
  sheet.campus = "Campus A";
  sheet.header.taf = "TAF X";
  sheet.ue = {{"Algèbre linéaire", "ALG1"}, {"Analyse", "ANA-2"}};
  return sheet;
}

// A signed-in student "u1" (cookie "sid"), the route's hooks answering with
// `sheet` and `events`, and the cache on a clock the test moves.
struct PairingRoute {
  // Declared first so that it is destroyed last, after the state that was built on it.
  asio::io_context io;
  std::shared_ptr<cache::mem::ManualClock> clock = std::make_shared<cache::mem::ManualClock>();
  std::optional<context::AppState> state;
  SheetOrRefusal sheet = sample_sheet();
  std::vector<AgendaEvent> events = {
      event("Accueil des élèves", "20250901"),  // integration week only
      event("Projet transverse", "20250915"), event("Projet transverse", "20250916"),
      event("Projet transverse", "20250922"), event("Sport", "20250917"),
  };

  // Every environment lookup answers nothing, so the machine running the tests cannot influence
  // the configuration; administrators come from the argument.
  explicit PairingRoute(std::vector<std::string> admins = {}) {
    auto config = context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); });
    config.admins = std::move(admins);
    state.emplace(context::AppState::new_local(config, io, [](std::string_view) { return std::optional<std::string>(); }));
    // The cache has to be swapped before the session store is built from it, and both before
    // sign_in, or the session would be written somewhere the handler does not look.
    state->cache = cache::Cache::in_memory(clock);
    state->sessions = session::SessionStore(state->cache, session::Lifetime{});
    sign_in("u1", "sid");
  }

  void sign_in(const std::string& user_id, const std::string& sid) {
    UserSession s;
    s.user_id = user_id;
    s.group_id = "g1";
    s.created_at = 1;
    fakes::run(io, state->sessions.set(sid, s));
  }

  // Passing nullopt for `sid` sends no cookie at all, while an unknown value sends a cookie that
  // matches no session.
  web::Response post(std::string body, std::optional<std::string> sid = "sid") {
    web::Request r;
    r.method = "POST";
    r.target = r.path = "/api/emargement/ue-pairing";
    if (sid) r.headers.emplace_back("Cookie", "velk_session=" + *sid);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    app::Services all = app::build_services(*state);
    // Starts from the registered services and overrides two hooks, so whatever else they hold
    // stays as in the application. The hooks read the fixture's fields when called, which lets a
    // test assign f.sheet between two posts.
    PairingServices services = *all.get<PairingServices>();
    services.sheet = [this](UserSession) { return given_sheet(sheet); };
    services.year_events = [this](UserSession) { return given_events(events); };
    all.add(std::move(services));
    return fakes::run(io, app::router::bound_row(all, "POST", "/api/emargement/ue-pairing")(std::move(r)));
  }

  std::vector<TitlePairing> own(const std::string& user = "u1") {
    return fakes::run(io, store::load(state->cache, user));
  }
  // The cohort record as field → value, with the voters' ids turned back
  // into user ids for u1 to u3.
  std::map<std::string, std::string> cohort() {
    const store::Scope scope{"emarg:ue-shared:campus-a:taf-x"};
    std::map<std::string, std::string> named;
    for (auto& [field, value] : fakes::run(io, state->cache.hgetall(scope.key))) {
      // A field is the title key, a \x01 byte and an ending that identifies the voter, so "projet"
      // voted by u1 reads "projet/u1". A field of any other voter keeps its raw name and would
      // still show up in a comparison.
      std::string name = field;
      for (const char* u : {"u1", "u2", "u3"})
        if (field.ends_with(store::voter(scope, u))) name = field.substr(0, field.find('\x01')) + "/" + u;
      named[name] = value;
    }
    return named;
  }
  // Stays nullopt until a first write by u1 has been counted.
  std::optional<std::string> writes() {
    return fakes::run(io, state->cache.get_raw("emarg:ue-pairing:writes:u1"));
  }
};

// A body that does not parse records a failure and yields an empty value, so the calling test goes
// on to its own checks.
velk_core::json::Value gaps_of(const web::Response& r) {
  auto doc = velk_core::json::parse(r.body);
  EXPECT_TRUE(doc.ok()) << r.body;
  return doc.ok() ? (*doc)["ue_gaps"] : velk_core::json::Value();
}

TEST(EmargementPairingRoute, RefusesBadInputBeforeCountingAnything) {
  PairingRoute f;
  const std::string shape(
      "un code UE s'écrit avec des lettres, des chiffres, un tiret ou un souligné, 32 caractères au plus");
  // The length case has 33 characters, one over the limit. The last case has a well-formed code,
  // refused because it is neither on the sheet nor marked "typed".
  const struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", 400, "réponse illisible"},
      {R"({"code":"ALG1"})", 400, "réponse illisible"},
      {R"({"title":"Projet","typed":"yes"})", 400, "réponse illisible"},
      {R"({"title":"Projet","title":"Sport"})", 400, "réponse illisible"},
      {R"({"title":"  "})", 400, "intitulé vide"},
      {R"({"title":"-- !"})", 400, "intitulé vide"},
      {R"({"title":"Projet","code":")" + std::string(33, 'A') + R"(","typed":true})", 422, shape},
      {R"({"title":"Projet","code":"AB 1","typed":true})", 422, shape},
      {R"({"title":"Projet","code":"É1","typed":true})", 422, shape},
      {R"({"title":"Projet","code":"ZZZ9"})", 422, "ce code n'est pas sur ta fiche"},
  };
  for (const auto& c : cases) {
    const web::Response r = f.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  const web::Response no_session = f.post(R"({"title":"Projet"})", std::nullopt);
  EXPECT_EQ(no_session.status, 401);
  EXPECT_TRUE(no_session.body.empty());
  EXPECT_EQ(f.post(R"({"title":"Projet"})", "unknown").status, 401);

  // The sheet step's own refusal goes out unchanged.
  f.sheet = SheetRefusal{SheetRefusal::Kind::NoProfile, "Ton dossier VAZU n'a pas encore été lu — réessaie dans une minute"};
  const web::Response no_sheet = f.post(R"({"title":"Projet","code":"ALG1"})");
  EXPECT_EQ(no_sheet.status, 503);
  EXPECT_EQ(no_sheet.body, "Ton dossier VAZU n'a pas encore été lu — réessaie dans une minute");

  // The thirteen refused posts above share one fixture, so these three checks cover every one of
  // them: a refusal must come before the quota is charged.
  EXPECT_EQ(f.writes(), std::nullopt);
  EXPECT_TRUE(f.own().empty());
  EXPECT_TRUE(f.cohort().empty());
}

TEST(EmargementPairingRoute, PickedCodeIsRecordedVotedAndTheGapsComeBack) {
  PairingRoute f;
  // Letter case and accents aside, the sheet prints it; unknown keys ignored.
  const web::Response r = f.post(R"({"title":" Projet transverse ","code":"alg1","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The title is trimmed but the code is stored as sent, "alg1"; the response shows the sheet's
  // spelling, "ALG1".
  EXPECT_EQ(f.own(), (std::vector<TitlePairing>{{"Projet transverse", "alg1", false}}));
  EXPECT_EQ(f.cohort(), (std::map<std::string, std::string>{{"projet transverse/u1", "alg1"}}));

  // Keys in name order; the integration week's own title is not a gap.
  EXPECT_EQ(r.body,
            R"({"ue_gaps":[)"
            R"({"answered":false,"code":"","key":"sport","mine":false,"shared":"","shared_typed":false,)"
            R"("slots":1,"title":"Sport","typed":false,"voters":0},)"
            R"({"answered":true,"code":"ALG1","key":"projet transverse","mine":true,"shared":"ALG1",)"
            R"("shared_typed":false,"slots":3,"title":"Projet transverse","typed":false,"voters":1}]})");

  // A classmate of the same track sees the cohort's answer without answering.
  f.sign_in("u2", "sid2");
  // The blank answer to "Sport" is u2's own. The other title counts as answered through u1's vote,
  // which is why its "mine" is false. In the first response the unanswered "Sport" with 1 slot
  // came ahead of an answered title with 3.
  const auto gaps = gaps_of(f.post(R"({"title":"Sport","blank":true})", "sid2"));
  ASSERT_EQ(gaps.size(), 2u);
  // Both answered now, so the busier title comes first.
  EXPECT_EQ(gaps[0]["key"], "projet transverse");
  EXPECT_EQ(gaps[0]["code"], "ALG1");
  EXPECT_EQ(gaps[0]["mine"], false);
  EXPECT_EQ(gaps[1]["key"], "sport");  // a blank answer stands but casts no vote
  EXPECT_EQ(gaps[1]["mine"], true);
  EXPECT_EQ(f.own("u2"), (std::vector<TitlePairing>{{"Sport", "", false}}));
  EXPECT_EQ(f.cohort().size(), 1u);
}

// u3 is an administrator and u1 is not. "Projet" is not among the year's events, which does not
// stop an answer from being saved or voted.
TEST(EmargementPairingRoute, EachKindOfAnswerSetsOrWithdrawsTheVote) {
  PairingRoute f({"u3"});
  f.sign_in("u3", "sid3");

  ASSERT_EQ(f.post(R"({"title":"Projet","code":"ANA-2"})").status, 200);
  EXPECT_EQ(f.cohort()["projet/u1"], "ANA-2");
  // A typed code of a student who is not an administrator stays theirs.
  ASSERT_EQ(f.post(R"({"title":"Projet","code":" ab-1 ","typed":true})").status, 200);
  EXPECT_EQ(f.own(), (std::vector<TitlePairing>{{"Projet", "ab-1", true}}));
  // The earlier vote for ANA-2 is withdrawn too; otherwise the cohort would keep counting a choice
  // the student has replaced.
  EXPECT_FALSE(f.cohort().contains("projet/u1"));

  // An administrator's typed code is shared, marked, as written.
  ASSERT_EQ(f.post(R"({"title":"Projet","code":" ab-1 ","typed":true})", "sid3").status, 200);
  // The leading "~" is what marks a shared code as typed.
  EXPECT_EQ(f.cohort()["projet/u3"], "~ab-1");

  // With a code, "blank" plays no part.
  ASSERT_EQ(f.post(R"({"title":"Projet","code":"ALG1","blank":true})", "sid3").status, 200);
  EXPECT_EQ(f.own("u3"), (std::vector<TitlePairing>{{"Projet", "ALG1", false}}));
  EXPECT_EQ(f.cohort()["projet/u3"], "ALG1");

  // A blank answer, then "my track's answer": both withdraw the vote.
  ASSERT_EQ(f.post(R"({"title":"Projet","blank":true})", "sid3").status, 200);
  // A blank answer is an entry with an empty code, unlike the next post, which has neither code
  // nor "blank" and removes the entry. The title matches whatever its case, and removing the last
  // entry deletes the cache key itself.
  EXPECT_EQ(f.own("u3"), (std::vector<TitlePairing>{{"Projet", "", false}}));
  EXPECT_FALSE(f.cohort().contains("projet/u3"));
  ASSERT_EQ(f.post(R"({"title":"PROJET"})", "sid3").status, 200);
  EXPECT_TRUE(f.own("u3").empty());
  EXPECT_FALSE(fakes::run(f.io, f.state->cache.exists("emarg:ue-pairing:u3")));
}

TEST(EmargementPairingRoute, WithoutScopeOrSheetCodesNothingIsShared) {
  PairingRoute f({"u1"});
  StudentSheet no_scope = sample_sheet();
  // A campus made of punctuation alone leaves nothing to build a scope from, so the answer is
  // saved for the student but no vote is cast.
  no_scope.campus = "***";
  f.sheet = no_scope;
  const auto gaps = gaps_of(f.post(R"({"title":"Sport","code":"ALG1"})"));
  EXPECT_EQ(f.own().size(), 1u);
  EXPECT_TRUE(f.cohort().empty());
  ASSERT_EQ(gaps.size(), 2u);
  for (const auto& g : gaps) EXPECT_EQ(g["shared"], "");

  StudentSheet no_codes = sample_sheet();
  // With no code on the sheet there is nothing to pair a title with, so the list of gaps is empty
  // although the post succeeds.
  no_codes.ue = {{"Algèbre", ""}};
  f.sheet = no_codes;
  const web::Response r = f.post(R"({"title":"Sport","code":"X1","typed":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ue_gaps":[]})");
}

TEST(EmargementPairingRoute, QuotaAllows120WritesPerHour) {
  PairingRoute f;
  // Repeating an identical answer still uses up the quota: the 121st post is refused and the saved
  // code stays ALG1.
  for (int i = 1; i <= 120; ++i) ASSERT_EQ(f.post(R"({"title":"Sport","code":"ALG1"})").status, 200) << i;
  const web::Response refused = f.post(R"({"title":"Sport","code":"ANA-2"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "trop de modifications d'affilée");
  EXPECT_EQ(f.own(), (std::vector<TitlePairing>{{"Sport", "ALG1", false}}));

  // One second past the hour, so that the write count starts afresh.
  f.clock->advance(std::chrono::seconds(3'601));
  f.sign_in("u1", "sid");  // the idle session ran out with the window
  EXPECT_EQ(f.post(R"({"title":"Sport","code":"ANA-2"})").status, 200);
}

TEST(EmargementPairingRoute, SixtyTitlesAtMost) {
  PairingRoute f;
  std::vector<TitlePairing> full;
  for (int i = 0; i < 60; ++i) full.push_back({"Titre " + std::to_string(i), "ALG1", false});
  // Saved directly rather than posted, so no write is counted and no vote cast before the refusal;
  // the "1" and the empty cohort below depend on it.
  fakes::run(f.io, store::save(f.state->cache, "u1", full));

  const web::Response refused = f.post(R"({"title":"Titre nouveau","code":"ALG1"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "trop d'intitulés appariés : détache-en un avant d'en ajouter");
  EXPECT_EQ(f.writes(), "1");  // the refused write still counts
  EXPECT_EQ(f.own(), full);
  EXPECT_TRUE(f.cohort().empty());

  // At the limit, known titles can still change: a new code and a blank answer replace their
  // entries, and the post without a code removes one, leaving 59.
  EXPECT_EQ(f.post(R"({"title":"Titre 3","code":"ANA-2"})").status, 200);
  EXPECT_EQ(f.post(R"({"title":"Titre 4","blank":true})").status, 200);
  EXPECT_EQ(f.post(R"({"title":"Titre 5"})").status, 200);
  EXPECT_EQ(f.own().size(), 59u);
}

TEST(EmargementPairingRoute, RouteTableServesItWithItsBodyLimit) {
  bool bound = false;
  for (const auto& row : app::router::route_table())
    if (row.path == std::string_view("/api/emargement/ue-pairing")) {
      // `bound` stays false when no row has this path, so a missing route fails the last check
      // instead of passing unnoticed. The other tests hand requests straight to the handler and
      // never meet the body limit.
      bound = row.bind != nullptr;
      EXPECT_EQ(row.body_limit, std::optional<std::size_t>(4096));
    }
  EXPECT_TRUE(bound);
}

}  // namespace
}  // namespace velk::routes::emargement_pairing
