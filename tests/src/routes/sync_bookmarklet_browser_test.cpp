// The grades bookmarklet as a student runs it: the link of the portal's
// "/sync" page followed in a headless browser tab of the intranet, on the
// intranet's own host name (resolved to the fake, over TLS with the test
// certificate). The script reads the tab's intranet session, posts the
// report to the portal, and the sync page then shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "src/modules/sync.hpp"
#include "src/routes/sync.hpp"
#include "src/support/runtime.hpp"
#include "tests/fakes/intranet_tab.hpp"
#include "tests/fakes/tls.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/hosted_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace asio = boost::asio;
namespace sync = velk::routes::sync;
namespace grades_sync = velk::modules::sync;
using velk::fakes::FakeIntranetTab;
using velk::testing::Browser;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;
using json = nlohmann::json;

// What Chromium is told to trust: the SHA-256 of the fake's public key.
std::string spki_pin(const std::string& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool done = n > 0 && EVP_Digest(der, static_cast<std::size_t>(n), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  X509_free(cert);
  return done ? velk::testing::base64(std::string(reinterpret_cast<char*>(digest), size)) : std::string();
}

// The school's report export, with markup of its own in a unit label and a
// subject: none of it may reach the portal's page as markup.
std::string hostile_export() {
  std::ifstream in(std::string(VELK_FIXTURES) + "/grades/report.html", std::ios::binary);
  std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string label = "Evaluation INF110 - Informatique";
  html.replace(html.find(label), label.size(),
               "Evaluation INF110 - Informatique<img src=x id=injected onerror=\"window.injected=1\">");
  html.replace(html.find(">Projet<"), 8, "><b id=\"injected-b\">Projet</b><");
  return html;
}

constexpr const char* kElsewhere = "a.test";  // another site the certificate names

constexpr const char* kToast = "(document.getElementById('velk-toast') || {}).textContent";

class Bookmarklet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(velk::testing::kChromium)) GTEST_SKIP() << "chromium is not installed";
    auto bound = velk::web::serve(server_.io, "127.0.0.1", 0, app_);
    ASSERT_TRUE(bound);
    base_ = "http://127.0.0.1:" + std::to_string(bound->port);
    // The portal's public address, as the deployment sets it; the
    // intranet is the one whose host name the script checks.
    velk::testing::edit_config(server_.state).public_url = base_ + "/";
    velk::testing::edit_config(server_.state).addresses.pass_base = vazu_.origin();
    auto inner = velk::app::build_router(server_.state, nullptr);
    app_->body_limit = inner->body_limit;
    app_->handle = inner->handle;
    vazu_.set_report_html(hostile_export());

    guard_.emplace(asio::make_work_guard(server_.io));
    server_.io.restart();
    loop_.emplace(server_.io, velk::testing::kRuntimeThreads);
    const std::string pin = spki_pin(velk::fakes::shared_pki().cert_file);
    ASSERT_FALSE(pin.empty());
    const std::string fake = " 127.0.0.1:" + std::to_string(server_.fake.port());
    browser_ = Browser::launch(dir_.path(), {"--host-resolver-rules=MAP " + std::string(FakeIntranetTab::kHost) +
                                                 ":443" + fake + ", MAP " + kElsewhere + ":443" + fake,
                                             "--ignore-certificate-errors-spki-list=" + pin});
    server_.fake.answer(kElsewhere, "GET", "/",
                        velk::fakes::Script{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><p>ailleurs</p>"});
    ASSERT_TRUE(browser_);
  }

  void TearDown() override {
    browser_.reset();
    guard_.reset();
    server_.io.stop();
    loop_.reset();
  }

  // The sync page's bookmarklet link.
  std::string open_sync_page() {
    browser_->navigate(base_ + "/sync");
    const json href = browser_->eval("document.querySelector('a.bm').getAttribute('href')");
    return href.is_string() ? href.get<std::string>() : "";
  }

  // Follows the link in the current tab, as a click on the bookmark does.
  void click_bookmark(const std::string& href) { browser_->eval("location.href = " + json(href).dump() + ", 0"); }

  std::string toast() {
    const json t = browser_->eval(kToast);
    return t.is_string() ? t.get<std::string>() : "";
  }

  bool toast_reads(const std::string& text) {
    return browser_->wait_for(std::string(kToast) + " === " + json("VELK — " + text).dump(), 30s);
  }

  std::size_t viewer_requests() {
    std::size_t n = 0;
    for (const auto& r : server_.fake.requests())
      n += r.host == FakeIntranetTab::kHost && r.path == FakeIntranetTab::kViewerPath;
    return n;
  }

  velk::testing::HostedServer server_;
  FakeIntranetTab vazu_{server_.fake};
  std::shared_ptr<velk::web::App> app_ = std::make_shared<velk::web::App>();
  std::string base_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::optional<velk::support::runtime::Runners> loop_;
  velk::testing::TempDir dir_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(Bookmarklet, PostsTheTabsReportAndTheSyncPageShowsItAsText) {
  const std::string href = open_sync_page();
  ASSERT_THAT(href, HasSubstr("s.src='" + base_ + "/static/sync-bookmarklet.js?t="));
  const auto at = href.find("?t=") + 3;
  const std::string token = href.substr(at, href.find('&', at) - at);
  ASSERT_TRUE(grades_sync::is_sync_token(token)) << token;

  browser_->navigate(vazu_.origin() + "/");
  ASSERT_EQ(browser_->eval("location.hostname"), json(FakeIntranetTab::kHost));
  click_bookmark(href);
  ASSERT_TRUE(toast_reads("notes envoyées ✓ retourne sur l’onglet VELK")) << toast();
  // The tab's session went with every intranet request.
  for (const auto& r : server_.fake.requests()) {
    if (r.host != FakeIntranetTab::kHost || r.path == "/") continue;
    EXPECT_THAT(r.header("cookie"), HasSubstr(FakeIntranetTab::kCookie)) << r.path;
  }
  EXPECT_EQ(viewer_requests(), 1u);

  browser_->navigate(base_ + "/sync");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('status').textContent === 'Dernière synchro reçue.'", 30s))
      << browser_->eval("document.getElementById('status').textContent");
  const json rows = browser_->eval("[...document.querySelectorAll('#rows tr')].map(r => r.textContent)");
  ASSERT_TRUE(rows.is_array());
  const std::string all = rows.dump();
  // The export's units as the server read them.
  EXPECT_EQ(rows, json::parse(R"(["INF11012.25/20C6.00","MTS110 (ratt.)8.00/20E6.00","ENT120——6.00"])"));
  EXPECT_EQ(browser_->eval("!!document.getElementById('injected') || !!document.getElementById('injected-b') || "
                           "!!window.injected"),
            json(false));
  EXPECT_THAT(browser_->eval("document.getElementById('gpa').textContent").get<std::string>(), HasSubstr("GPA"));
  // The page has nothing left to do (no poll once the report is shown); what
  // it reported came before the answers above.
  EXPECT_THAT(browser_->problems(), IsEmpty());
  browser_->set_viewport(900, 900);
  browser_->screenshot(dir_.path() / "sync-after-bookmarklet.png");
  if (const char* keep = std::getenv("VELK_SCREENSHOTS")) {
    std::filesystem::copy_file(dir_.path() / "sync-after-bookmarklet.png",
                               std::filesystem::path(keep) / "sync-after-bookmarklet.png",
                               std::filesystem::copy_options::overwrite_existing);
  }

  browser_.reset();
  guard_.reset();
  server_.io.stop();
  loop_.reset();
  const auto meta = server_.cached<grades_sync::SyncMeta>(grades_sync::meta_key(token));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->user_id, "4711");
  EXPECT_EQ(meta->name, "");
}

TEST_F(Bookmarklet, RefusesOutsideTheIntranetAndWithoutItsSession) {
  const std::string href = open_sync_page();
  ASSERT_FALSE(href.empty());

  // On another site: nothing is read or sent.
  browser_->navigate(std::string("https://") + kElsewhere + "/");
  click_bookmark(href);
  EXPECT_TRUE(toast_reads(std::string("ouvre d'abord VAZU (") + FakeIntranetTab::kHost + ") puis clique le favori"))
      << toast();

  // An intranet tab that is signed out.
  browser_->navigate(vazu_.origin() + "/");
  browser_->call("Network.clearBrowserCookies");
  click_bookmark(href);
  EXPECT_TRUE(toast_reads("session VAZU introuvable — reconnecte-toi à VAZU puis réessaie")) << toast();
  EXPECT_EQ(viewer_requests(), 0u);

  // Signed in, but the report cannot be read: the post still goes, empty.
  vazu_.set_report_html("");
  browser_->navigate(vazu_.origin() + "/");
  click_bookmark(href);
  EXPECT_TRUE(toast_reads("aucune note trouvée sur VAZU")) << toast();
}

}  // namespace
