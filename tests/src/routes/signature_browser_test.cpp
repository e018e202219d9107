// The signature recording page in headless Chromium. Against the whole
// hosted server: a gesture drawn with synthetic pen events (batched moves
// among them) is recorded with its timing and pressure, saved, accepted by
// the server's check and shown from the server's answer. Against fixture
// answers: the point cap, a refused save and an API that is not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/signature/vault.hpp"
#include "src/app/router.hpp"
#include "src/support/blocking.hpp"
#include "tests/core/signature/gesture_maker.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using velk::testing::Answer;

// Every body the page sends, kept before the cross-site script wraps fetch.
constexpr std::string_view kBodies = R"js(
(function () {
  var real = window.fetch;
  window.__bodies = [];
  window.fetch = function (input, init) {
    if (init && init.body) window.__bodies.push(init.body);
    return real.apply(this, arguments);
  };
})();
)js";

// Draws `strokes` ([[x, y, t, p], ...] each) on the pad as a pen would: a
// press, moves of up to four batched samples, a lift; each event's time
// stamp is the sample's own.
constexpr std::string_view kDraw = R"js(
(function (strokes, scale) {
  const pad = document.getElementById('sig-canvas');
  const box = pad.getBoundingClientRect();
  const t0 = performance.now() + 1000;
  function sample(type, pt, extra) {
    const e = new PointerEvent(type, Object.assign({
      pointerId: 7, pointerType: 'pen', isPrimary: true, bubbles: true, cancelable: true, buttons: 1,
      clientX: box.left + pt[0] * scale, clientY: box.top + pt[1] * scale, pressure: pt[3]}, extra || {}));
    Object.defineProperty(e, 'timeStamp', {value: t0 + pt[2]});
    return e;
  }
  strokes.forEach(function (points) {
    pad.dispatchEvent(sample('pointerdown', points[0]));
    for (let i = 1; i < points.length; i += 4) {
      const batch = points.slice(i, i + 4).map(function (p) { return sample('pointermove', p); });
      pad.dispatchEvent(sample('pointermove', points[Math.min(i + 3, points.length - 1)], {coalescedEvents: batch}));
    }
    pad.dispatchEvent(sample('pointerup', points[points.length - 1], {pressure: 0, buttons: 0}));
  });
  return document.getElementById('sig-live').textContent;
})
)js";

// A gesture the sheet drawing can reproduce, with a varying pen pressure.
json gesture_points() {
  const auto c = velk_test::make_gesture(
      {
          {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
          {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
      },
      8.0);
  json strokes = json::array();
  int n = 0;
  for (const auto& s : c.strokes) {
    json points = json::array();
    for (const auto& p : s.points) points.push_back({p.x, p.y, p.t, 0.4 + 0.3 * std::sin(++n / 5.0)});
    strokes.push_back(points);
  }
  return strokes;
}

std::size_t point_count(const json& strokes) {
  std::size_t n = 0;
  for (const auto& s : strokes) n += s.size();
  return n;
}

velk::session::UserSession signer() {
  velk::session::UserSession s;
  s.user_id = "u42";
  s.group_id = "g1";
  s.username = "lruvorav";
  return s;
}

class SignaturePage : public ::testing::Test {
 protected:
  ~SignaturePage() override {
    rig_.stop();
    velk::support::blocking::drain();
  }
  void SetUp() override {
    const auto env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config{}, rig_.io, env));
    state_->local = false;
    state_->cache = velk::cache::Cache::in_memory();
    state_->sessions = velk::session::SessionStore(state_->cache, velk::session::Lifetime{});
    velk::testing::edit_config(*state_).signature_users = {"u42"};
    namespace vault = velk_core::signature::vault;
    velk::testing::edit_config(*state_).signature_keys =
        vault::SignatureKeyring(std::move(*vault::SignatureKey::parse(std::string(64, 'b'))), {});
    rig_.serve(velk::app::build_router(*state_, nullptr));
  }

  bool open(std::vector<std::string> intercepted = {}) {
    if (!velk::testing::have_browser()) return false;
    const bool opened = rig_.open(*state_, "sid", signer(), "/signature", std::move(intercepted), 1100, 1300,
                                  {std::string(kBodies)});
    return opened && rig_.wait_for("location.pathname !== '/signature' || "
                                   "document.getElementById('sig-count').textContent !== ''");
  }
  std::string draw(const json& strokes, double scale = 1.0) {
    const json live = rig_.eval(std::string(kDraw) + "(" + strokes.dump() + ", " + std::to_string(scale) + ")");
    return live.is_string() ? live.get<std::string>() : "";
  }
  json last_body() { return json::parse(rig_.eval("window.__bodies[window.__bodies.length - 1]").get<std::string>()); }

  velk::testing::PageRig rig_;
  std::optional<velk::context::AppState> state_;
};

