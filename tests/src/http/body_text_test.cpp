/*
 * Checks how the bytes of an answer become UTF-8 text: the charset in the content type picks the
 * decoding, and an unknown name falls back to UTF-8 with a warning. Log events are recorded by a
 * Capture, and a helper flattens its warnings into plain strings that the tests compare whole.
 */
#include "src/http/body_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/support/log.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velk::support::log::Capture;

// Fields are appended in their stored order, so a message "m" with the field charset=x becomes "m
// charset=x".
std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level != velk::support::log::Level::Warn) continue;
    std::string line = e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    out.push_back(line);
  }
  return out;
}

TEST(BodyText, TheAnswersContentTypeDecides) {
  velk::http::Response answer;
  // Neither the header's name nor the parameter's is matched by case, and the quotes are not part
  // of the charset.
  answer.headers = {{"Content-TYPE", "text/html; Charset=\"Windows-1252\""}};
  answer.body = "Caf\xE9 \x80";
  EXPECT_EQ(velk::http::body_text(answer), "Café €");
  // Without a header, bytes that are not UTF-8 are read as windows-1252,
  // as a browser reads them; an upload part's text stays UTF-8.
  answer.headers.clear();
  EXPECT_EQ(velk::http::body_text(answer), "Café €");
  EXPECT_EQ(velk::http::decode_text(answer.body, ""), "Caf\uFFFD \uFFFD");
}

TEST(BodyText, AnUnknownCharsetIsLoggedOnceByNameWithoutTheText) {
  Capture capture;
  EXPECT_EQ(velk::http::decode_text("secret caf\xC3\xA9", "text/plain; charset=x-klingon"), "secret café");
  EXPECT_THAT(warnings(capture), ElementsAre("unknown charset, read as UTF-8 charset=x-klingon"));
  for (const auto& e : capture.events()) {
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  }

  Capture second;
  // The name comes from outside: it is cut short and kept printable.
  velk::http::decode_text("a", "text/plain; charset=\"x\tklingon-" + std::string(80, 'z') + "\"");
  // The tab becomes '?', and the name stops at 40 characters: "x?klingon-" takes 10, which leaves
  // room for 30 of the 80 z's.
  EXPECT_THAT(warnings(second),
              ElementsAre("unknown charset, read as UTF-8 charset=x?klingon-" + std::string(30, 'z')));

  Capture known;
  velk::http::decode_text("a", "text/plain; charset=iso-8859-15");
  velk::http::decode_text("a", "text/plain");
  EXPECT_THAT(warnings(known), IsEmpty());
}

}  // namespace
