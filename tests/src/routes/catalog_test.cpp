/*
 * Posts course lists to /api/admin/catalog on a test app, then checks the status, the body, the
 * log line and the cache. The fixture puts two values in the cache under the catalogue and fiche
 * index keys and sets one administrator and one bearer token, so each test can tell a seed that
 * went through, which removes both, from a refusal. Requests go through seed(), and their bodies
 * come mostly from entries(). The tests cover the normalised list, the size limits, the order of
 * the checks on caller and body, and the empty token.
 */
#include "src/routes/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "src/modules/fpc.hpp"
#include "src/support/log.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace fpc = velk::modules::fpc;
using velk_core::fpc::UeListEntry;

constexpr const char* kToken = "outbox-token-1";

struct CatalogSeed : ::testing::Test {
  velk::testing::HostedApp app;
  velk::support::log::Capture capture;

  // User 900 becomes the only administrator, so any other signed-in user, such as 901, counts as a
  // plain student. Both derived keys must exist beforehand, or their absence after a seed would
  // prove nothing.
  void SetUp() override {
    velk::testing::edit_config(app.state).admins = {"900"};
    velk::testing::edit_config(app.state).signal_outbox_token = kToken;
    // What the seed replaces.
    app.run(app.state.cache.set(std::string(fpc::kCatalogKey), std::vector<UeListEntry>{{"OLD", "OLD", "Old", "1"}}, 60));
    app.run(app.state.cache.set(std::string(fpc::kFicheIndexKey), std::vector<std::string>{"x"}, 60));
  }

  // The default caller holds the right bearer. Passing headers replaces it entirely, so {} means a
  // caller with no identity at all; the content type is added afterwards in both cases.
  velk::web::Response seed(std::string body, velk::web::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}},
                           std::string type = "application/json") {
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return app.call("POST", "/api/admin/catalog", std::move(headers), std::move(body));
  }
  // True as soon as one of the two keys remains, so a false result means that both are gone.
  bool derived_keys_left() {
    return app.run(app.state.cache.exists(std::string(fpc::kCatalogKey))) ||
           app.run(app.state.cache.exists(std::string(fpc::kFicheIndexKey)));
  }
  std::optional<std::string> stored() { return app.run(app.state.cache.get_raw(std::string(fpc::kSeedKey))); }

  // Builds n entries that share one full_code and differ only by element_id, counted from 0.
  static std::string entries(std::size_t n, const std::string& full_code = "MATH-101") {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += R"({"code":"x","full_code":")" + full_code + R"(","title":"T","element_id":")" + std::to_string(i) + R"("})";
    }
    return out + "]";
  }
};

TEST_F(CatalogSeed, StoresTheNormalisedListAndDropsWhatWasDerived) {
  // Three entries go in and two come out: the one whose full_code starts with EVE- after its
  // leading blanks is dropped. The entities in the first title are stored decoded.
  const auto res = seed(R"([{"code":"x","full_code":"MATH-101","title":"Analyse &amp; alg&egrave;bre","element_id":"E1"},)"
                        R"({"code":"EV","full_code":"  EVE-2026 soirée","title":"Gala","element_id":"E2"},)"
                        R"({"code":"PRJ","full_code":"PRJ","title":"Projet","element_id":"E3"}])");
  ASSERT_EQ(res.status, 200) << res.body;
  // The number stored, not the number received.
  EXPECT_EQ(res.body, R"({"seeded":2})");
  EXPECT_FALSE(derived_keys_left());
  const auto seeded = app.run(app.state.cache.get<std::vector<UeListEntry>>(std::string(fpc::kSeedKey)));
  ASSERT_TRUE(seeded);
  ASSERT_EQ(seeded->size(), 2u);
  EXPECT_EQ((*seeded)[0].title, "Analyse & algèbre");
  // The code sent, "x", isn't compared directly: the expected value comes from running the
  // normaliser on the same code pair.
  EXPECT_EQ((*seeded)[0].code, velk_core::fpc::normalize_catalog_codes({{"x", "MATH-101", "", ""}})[0].code);
  EXPECT_EQ((*seeded)[1].title, "Projet");
  EXPECT_TRUE(stored()->starts_with(R"([{"code":)"));
  EXPECT_THAT(capture.lines(), ::testing::Contains("INFO FPC catalog seeded: 2 entries"));
  // The catalogue client now reads the seed.
  EXPECT_EQ(app.run(fpc::cached_catalog(app.state.cache))->size(), 2u);
}

