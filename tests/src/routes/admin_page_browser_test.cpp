// The administration page in headless Chromium against the whole server
// (route table, middleware, content-security policy): in the hosted
// configuration its script lists, edits, saves and removes associations
// through the real routes; refusals are scripted; in the desktop program the
// association routes are absent and the page says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "src/context/app_state.hpp"
#include "src/app/router.hpp"
#include "src/modules/assos.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace asio = boost::asio;
namespace assos = velk::modules::assos;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using velk::testing::Answer;
using velk::testing::Browser;
using velk::testing::PausedRequest;

assos::Asso asso(std::string slug, std::string name, std::string color, bool active) {
  assos::Asso a;
  a.slug = std::move(slug);
  a.name = std::move(name);
  a.color = std::move(color);
  a.ical_url = "https://calendar.example.org/" + a.slug + ".ics";
  a.active = active;
  a.added_by = "adm";
  return a;
}

// Records what the page asks to confirm and alert; confirms with the
// answer the test leaves in `__confirmAnswer`.
constexpr std::string_view kDialogs =
    "window.__dialogs = []; window.__confirmAnswer = true;"
    "window.confirm = function (m) { window.__dialogs.push('confirm:' + m); return window.__confirmAnswer; };"
    "window.alert = function (m) { window.__dialogs.push('alert:' + m); };";

class AdminPage : public ::testing::Test {
 protected:
  void TearDown() override { page_.stop(); }

