#include "core/html.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <mycore/mystring.h>
#include <myhtml/api.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace velk_core::html;

constexpr LazySelector kCells{"table#grid tr > td.x"};
constexpr LazySelector kEither{"b, i"};

TEST(Html, SelectorsMatchInDocumentOrderOnMalformedPages) {
  auto doc = Document::parse(
      "<table id=grid><tr><td class=x>un<td class=y>deux<td class=x>tr<b>o</b>is</tr>"
      "<tr><td class=x>quatre</div></table>");
  auto cells = doc.select(kCells);
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].text(), "un");
  EXPECT_EQ(cells[1].text(), "trois");
  EXPECT_EQ(cells[2].text(), "quatre");
  EXPECT_EQ(cells[1].inner_html(), "tr<b>o</b>is");
  EXPECT_EQ(cells[0].attr("class"), "x");
  EXPECT_EQ(cells[0].attr("id"), std::nullopt);
  EXPECT_EQ(cells[0].name(), "td");
}

TEST(Html, SelectorListsComeBackInDocumentOrder) {
  auto doc = Document::parse("<p><i>1</i><b>2</b><i>3</i></p>");
  auto hits = doc.select(kEither);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].text() + hits[1].text() + hits[2].text(), "123");
}

TEST(Html, ElementSelectLooksBelowTheElementOnly) {
  static constexpr LazySelector kDiv{"div"};
  auto doc = Document::parse("<div id=a><div id=b></div></div>");
  auto outer = doc.select_first(kDiv);
  ASSERT_TRUE(outer);
  auto inner = outer->select(kDiv);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].attr("id"), "b");
}

TEST(Html, EntitiesAndAttributesDecoded) {
  static constexpr LazySelector kLink{"a[href^=\"/x\"]"};
  auto doc = Document::parse("<a href='/x?a=1&amp;b=2' title=\"&eacute;t&eacute;\">A&nbsp;B</a>");
  auto a = doc.select_first(kLink);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->attr("href"), "/x?a=1&b=2");
  EXPECT_EQ(a->attr("title"), "été");
  EXPECT_EQ(a->text(), "A\u00a0B");
}

// A tag left unfinished at the end of the page becomes text, joined to the
// text before it; the parser makes that one string by copying within its own
// buffer, and the copy must come out whole. The library's calls of its
// string append reach the core's (core/modest_append.cpp), which copies
// with memmove, in every build. Shortened from a fuzz finding.
TEST(Html, UnfinishedLastTagJoinsThePrecedingTextWhole) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "mycore_string_append"), reinterpret_cast<void*>(&mycore_string_append));
  struct Case {
    std::string page;
    std::string text;
  } cases[] = {
      {std::string(11, '\t') + "d<tdri\xffsssdd", "dtdri\xffsssdd"},
      {std::string(11, '\t') + "du texte qui suit<tdri\xffsssdd", "du texte qui suittdri\xffsssdd"},
      {std::string(40, '\t') + "d<tdri\xffsssdd", "dtdri\xffsssdd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Document::parse(c.page).root().text(), c.text) << c.page.size();
}

// An overflow planted through the library's own call of the string append
// (a text node's string told it holds 64 bytes where it holds 8) is
// reported as the copy it is: a 32-byte write by memmove, from the core's
// append, called by the library. Run with the sanitizer run's suppression
// file (the death test's child inherits it), this fails when that file
// hides the copy (by the interceptor's name, or by any library frame in its
// stack); a report of the append's later one-byte write does not match.
TEST(HtmlLibraryDeathTest, AnOverflowThroughTheLibrarysStringAppendIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto overflow = [] {
    static constexpr LazySelector kParagraph{"p"};
    auto doc = Document::parse("<p>abc</p>");
    auto paragraph = doc.select_first(kParagraph);
    if (!paragraph || paragraph->children().empty()) return;
    myhtml_tree_node_t* text = paragraph->children().front().raw();
    mycore_string_t* held = myhtml_node_string(text);
    if (held == nullptr) return;
    held->data = static_cast<char*>(std::malloc(8));
    held->size = 64;
    const std::string more(32, 'x');
    myhtml_node_text_set(text, more.data(), more.size(), MyENCODING_DEFAULT);
  };
  EXPECT_DEATH(overflow(),
               "heap-buffer-overflow.*WRITE of size 32 at .*"
               "#0 0x[0-9a-f]+ in (__interceptor_)?memmove[^\n]*\n"
               " *#1 0x[0-9a-f]+ in mycore_string_append [^\n]*core/modest_append\\.cpp:[0-9]+[^\n]*\n"
               " *#2 0x[0-9a-f]+ in myhtml_node_text_set ");
#else
  GTEST_SKIP() << "address-sanitizer builds only";
#endif
}

// A NUL byte is read as U+FFFD. The parser's own handling of one in text
// left a stray byte of the character after it behind, so that a page of
// valid UTF-8 gave text that was not. Shortened from a fuzz finding.
TEST(Html, NulBytesReadAsReplacementCharacters) {
  using namespace std::string_literals;
  const std::string page = "<div class=\"v\">\0\0\xc3\xb4m\0h2t</div><a title=\"x\0\xc3\xa9\">l</a>"s;
  const auto doc = Document::parse(page);
  static constexpr LazySelector kValue{"div.v"};
  static constexpr LazySelector kLink{"a"};
  const auto value = doc.select_first(kValue);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text(), "\ufffd\ufffd\u00f4m\ufffdh2t");
  const auto link = doc.select_first(kLink);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->attr("title"), "x\ufffd\u00e9");
  EXPECT_EQ(Document::parse_fragment(value->inner_html()).root().text(), value->text());
}

// A character-data section after any other token once crashed the
// tag-only pass (shortened from a fuzz finding); it reads as the bogus
// comment it is outside SVG and MathML, up to the next ">".
TEST(Html, NestingDepthReadsCharacterDataSectionsAsComments) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"<p>a</p><![CDATA[", 1},
      {"<![CDATA[x]]>", 0},
      {"<div><![CDATA[<div>]]><div></div>", 2},
      {"<div><![cdata[ x ]]><b><i>", 3},
      {"<div><![CDATA[</div>]]><p><![CDATA[<!-- ]]><div>", 3},
      {"<svg><![CDATA[<g>]]><g><g>", 3},
  };
  for (const auto& [page, depth] : cases) EXPECT_EQ(nesting_depth(page), depth) << page;
}

TEST(Html, BadSelectorIsAnError) {
  for (const char* bad : {"td[", "a >", "a,", "", "td:foo", "div..x", "#", "a[x='y]"}) {
    EXPECT_FALSE(Selector::compile(bad)) << bad;
  }
  for (const char* good : {"a, b", "tr:nth-child(2) > td", "a[href^=\"/x\"]", "input[name=tok]", "td:not(.x)"}) {
    EXPECT_TRUE(Selector::compile(good)) << good;
  }
}

TEST(Html, ConstantsCompileOnceUnderConcurrentCallers) {
  static constexpr LazySelector kRow{"tr td"};
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(8);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        auto doc = Document::parse("<table><tr><td>a<td>b</table>");
        counts[i] += doc.select(kRow).size();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto c : counts) EXPECT_EQ(c, 100u);
  EXPECT_EQ(&kRow.get(), &kRow.get());
}

}  // namespace