TEST_F(SignaturePage, ADrawnGestureIsSavedCheckedAndShownFromTheServer) {
  OPEN_OR_SKIP(open());
  EXPECT_EQ(rig_.text("#sig-count"), "0 / 5 gestes enregistrés.");
  EXPECT_EQ(rig_.eval("document.getElementById('sig-save').disabled"), true);
  EXPECT_EQ(rig_.eval("document.getElementById('sig-detail').hidden"), true);
  // The backing store follows the device pixel ratio.
  EXPECT_EQ(rig_.eval("(() => { const c = document.getElementById('sig-canvas'); "
                      "return c.width === Math.round(c.getBoundingClientRect().width * devicePixelRatio); })()"),
            true);

  // A tap leaves nothing to save, and no start for the recording.
  EXPECT_EQ(draw(json::array({json::array({{50, 50, 0, 0.5}})})), "0 trait · 0 point");
  EXPECT_EQ(rig_.eval("document.getElementById('sig-save').disabled"), true);

  const json strokes = gesture_points();
  const std::size_t points = point_count(strokes);
  const std::string live = draw(strokes, 0.8);
  EXPECT_EQ(live, "2 traits · " + std::to_string(points) + " points · 1.5 s");  // every batched sample kept
  EXPECT_EQ(rig_.eval("document.getElementById('sig-pad').classList.contains('drawn')"), true);
  rig_.click("#sig-save");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent === 'Geste enregistré.'", 30s))
      << rig_.text("#sig-msg");

  // What was sent: the canvas's size at the first pen-down, one timeline
  // with the pause kept, rounded values, the pen and its pressure.
  const json sent = last_body();
  const json width = rig_.eval("document.getElementById('sig-canvas').getBoundingClientRect().width");
  EXPECT_EQ(sent["version"], 1);
  EXPECT_EQ(sent["surface_width"], width);
  EXPECT_EQ(sent["pointer_type"], "pen");
  EXPECT_EQ(sent["has_pressure"], true);
  ASSERT_EQ(sent["strokes"].size(), 2u);
  EXPECT_EQ(rig_.eval("Object.keys(JSON.parse(window.__bodies[window.__bodies.length - 1])).join(',')"),
            "version,surface_width,surface_height,pointer_type,has_pressure,strokes");
  EXPECT_EQ(rig_.eval("Object.keys(JSON.parse(window.__bodies[window.__bodies.length - 1]).strokes[0].points[0])"
                      ".join(',')"),
            "x,y,t,p");
  EXPECT_EQ(sent["strokes"][0]["points"][0]["t"], 0);
  EXPECT_EQ(sent["strokes"][1]["points"][0]["t"], 900);
  double last = -1;
  for (const auto& s : sent["strokes"]) {
    for (const auto& p : s["points"]) {
      const double x = p["x"], t = p["t"];
      EXPECT_GT(t, last);
      last = t;
      EXPECT_NEAR(x * 100, std::round(x * 100), 1e-6);
    }
  }
  EXPECT_NEAR(sent["strokes"][0]["points"][0]["x"].get<double>(), 80.0, 0.01);  // 100 × 0.8

  // The page shows the server's answer and has cleared the recording.
  EXPECT_EQ(rig_.eval("document.querySelectorAll('#sig-gallery > li').length"), 1);
  EXPECT_EQ(rig_.eval("document.querySelector('.sig-card').getAttribute('aria-pressed')"), "true");
  EXPECT_EQ(rig_.eval("!!document.querySelector('.sig-card svg') && !!document.querySelector('#sig-trace svg') && "
                      "!!document.querySelector('#sig-velocity svg')"),
            true);
  EXPECT_THAT(rig_.text(".sig-caption"), ::testing::StartsWith("Geste 1 · "));
  EXPECT_EQ(rig_.eval("document.querySelector('.sig-cross').getAttribute('aria-label')"), "Supprimer le geste 1");
  const json facts = rig_.eval("[...document.querySelectorAll('#sig-facts dt')].map(d => d.textContent + '=' + "
                               "d.nextElementSibling.textContent)");
  ASSERT_EQ(facts.size(), 8u);
  EXPECT_EQ(facts[0], "Traits=2");
  EXPECT_EQ(facts[1], "Points=" + std::to_string(points));
  EXPECT_EQ(facts[7], "Pression=mesurée");
  EXPECT_THAT(facts[2].get<std::string>(), ::testing::MatchesRegex("Durée=1\\.[0-9]{2} s"));
  EXPECT_THAT(rig_.text("#sig-expiry"), ::testing::StartsWith("Ce geste est effacé le "));
  EXPECT_EQ(rig_.text("#sig-count"), "1 / 5 gestes enregistrés.");
  EXPECT_EQ(rig_.text("#sig-live"), "0 trait · 0 point");
  EXPECT_EQ(rig_.eval("document.getElementById('sig-empty').hidden"), true);
  rig_.screenshot("signature-saved");

  // The same gesture again: the server already holds it.
  draw(strokes, 0.8);
  rig_.click("#sig-save");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent === 'Ce geste était déjà enregistré.'", 30s))
      << rig_.text("#sig-msg");
  EXPECT_EQ(rig_.eval("document.querySelectorAll('#sig-gallery > li').length"), 1);

  // Forgetting it goes back to the empty library.
  rig_.click(".sig-cross");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent === "
                            "'Geste supprimé. Les feuilles déjà téléchargées ne le reprennent plus.'"));
  EXPECT_EQ(rig_.eval("document.getElementById('sig-detail').hidden"), true);
  EXPECT_EQ(rig_.eval("document.getElementById('sig-empty').hidden"), false);
  rig_.expect_no_problems();
}