  // The whole server in the given configuration, with "adm" an
  // administrator and two associations stored.
  void serve(bool local) {
    const auto env = [](std::string_view) { return std::optional<std::string>(); };
    auto config = velk::context::config::Config::from_env(env);
    config.admins = {"adm"};
    state_.emplace(velk::context::AppState::new_local(config, io_, env));
    state_->local = local;
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    port->store(page_.serve(velk::app::build_router(*state_, port)));
    ASSERT_FALSE(page_.base.empty());
    run(assos::upsert(state_->cache, asso("bde", "<b>BDE</b>", "#e53935", true)));
    run(assos::upsert(state_->cache, asso("cine-club", "Ciné", "red", false)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return velk::fakes::run(io_, std::move(task));
  }

  // Signs `user` in, starts the server's loop and the browser, and opens
  // "/admin". Requests to addresses under `scripted` go to `answer_`.
  bool open(const std::string& user = "adm", std::vector<std::string> scripted = {}) {
    velk::session::UserSession s;
    s.user_id = user;
    s.group_id = "g1";
    page_.sign_in(*state_, "sid", s);
    if (state_->local) page_.cookie("velk_local", *state_->local_token);
    if (!page_.start(1100, 900, {std::string(kDialogs)})) return false;
    browser_ = page_.browser.get();
    std::vector<std::string> patterns{page_.base + "/api/*"};
    browser_->intercept(patterns, [this, scripted](const PausedRequest& r) {
      seen_.push_back(r.method + " " + r.path);
      for (const auto& prefix : scripted) {
        if (r.path.starts_with(prefix) && answer_) {
          answer_(r);
          return;
        }
      }
      browser_->pass(r.id);
    });
    page_.navigate("/admin");
    return true;
  }

  json eval(const std::string& expression) { return browser_->eval(expression); }
  // Each row as "dot colour|name|slug|address|tooltip|state".
  std::vector<std::string> rows() {
    return eval(
        "[...document.querySelectorAll('.asso-row')].map(r => [r.querySelector('.asso-dot').style.background, "
        "r.querySelector('.asso-name').textContent, r.querySelector('.asso-slug').textContent, "
        "r.querySelector('.asso-ical').textContent, r.querySelector('.asso-ical').title, "
        "r.querySelector('.asso-state').textContent].join('|'))").get<std::vector<std::string>>();
  }
  void click_in_row(const std::string& slug, const std::string& button) {
    eval("[...document.querySelectorAll('.asso-row')].find(r => r.querySelector('.asso-slug').textContent === " +
         json(slug).dump() + ").querySelector('" + button + "').click()");
  }
  void set(const std::string& id, const std::string& value) {
    eval("document.getElementById('" + id + "').value = " + json(value).dump());
  }
  // The form's own submit, past the browser's field checks, as a script
  // that a check lets through would send it.
  void submit() { eval("document.getElementById('asso-form').dispatchEvent(new Event('submit', {cancelable: true}))"); }
  bool message_is(const std::string& message, const std::string& kind) {
    return browser_->wait_for("document.getElementById('asso-form-msg').textContent === " + json(message).dump() +
                              " && document.getElementById('asso-form-msg').className === 'asso-form-msg " + kind +
                              "'");
  }
  void expect_no_problems() { page_.expect_no_problems(); }

  velk::testing::PageRig page_;
  asio::io_context& io_ = page_.io;
  std::optional<velk::context::AppState> state_;
  Browser* browser_ = nullptr;
  std::function<void(const PausedRequest&)> answer_;
  std::vector<std::string> seen_;
};

TEST_F(AdminPage, ListsEditsSavesAndRemovesAssociations) {
  serve(false);
  OPEN_OR_SKIP(open());
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.asso-row').length === 2"));
  // Names as text; a colour that is not #RRGGBB never reaches the style.
  EXPECT_THAT(rows(), ::testing::UnorderedElementsAre(
                          "rgb(229, 57, 53)|<b>BDE</b>|bde|https://calendar.example.org/bde.ics|"
                          "https://calendar.example.org/bde.ics|active",
                          "|Ciné|cine-club|https://calendar.example.org/cine-club.ics|"
                          "https://calendar.example.org/cine-club.ics|inactive"));
  EXPECT_EQ(eval("document.querySelector('.asso-name b')"), json(nullptr));
  page_.screenshot("admin");

  // Editing fills the form and locks the slug; saving keeps the slug.
  click_in_row("bde", ".asso-edit");
  EXPECT_EQ(eval("['slug', 'name', 'color', 'ical_url'].map(id => document.getElementById(id).value)"),
            json({"bde", "<b>BDE</b>", "#e53935", "https://calendar.example.org/bde.ics"}));
  EXPECT_EQ(eval("document.getElementById('slug').readOnly && document.getElementById('active').checked"), true);
  set("name", "  Bureau des élèves  ");
  eval("document.getElementById('active').checked = false");
  submit();
  ASSERT_TRUE(message_is("Enregistré.", "ok"));
  EXPECT_EQ(eval("[document.getElementById('slug').readOnly, document.getElementById('slug').value, "
                 "document.getElementById('color').value, document.getElementById('active').checked]"),
            json({false, "", "#7c5cff", true}));
  // Read back from the server: trimmed name, inactive now.
  ASSERT_TRUE(browser_->wait_for("[...document.querySelectorAll('.asso-name')].some(n => "
                                 "n.textContent === 'Bureau des élèves')"));
  EXPECT_THAT(rows(), ::testing::Contains("rgb(229, 57, 53)|Bureau des élèves|bde|https://calendar.example.org/bde.ics|"
                                          "https://calendar.example.org/bde.ics|inactive"));

  // A new one: slug trimmed and lower-cased, address trimmed.
  set("slug", "  GALA ");
  set("name", "Gala");
  set("color", "#00aa00");
  set("ical_url", " https://calendar.example.org/gala.ics ");
  submit();
  ASSERT_TRUE(message_is("Enregistré.", "ok"));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.asso-row').length === 3"));
  EXPECT_THAT(rows(), ::testing::Contains("rgb(0, 170, 0)|Gala|gala|https://calendar.example.org/gala.ics|"
                                          "https://calendar.example.org/gala.ics|active"));

  // The server's refusal text is shown as it is.
  set("slug", "x");
  set("name", "Court");
  set("ical_url", "https://calendar.example.org/x.ics");
  submit();
  EXPECT_TRUE(message_is("Invalid slug", "err"));

  // Removing asks first; a refusal to confirm sends nothing.
  eval("window.__confirmAnswer = false");
  click_in_row("gala", ".asso-del");
  eval("window.__confirmAnswer = true");
  click_in_row("cine-club", ".asso-del");
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.asso-row').length === 2"));
  EXPECT_EQ(eval("window.__dialogs"),
            json({"confirm:Supprimer l'asso « gala » ?", "confirm:Supprimer l'asso « cine-club » ?"}));
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "DELETE /api/admin/assos/cine-club"), 1);
  EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const std::string& s) { return s.starts_with("DELETE"); }),
            1);
  EXPECT_THAT(rows(), ::testing::Not(::testing::Contains(::testing::HasSubstr("cine-club"))));
  expect_no_problems();
}

