#include "src/http/url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// One resolver for redirects, links and form actions. The copies it replaced
// disagreed: the redirect follower parsed the raw text (so "a b" or "\\host"
// did not resolve, and case was kept), the sign-on's joined it as a browser
// does. The browser's reading is the one every caller needs.
TEST(ResolveUrl, JoinsAsABrowserDoes) {
  struct Case {
    const char* base;
    const char* reference;
    std::optional<std::string> resolved;
  } cases[] = {
      {"https://a.test/x/y?q", "../z", "https://a.test/z"},
      {"https://a.test/dir/", "a b", "https://a.test/dir/a%20b"},
      {"https://a.test/", "HTTPS://CAS.test", "https://cas.test/"},
      {"https://a.test/x", "\\\\b.test\\p", "https://b.test/p"},
      {"https://a.test/x", " /p\t?q=1\n", "https://a.test/p?q=1"},
      {"https://a.test/x", "/caf\xC3\xA9", "https://a.test/caf%C3%A9"},
      {"https://a.test/x", "/100%", "https://a.test/100%25"},
      {"https://a.test/x", "/p#a#b", "https://a.test/p#a%23b"},
      {"https://a.test", "", "https://a.test/"},
      {"https://a.test/p?q=1#frag", "", "https://a.test/p?q=1"},
      {"https://a.test/p", "#top", "https://a.test/p#top"},
      {"https://a.test/p?q=1", "?only=query", "https://a.test/p?only=query"},
      {"https://a.test/", "//b.test/p", "https://b.test/p"},
      {"https://a.test/", "mailto:x@a.test", "mailto:x@a.test"},
      {"relative/page", "/x", std::nullopt},
      {"https://a.test/", "http://[bad", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::http::resolve_url(c.base, c.reference), c.resolved) << c.reference;
}

}  // namespace
