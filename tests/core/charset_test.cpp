/*
 * Checks which charset a run of bytes is read in and what UTF-8 comes out of it. With to_utf8 a
 * byte-order mark decides first, then the declared name, and UTF-8 is the fallback. With
 * to_utf8_as_browser the start is a whole content type, and an HTML page may also declare its
 * charset in a meta tag before the choice falls to UTF-8 or windows-1252. Both return the text
 * together with a charset_known flag. The rules are kept as rows of tables, so a new rule is
 * mostly a new row.
 */
#include "core/charset.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace {

namespace charset = velk_core::charset;
using namespace std::string_literals;

// In the malformed row 0xC3 wants a continuation byte and meets "(", so it alone becomes U+FFFD
// and the "(" stays. 0xF0 0x9F 0x98 is a good start of a four-byte sequence cut short, so the
// three bytes give one mark. In the surrogate row 0xED cannot be followed by 0xA0, so no run forms
// and each of the three bytes gets its own mark.
TEST(Charset, DeclaredCharsetReadTheWayABrowserReadsIt) {
  const struct {
    const char* why;
    // A std::string, so that a name can contain a NUL; the s suffix on such literals keeps the
    // bytes after it, which a conversion from const char* would drop.
    std::string charset;
    // Some literals are split after a hex escape because an escape swallows all hex digits that
    // follow: "\x93" joined directly to "caf" would be a single escape running through c, a and f.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"windows-1252 quotes, ligature and euro", "windows-1252", "l\x92\x9C" "uf \xE0 5 \x80", "l’œuf à 5 €"},
      {"ISO-8859-1 read as windows-1252", "iso-8859-1", "l\x92\x9C" "uf \xE0 5 \x80", "l’œuf à 5 €"},
      {"an alias of it", "latin1", "\x93" "caf\xE9\x94", "“café”"},
      {"another spelling ICU matches", "iso8859-1", "\x85", "…"},
      {"US-ASCII too", "us-ascii", "\x96 \xE9", "– é"},
      {"and its short name", "ascii", "\x80", "€"},
      {"the bytes windows-1252 leaves free are the C1 controls", "iso-8859-1", "\x81\x8D", "\u0081\u008D"},
      {"ISO-8859-15 has the euro at 0xA4", "iso-8859-15", "\xA4 \xBD \xE9", "€ œ é"},
      {"and its 0x80-0x9F are controls", "iso-8859-15", "\x92", "\u0092"},
      {"UTF-8 as it is", "utf-8", "l’œuf à 5 €", "l’œuf à 5 €"},
      {"malformed UTF-8: each maximal bad run becomes one U+FFFD", "utf-8", "a\xC3(b\xF0\x9F\x98z",
       "a\uFFFD(b\uFFFDz"},
      {"a UTF-16 surrogate written in UTF-8 is malformed", "utf-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"no charset is UTF-8", "", "caf\xC3\xA9 \xE9", "café \uFFFD"},
      {"an unknown name is UTF-8", "x-klingon", "caf\xC3\xA9 \xE9", "café \uFFFD"},
      {"UTF-7 is refused like an unknown name", "utf-7", "+AGEAYgBj-", "+AGEAYgBj-"},
      {"a NUL ends no name early", "utf-8\0junk"s, "\xE9", "\uFFFD"},
      {"a UTF-8 byte-order mark decides over the charset", "windows-1252", "\xEF\xBB\xBF" "caf\xC3\xA9", "café"},
      {"a UTF-16LE one too", "iso-8859-1", "\xFF\xFE" "c\0\xE9\0"s, "cé"},
      {"and a UTF-16BE one", "", "\xFE\xFF\0c\0\xE9"s, "cé"},
      {"UTF-16 without a mark is little-endian", "utf-16", "c\0\xE9\0"s, "cé"},
      {"an unassigned byte is U+FFFD, never ICU's U+001A", "shift_jis", "a\xFF", "a\uFFFD"},
      {"so is an unassigned byte of a single-byte charset", "iso-8859-8", "\xA1", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto decoded = charset::to_utf8(c.bytes, c.charset);
    EXPECT_EQ(decoded.text, c.text);
    // A failed EXPECT_EQ does not end the row, so invalid output is still reported as such when
    // the text differs too.
    EXPECT_TRUE(velk_core::unicode::is_valid_utf8(decoded.text));
  }
}

TEST(Charset, OnlyANameNoConverterAnswersToIsUnknown) {
  // Looping over std::string keeps the NUL in the third name. As a C string it would shrink to
  // "utf-8", which is known, and the expectation would fail.
  for (const std::string& name : {"x-klingon"s, "utf-7"s, "utf-8\0junk"s, "8859"s}) {
    EXPECT_FALSE(charset::to_utf8("a", name).charset_known) << name;
  }
  // The empty name counts as known: nothing was declared, so nothing was misunderstood, even
  // though the text is read as UTF-8 just as for an unknown name.
  for (const char* name : {"", "utf-8", "UTF8", "Windows-1252", "latin-1", "iso-8859-15", "koi8-r"}) {
    EXPECT_TRUE(charset::to_utf8("a", name).charset_known) << name;
  }
  // A byte-order mark decides before the name is looked at.
  EXPECT_TRUE(charset::to_utf8("\xEF\xBB\xBF" "a", "x-klingon").charset_known);
}

// The value comes back in lower case and without its quotes, with an escaped quote inside it
// unescaped. Quoted text is passed over as a whole, so the charset=x inside the name parameter is
// not taken. A missing parameter and a quote left open both give an empty string.
TEST(Charset, TheCharsetParameterOfAContentType) {
  const struct {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"text/html; charset=Windows-1252", "windows-1252"},
      {"text/html;charset=\"ISO-8859-15\"", "iso-8859-15"},
      {"text/html ; CharSet = utf-8 ; q=1", "utf-8"},
      {"text/plain; name=\"a;charset=x\"; charset=latin1", "latin1"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; format=flowed", ""},
      {"text/html; charset=\"utf-8", ""},  // a quote left open
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset::of_content_type(c.content_type), c.charset) << c.content_type;
}

}  // namespace

namespace {

// "Œuvre de Gaëlle Müller — 5 €" in windows-1252 and in ISO-8859-15, which
// put "€" and "Œ" at different bytes: a page read in the wrong one shows it.
const std::string kText = "Œuvre de Gaëlle Müller — 5 €";
// 0x8C is the "Œ", 0x97 the long dash and 0x80 the euro. Standing alone, such bytes are not valid
// UTF-8, which is what sends the undeclared rows to windows-1252.
const std::string k1252 = "\x8Cuvre de Ga\xEBlle M\xFCller \x97 5 \x80";
const std::string k885915 = "\xBCuvre de Ga\xEBlle M\xFCller - 5 \xA4";
// ISO-8859-15 has no long dash, so its sample uses a hyphen and needs an expected text of its own.
const std::string kText885915 = "Œuvre de Gaëlle Müller - 5 €";

// A page whose head declares `meta`, then the text.
std::string page(const std::string& meta, const std::string& text) {
  // The markup is ASCII, so the same function builds the raw page in either single-byte charset
  // and the expected page in UTF-8.
  return "<!DOCTYPE html><html><head><title>x</title>" + meta + "</head><body>" + text + "</body></html>";
}

// For HTML the order is byte-order mark, known header charset, meta within the first 1024 bytes,
// then UTF-8 if the bytes are valid and windows-1252 if not. Plain text skips the meta step, so
// 0xBC and 0xA4 come out as U+00BC and U+00A4 instead of "Œ" and "€". JSON never falls back to
// windows-1252, so its lone 0xE9 becomes U+FFFD.
TEST(BrowserReading, UndeclaredTextIsReadAsBrowsersReadIt) {
  const struct {
    const char* what;
    std::string content_type;
    std::string bytes;
    // Decoding leaves the meta tag as it stands, so expected pages repeat it; a byte-order mark is
    // dropped.
    std::string text;
  } cases[] = {
      {"valid UTF-8", "text/html", page("", kText), page("", kText)},
      {"not UTF-8: windows-1252", "text/html", page("", k1252), page("", kText)},
      {"no content type at all", "", page("", k1252), page("", kText)},
      {"meta charset", "text/html", page("<meta charset=\"iso-8859-15\">", k885915),
       page("<meta charset=\"iso-8859-15\">", kText885915)},
      {"meta charset unquoted, upper case", "text/html", page("<META CHARSET=ISO-8859-15/>", k885915),
       page("<META CHARSET=ISO-8859-15/>", kText885915)},
      {"meta http-equiv", "text/html",
       page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\">", k885915),
       page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\">", kText885915)},
      {"content without http-equiv says nothing", "text/html",
       page("<meta content=\"text/html; charset=iso-8859-15\">", k1252),
       page("<meta content=\"text/html; charset=iso-8859-15\">", kText)},
      {"meta inside a comment says nothing", "text/html", page("<!-- <meta charset=iso-8859-15> -->", k1252),
       page("<!-- <meta charset=iso-8859-15> -->", kText)},
      {"meta in another tag's attribute says nothing", "text/html",
       page("<p title='<meta charset=iso-8859-15>'>", k1252), page("<p title='<meta charset=iso-8859-15>'>", kText)},
      {"an unknown meta charset, then a known one", "text/html",
       page("<meta charset=x-klingon><meta charset=iso-8859-15>", k885915),
       page("<meta charset=x-klingon><meta charset=iso-8859-15>", kText885915)},
      {"a UTF-16 meta means UTF-8", "text/html", page("<meta charset=utf-16>", kText),
       page("<meta charset=utf-16>", kText)},
      {"meta past the first 1024 bytes says nothing", "text/html",
       std::string(1100, ' ') + page("<meta charset=iso-8859-15>", k1252),
       std::string(1100, ' ') + page("<meta charset=iso-8859-15>", kText)},
      {"the header's charset wins over the meta", "text/html; charset=windows-1252",
       page("<meta charset=iso-8859-15>", k1252), page("<meta charset=iso-8859-15>", kText)},
      {"an unknown header charset leaves the meta to decide", "text/html; charset=x-klingon",
       page("<meta charset=iso-8859-15>", k885915), page("<meta charset=iso-8859-15>", kText885915)},
      {"a byte-order mark wins over the header", "text/html; charset=windows-1252", "\xEF\xBB\xBF" + kText, kText},
      {"a byte-order mark wins over the meta", "text/html", "\xEF\xBB\xBF" + page("<meta charset=iso-8859-15>", kText),
       page("<meta charset=iso-8859-15>", kText)},
      {"plain text without charset: windows-1252 when not UTF-8", "text/plain", k1252, kText},
      {"plain text never looks for a meta", "text/plain", "<meta charset=iso-8859-15>" + k885915,
       "<meta charset=iso-8859-15>" + std::string("\u00BCuvre de Ga\u00EBlle M\u00FCller - 5 \u00A4")},
      {"JSON without charset stays UTF-8", "application/json", "\"Caf\xE9\"", "\"Caf\uFFFD\""},
  };
  for (const auto& c : cases) {
    const auto read = charset::to_utf8_as_browser(c.bytes, c.content_type);
    EXPECT_EQ(read.text, c.text) << c.what;
    // Only an unknown name in the header clears the flag, even when a meta then supplies the right
    // charset. The row with x-klingon in a meta has a plain "text/html" header and so expects
    // true.
    EXPECT_EQ(read.charset_known, c.content_type.find("klingon") == std::string::npos) << c.what;
  }
}

