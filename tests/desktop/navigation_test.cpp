/*
 * Checks the rules that decide where an address may go from the desktop window, and the script
 * that hands the local token to the page. The policy tests are tables: each row pairs an address
 * with its expected answer, and the address is streamed into the failure message so that a failing
 * row can be found. The functions under test get just strings and a port, so no server has to run.
 */
#include "desktop/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace velk::desktop;

constexpr std::uint16_t kPort = 43117;

TEST(StartupScript, TokenIsQuotedSoThatTheScriptAssignsExactlyIt) {
  // A quote or backslash gets one backslash in front, and no surrounding quotes are added: these
  // five characters become seven.
  EXPECT_EQ(json_string(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(json_string("0123abcdef"), "0123abcdef");
  const std::string script = init_script(R"(to"k\en)");
  EXPECT_NE(script.find(R"(var token = "to\"k\\en";)"), std::string::npos);
  // The raw token must not appear anywhere in the script, since its quote would end the JavaScript
  // string early.
  EXPECT_EQ(script.find(R"(to"k\en)"), std::string::npos);
  // The cookie and the header carry the token; the opener is the native
  // handler's name.
  EXPECT_NE(script.find(R"("velk_local=" + token + "; path=/; SameSite=Lax")"), std::string::npos);
  EXPECT_NE(script.find(R"(headers.set("X-Velk-Local", token))"), std::string::npos);
  EXPECT_NE(script.find("window.__VELK_LOCAL = token;"), std::string::npos);
  EXPECT_NE(script.find("handlers." + std::string(kOpenHandler) + ".postMessage"), std::string::npos);
}

TEST(AppOrigin, OnlyHttpLoopbackAddressWithTheServersPort) {
  const std::string port = std::to_string(kPort);
  struct Case {
    std::string url;
    bool app;
  };
  // Scheme, host and port must all match. Appending 1 gives port 431171, which a plain prefix test
  // would accept. In the @ row the loopback address and port are user info, and the real host
  // comes after them.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/", true},
      {"http://127.0.0.1:" + port + "/planning?week=1#x", true},
      {"http://localhost:" + port + "/", false},
      {"http://[::1]:" + port + "/", false},
      {"https://127.0.0.1:" + port + "/", false},
      {"http://127.0.0.1:" + port + "1/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:" + port + "@evil.test/", false},
      {"/planning", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.url, kPort), c.app) << c.url;
}

TEST(FilePath, SheetsInAnyLetterCase) {
  for (const char* path : {"/api/emargement/2026-W03.pdf", "/a.PDF", "/a.Xlsx", "/x.pdf"})
    EXPECT_TRUE(is_file_path(path)) << path;
  // The extension must be whole and end the path: xls is not xlsx, and a trailing slash or a
  // missing dot rules the path out.
  for (const char* path : {"/api/emargement/2026-W03", "/a.pdf/", "/pdf", "/a.xls", "", ".pd"})
    EXPECT_FALSE(is_file_path(path)) << path;
}

TEST(NavigationPolicy, PortalStaysWebGoesToTheBrowserRestIsDenied) {
  const std::string app = "http://127.0.0.1:" + std::to_string(kPort);
  struct Case {
    std::string url;
    Navigation decision;
  };
  // The localhost row is not the app's origin, so it leaves for the browser although the port
  // matches. An upper-case scheme still counts as http.
  const Case cases[] = {
      {app + "/", Navigation::Allow},
      {app + "/api/emargement/2026-W03.pdf", Navigation::Allow},
      {"http://localhost:" + std::to_string(kPort) + "/", Navigation::OpenInBrowser},
      {"https://moodle.test/course", Navigation::OpenInBrowser},
      {"HTTP://example.org/", Navigation::OpenInBrowser},
      {"http://example.org/", Navigation::OpenInBrowser},
      {"mailto:someone@example.org", Navigation::Deny},
      {"about:blank", Navigation::Deny},
      {"file:///etc/passwd", Navigation::Deny},
      {"javascript:alert(1)", Navigation::Deny},
      {"", Navigation::Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.url, kPort), c.decision) << c.url;
}

TEST(NewWindowPolicy, FilesGetAWindowPagesReuseTheMainOne) {
  const std::string app = "http://127.0.0.1:" + std::to_string(kPort);
  struct Case {
    std::string url;
    NewWindow decision;
  };
  // Origin outweighs the extension: a PDF on another host goes to the browser, not to a file
  // window.
  const Case cases[] = {
      {app + "/api/emargement/2026-W03.PDF", NewWindow::OpenFileWindow},
      {app + "/api/emargement/2026-W03.xlsx?signer=1", NewWindow::OpenFileWindow},
      {app + "/notes", NewWindow::NavigateMain},
      {app + "/notes?f=a.pdf", NewWindow::NavigateMain},  // only the path counts
      {"https://example.org/a.pdf", NewWindow::OpenInBrowser},
      {"http://example.org/", NewWindow::OpenInBrowser},
      {"tel:+33100000000", NewWindow::Deny},
      {"about:blank", NewWindow::Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_new_window(c.url, kPort), c.decision) << c.url;
}

// Stricter than decide_new_window, which sends plain http to the browser: here the same address is
// refused.
TEST(NewWindowPolicy, PagesMayOpenOnlyHttpsOutside) {
  EXPECT_TRUE(may_open_from_page("https://example.org/"));
  EXPECT_FALSE(may_open_from_page("http://example.org/"));
  EXPECT_FALSE(may_open_from_page("file:///etc/passwd"));
  EXPECT_FALSE(may_open_from_page("mailto:a@b"));
  EXPECT_FALSE(may_open_from_page("nonsense"));
}

TEST(NewWindowPolicy, FileWindowLabelsCountFromZero) {
  // The first label of the process: no other test takes one.
  EXPECT_EQ(next_file_window_label(), "file-0");
  EXPECT_EQ(next_file_window_label(), "file-1");
}

}  // namespace