TEST_F(CatalogSeed, SizesAndListsThatNormalisationEmpties) {
  // 5000 is the largest accepted size and 5001 the first refused. The entries share a full_code,
  // and the count shows that none is merged.
  EXPECT_EQ(seed(entries(5000)).body, R"({"seeded":5000})");
  const struct {
    std::string body;
    std::string text;
  } refused[] = {
      {"[]", "catalogue vide ou trop gros"},
      {entries(5001), "catalogue vide ou trop gros"},
      {entries(3, "EVE-1"), "aucune UE après normalisation"},
  };
  // The accepted seed above removed this key, so it's put back to let the check after the loop see
  // whether a refusal deletes it.
  app.run(app.state.cache.set(std::string(fpc::kCatalogKey), std::vector<UeListEntry>{}, 60));
  for (const auto& c : refused) {
    const auto res = seed(c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.text);
  }
  // Nothing changed by a refusal.
  EXPECT_TRUE(app.run(app.state.cache.exists(std::string(fpc::kCatalogKey))));
  EXPECT_EQ(app.run(app.state.cache.get<std::vector<UeListEntry>>(std::string(fpc::kSeedKey)))->size(), 5000u);
}

// Who asks comes first, from the head (the bearer, then the session); then
// the body; then whether a session may seed.
TEST_F(CatalogSeed, TheBearerOrTheSessionThenTheBodyThenTheAdministrator) {
  const std::string admin = app.sign_in("900");
  const std::string student = app.sign_in("901");
  // Rows with two faults show which check wins: a text/plain body from nobody gives 401, not 415,
  // and a malformed list from a student gives 422, not 403. A wrong bearer doesn't end the matter,
  // as the session cookie is still considered.
  const struct {
    std::string name;
    velk::web::Headers headers;
    std::string body;
    std::string type;
    int status;
  } cases[] = {
      {"nobody, no JSON type", {}, entries(1), "text/plain", 401},
      {"nobody, not JSON", {}, "[{", "application/json", 401},
      {"no JSON type", {{"Authorization", std::string("Bearer ") + kToken}}, entries(1), "text/plain", 415},
      {"not JSON", {{"Authorization", std::string("Bearer ") + kToken}}, "[{", "application/json", 400},
      {"member missing", {{"Authorization", std::string("Bearer ") + kToken}},
       R"([{"code":"a","full_code":"b","title":"c"}])", "application/json", 422},
      {"an object, student", {{"Cookie", student}}, R"({"code":"a"})", "application/json", 422},
      {"nobody", {}, entries(1), "application/json", 401},
      {"bearer case", {{"Authorization", std::string("bearer ") + kToken}}, entries(1), "application/json", 401},
      {"trailing space", {{"Authorization", std::string("Bearer ") + kToken + " "}}, entries(1), "application/json", 401},
      {"shorter token", {{"Authorization", "Bearer outbox-token-"}}, entries(1), "application/json", 401},
      {"wrong bearer, student", {{"Authorization", "Bearer nope"}, {"Cookie", student}}, entries(1), "application/json", 403},
      {"wrong bearer, admin", {{"Authorization", "Bearer nope"}, {"Cookie", admin}}, entries(1), "application/json", 200},
      {"bearer", {{"Authorization", std::string("Bearer ") + kToken}}, entries(1), "application/json", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seed(c.body, c.headers, c.type).status, c.status) << c.name;
  }
}

TEST_F(CatalogSeed, AnEmptyTokenOpensNothing) {
  velk::testing::edit_config(app.state).signal_outbox_token.clear();
  // With the configured token empty, a plain comparison would accept a bearer with nothing after
  // it. The administrator's session still works beside it.
  EXPECT_EQ(seed(entries(1), {{"Authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(seed(entries(1), {{"Authorization", "Bearer "}, {"Cookie", app.sign_in("900")}}).status, 200);
}

}  // namespace