// An empty result means no usable declaration. The content attribute counts only beside an
// http-equiv of content-type, in either order, so the refresh row gives nothing. The tag name must
// match whole, which rules out "metal".
TEST(BrowserReading, PrescanFindsTheFirstUsableDeclaration) {
  const struct {
    std::string head;
    const char* charset;
  } cases[] = {
      {"<meta charset=\"windows-1252\">", "windows-1252"},
      {"<meta http-equiv=content-type content='text/html;charset=\"ISO-8859-15\"'>", "iso-8859-15"},
      {"<meta content=\"text/html; charset=koi8-r\" http-equiv=\"Content-Type\">", "koi8-r"},
      {"<meta charset=\"windows-1252\" charset=\"koi8-r\">", "windows-1252"},  // a repeated attribute is ignored
      {"<meta http-equiv=\"refresh\" content=\"0; charset=koi8-r\">", ""},
      {"<metal charset=koi8-r>", ""},
      {"<meta charset=\"x-klingon\">", ""},
      {"<meta charset=\"koi8-r", ""},  // an attribute left open
      {"<!--> <meta charset=koi8-r>", "koi8-r"},  // "<!-->" is a whole comment
      {"<?xml version=\"1.0\"?><meta charset=koi8-r>", "koi8-r"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset::prescan_meta_charset(c.head), c.charset) << c.head;
}

}  // namespace