TEST_F(AdminPage, RefusalsAndFailuresGetTheirMessages) {
  serve(false);
  struct Case {
    const char* what;
    int status;  // below 0: a network failure
    std::string body;
    std::string message;
    std::string kind;
  };
  const std::vector<Case> saves = {
      {"not an administrator", 403, "Forbidden", "Pas admin.", "err"},
      {"refused without text", 400, "", "Erreur.", "err"},
      {"refused with text", 400, "Invalid color (use #RRGGBB)", "Invalid color (use #RRGGBB)", "err"},
      {"network", -1, "", "Erreur réseau.", "err"},
      {"saved, the list then fails", 200, "{}", "Enregistré.", "ok"},
      {"saved, the list then says the session is gone", 200, "{}", "Enregistré.", "ok"},
  };
  // The list answers in turn: one association, an empty list, a failure,
  // a lost session.
  const std::vector<Answer> lists = {
      Answer{200, json::array({json{{"slug", "bde"}, {"name", "BDE"}, {"color", "#e53935"},
                                    {"ical_url", "https://calendar.example.org/bde.ics"}, {"active", true}}})
                      .dump()},
      Answer{200, "[]"}, Answer{500, "boom", "text/plain"}, Answer{401, "", "text/plain"}};
  const std::vector<int> removals = {500, -1, 204};
  std::size_t next_save = 0, next_list = 0, next_removal = 0;
  answer_ = [&](const PausedRequest& r) {
    int status = 0;
    Answer a;
    if (r.path == "/api/assos") {
      a = lists.at(next_list++);
      status = a.status;
    } else if (r.method == "DELETE") {
      status = removals.at(next_removal++);
      a = Answer{status, "", "text/plain"};
    } else {
      const Case& c = saves.at(next_save++);
      status = c.status;
      a = Answer{c.status, c.body, c.status == 200 ? "application/json" : "text/plain"};
    }
    if (status < 0) browser_->fail(r.id);
    else browser_->fulfil(r.id, a);
  };
  OPEN_OR_SKIP(open("adm", {"/api/assos", "/api/admin/"}));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.asso-row').length === 1"));

  // Removals refused by the server or lost on the way alert and keep the
  // list; an accepted one reloads it.
  for (int alerts = 1; alerts <= 2; ++alerts) {
    click_in_row("bde", ".asso-del");
    ASSERT_TRUE(browser_->wait_for("window.__dialogs.filter(d => d.startsWith('alert:')).length === " +
                                   std::to_string(alerts)));
  }
  EXPECT_EQ(eval("document.querySelectorAll('.asso-row').length"), 1);
  click_in_row("bde", ".asso-del");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('assos-list').textContent === 'Aucune asso enregistrée.'"));
  EXPECT_EQ(eval("window.__dialogs.filter(d => d.startsWith('alert:'))"),
            json({"alert:Erreur suppression", "alert:Erreur suppression"}));

  for (std::size_t i = 0; i < saves.size(); ++i) {
    const Case& c = saves[i];
    SCOPED_TRACE(c.what);
    // The lost session leaves for another page: judge this one before.
    if (i + 1 == saves.size()) expect_no_problems();
    eval("document.getElementById('asso-form-msg').textContent = ''");
    set("slug", "bde");
    set("name", "BDE");
    set("ical_url", "https://calendar.example.org/bde.ics");
    submit();
    if (i + 1 < saves.size()) {
      EXPECT_TRUE(message_is(c.message, c.kind));
    }
    if (i == 4) {
      EXPECT_TRUE(browser_->wait_for(
          "document.getElementById('assos-list').textContent === 'Impossible de charger les assos.'"));
    }
  }
  EXPECT_TRUE(browser_->wait_for("location.pathname !== '/admin'"));
  EXPECT_EQ(next_list, lists.size());
}