TEST_F(SignaturePage, PointCapRefusedSaveAndFullLibrary) {
  json library = {{"expired", 2}, {"max", 5}, {"signatures", json::array()}, {"stored", false}};
  rig_.answers["/api/signature"] = Answer{200, library.dump()};
  rig_.answers["/api/session/ping"] = Answer{204, ""};
  OPEN_OR_SKIP(open({"/api/*"}));
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent !== ''")) << rig_.seen.size();
  EXPECT_EQ(rig_.text("#sig-msg"), "2 gestes ont atteint leur date d'effacement et ont été supprimés.");
  EXPECT_EQ(rig_.eval("document.getElementById('sig-msg').className"), "sig-status bad");

  // A resize between strokes keeps the coordinates in the size of the first
  // pen-down.
  draw(json::array({json::array({{10, 10, 0, 0.5}, {60, 10, 20, 0.5}})}));
  const double first = rig_.eval("document.getElementById('sig-canvas').getBoundingClientRect().width").get<double>();
  rig_.browser->set_viewport(700, 1300);
  // Laid out again, the page told of the resize (before the next frames).
  ASSERT_TRUE(rig_.wait_for("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
                            "r(innerWidth === 700))))"));
  const double second = rig_.eval("document.getElementById('sig-canvas').getBoundingClientRect().width").get<double>();
  ASSERT_LT(second, first);
  draw(json::array({json::array({{10, 10, 0, 0.5}, {60, 10, 20, 0.5}})}));
  rig_.answers["/api/signature"] = Answer{422, R"({"message":"Ce geste ne peut pas servir à signer."})"};
  rig_.click("#sig-save");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent === 'Ce geste ne peut pas servir à signer.'"));
  const json resized = last_body();
  EXPECT_EQ(resized["surface_width"].get<double>(), first);
  EXPECT_NEAR(resized["strokes"][1]["points"][1]["x"].get<double>(), 60 * first / second, 0.01);
  EXPECT_THAT(rig_.text("#sig-live"), ::testing::StartsWith("2 traits · 4 points"));  // a refused save keeps the recording
  rig_.click("#sig-clear");
  EXPECT_EQ(rig_.text("#sig-msg"), "");
  rig_.browser->set_viewport(1100, 1300);

  // Past 8000 points every sample is dropped, and the counter says so.
  json big = json::array();
  for (int i = 0; i < 8010; ++i) big.push_back({10 + (i % 300), 20 + (i % 50), i * 2.0, 0.5});
  EXPECT_EQ(draw(json::array({big})), "1 trait · 8000 points · 16.0 s · limite atteinte");
  const json sent_before = rig_.eval("window.__bodies.length");

  rig_.click("#sig-save");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent === 'Ce geste ne peut pas servir à signer.'"));
  EXPECT_EQ(rig_.eval("window.__bodies.length"), sent_before.get<int>() + 1);
  EXPECT_EQ(last_body()["has_pressure"], false);  // one pressure value
  EXPECT_EQ(rig_.text("#sig-live"), "1 trait · 8000 points · 16.0 s · limite atteinte");  // the recording is kept
  EXPECT_EQ(rig_.eval("document.getElementById('sig-save').disabled"), false);
  rig_.answers["/api/signature"] = Answer{503, "not json", "text/plain"};
  rig_.click("#sig-save");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('sig-msg').textContent === 'Erreur 503'"));

  // A full library: saving is off and the count line asks to delete one.
  json full = json::array();
  for (int i = 0; i < 5; ++i) {
    full.push_back({{"captured_at", 1765800000 + i}, {"expires_at", 1797336000}, {"id", "g" + std::to_string(i)},
                    {"pointer_type", "mouse"},
                    {"summary", {{"duration_ms", 1234.5}, {"has_pressure", false}, {"height", 80.4}, {"mean_interval_ms", 8.25},
                                 {"peak_speed", 1.5}, {"pen_down_ms", 1000}, {"points", 150}, {"strokes", 2}, {"width", 300.6}}},
                    {"trace_svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M1 1L9 9\" stroke=\"currentColor\"/></svg>"},
                    {"velocity_svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"></svg>"}});
  }
  rig_.answers["/api/signature"] = Answer{200, json{{"expired", 0}, {"max", 5}, {"signatures", full}, {"stored", true}}.dump()};
  rig_.browser->reload();
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('#sig-gallery > li').length === 5"));
  draw(json::array({json::array({{10, 10, 0, 0.5}, {40, 30, 20, 0.5}, {80, 20, 40, 0.5}})}));
  EXPECT_EQ(rig_.eval("document.getElementById('sig-save').disabled"), true);
  EXPECT_EQ(rig_.text("#sig-count"), "5 / 5 gestes enregistrés — supprime-en un pour en ajouter un autre.");
  const json facts = rig_.eval("[...document.querySelectorAll('#sig-facts dd')].map(d => d.textContent)");
  EXPECT_EQ(facts, json({"2", "150", "1.23 s", "1.00 s", "8.3 ms", "1.50 px/ms", "301 × 80 px", "non mesurée"}));
  // A card shows its gesture; the third one gets pressed.
  rig_.click("#sig-gallery > li:nth-child(3) .sig-card");
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.sig-card')].map(c => c.getAttribute('aria-pressed'))"),
            json({"false", "false", "true", "false", "false"}));
  rig_.screenshot("signature-full");
  rig_.expect_no_problems();
}

TEST_F(SignaturePage, LeavesForTheStartWhenTheApiIsNotThere) {
  rig_.answers["/api/signature"] = Answer{404, "", "text/plain"};
  OPEN_OR_SKIP(open({"/api/signature"}));
  // "/" sends a live session on to the planning.
  EXPECT_TRUE(rig_.wait_for("location.pathname === '/planning'")) << rig_.eval("location.href").dump();
}

// The engine finds nothing serious on the recording pad and its library,
// at either width in either scheme.
TEST_F(SignaturePage, AccessibleAtBothWidthsInBothSchemes) {
  OPEN_OR_SKIP(open());
  velk::testing::expect_accessible(*rig_.browser, "signature",
                                   "document.getElementById('sig-count').textContent !== ''", 1300);
  rig_.expect_no_problems();
}

}  // namespace