TEST_F(AdminPage, DesktopProgramHasNoAssociationRoutes) {
  serve(true);
  OPEN_OR_SKIP(open());
  ASSERT_TRUE(browser_->wait_for(
      "document.getElementById('assos-list').textContent === 'Impossible de charger les assos.'"));
  set("slug", "bde");
  set("name", "BDE");
  set("ical_url", "https://calendar.example.org/bde.ics");
  submit();
  // The absent route's bare 404.
  EXPECT_TRUE(message_is("Erreur.", "err"));
  EXPECT_THAT(seen_, ::testing::Contains("POST /api/admin/assos"));
  expect_no_problems();
}

// On a phone every part of a row is seen inside the row: the address keeps
// a width of its own and the buttons stay within the row's box, at a
// phone's and a desktop's width.
TEST_F(AdminPage, RowsHoldTheirPartsOnAPhone) {
  serve(false);
  OPEN_OR_SKIP(open());
  const std::string drawn = "document.querySelectorAll('.asso-row').length === 2";
  ASSERT_TRUE(browser_->wait_for(drawn));
  // Each part of each row that is not drawn whole inside it, by class.
  const std::string outside =
      "[...document.querySelectorAll('.asso-row')].flatMap(r => { const box = r.getBoundingClientRect();"
      "  return [...r.children].filter(c => { const b = c.getBoundingClientRect();"
      "    return b.width < 1 || b.left < box.left - 0.5 || b.right > box.right + 0.5 ||"
      "           b.top < box.top - 0.5 || b.bottom > box.bottom + 0.5; }).map(c => c.className); })";
  for (const int width : {390, 1280}) {
    browser_->set_viewport(width, 844);
    // The sidebar slides away when the window narrows.
    ASSERT_TRUE(browser_->wait_for("innerWidth === " + std::to_string(width) +
                                   " && document.getAnimations().length === 0"));
    EXPECT_EQ(eval(outside), json::array()) << width << " px";
    EXPECT_GT(eval("document.querySelector('.asso-ical').getBoundingClientRect().width").get<double>(), 150)
        << width << " px";
    page_.screenshot("admin-" + std::to_string(width));
  }
  expect_no_problems();
}

// The engine finds nothing serious on the association list and its form,
// at either width in either scheme.
TEST_F(AdminPage, AccessibleAtBothWidthsInBothSchemes) {
  serve(false);
  OPEN_OR_SKIP(open());
  const std::string drawn = "document.querySelectorAll('.asso-row').length === 2";
  ASSERT_TRUE(browser_->wait_for(drawn));
  velk::testing::expect_accessible(*browser_, "admin", drawn);
  expect_no_problems();
}

// The page itself, without a browser: administrators only.
TEST(AdminPageRoute, OnlyAdministratorsGetThePage) {
  velk::testing::HostedApp app;
  velk::testing::edit_config(app.state).admins = {"adm"};
  const auto admin = app.call("GET", "/admin", {{"Cookie", app.sign_in("adm")}});
  ASSERT_EQ(admin.status, 200);
  EXPECT_THAT(admin.body, HasSubstr("<title>VELK - Admin</title>"));
  EXPECT_THAT(admin.body, HasSubstr("<meta name=\"theme-color\" content=\"#009688\">"));
  EXPECT_THAT(admin.body, HasSubstr("<a href=\"/admin\" class=\"sidebar-link active\">"));
  for (const char* absent : {"manifest.json", "apple-mobile-web-app", "apple-touch-icon", "serviceWorker"}) {
    EXPECT_THAT(admin.body, Not(HasSubstr(absent))) << absent;
  }
  for (const auto& cookie : {app.sign_in("42"), std::string("velk_session=gone"), std::string()}) {
    const auto refused = app.call("GET", "/admin", {{"Cookie", cookie}});
    EXPECT_EQ(refused.status, 303) << cookie;
    EXPECT_EQ(refused.header("location"), "/") << cookie;
    EXPECT_EQ(refused.body, "") << cookie;
  }
}

}  // namespace
