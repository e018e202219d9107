/*
 * Checks how the query, form and JSON extractors turn a request into a typed record or a refusal.
 * The records describe themselves through json_fields(), and two small builders make the requests,
 * so each case differs only in its query, media type or body. A refusal is told by its status: 400
 * for a query that does not fit or JSON that does not parse, 415 for the wrong media type, 422 for
 * a readable body that does not fit the record.
 */
#include "src/web/extract.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk;

struct Week {
  std::string start;
  std::optional<std::int64_t> offset;
  bool fresh = false;
  static constexpr std::string_view json_name = "Week";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    // The three fields differ in what their absence means: without start the record is refused,
    // without offset the optional stays empty, and or_default() lets fresh be left out.
    return std::tuple{field("start", &Week::start), field("offset", &Week::offset),
                      field("fresh", &Week::fresh).or_default()};
  }
};

web::Request with_query(std::string query) {
  web::Request r;
  r.method = "GET";
  r.path = "/x";
  r.query = std::move(query);
  return r;
}

web::Request with_body(std::string type, std::string body) {
  web::Request r;
  r.method = "POST";
  r.path = "/x";
  // An empty type stands for a request with no Content-Type header at all.
  if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

TEST(Extract, QueryDecodesIntoTheRecordOrIsRefusedWith400) {
  // The key other is not a field of Week, so it is ignored even when repeated; only a repeated
  // field of the record is refused. The values arrive as text and are converted, "-3" to a number
  // and "true" to a boolean.
  auto ok = web::extract::query<Week>(with_query("start=2024-09-02&offset=-3&fresh=true&other=1&other=2"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->start, "2024-09-02");
  EXPECT_EQ(ok->offset, -3);
  EXPECT_TRUE(ok->fresh);

  auto minimal = web::extract::query<Week>(with_query("start=a%20b"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->start, "a b");
  EXPECT_FALSE(minimal->offset);

  struct Case {
    const char* query;
    const char* body;
  };
  // Each query has a single fault, so the expected text shows which rule refused it. A boolean
  // must be spelled as a word: 1 is not taken for true.
  for (const Case& c : {
           Case{"", "Failed to deserialize query string: missing field `start`"},
           Case{"start=a&start=b", "Failed to deserialize query string: duplicate field `start`"},
           Case{"start=a&offset=x", "Failed to deserialize query string: invalid type: string \"x\", expected i64"},
           Case{"start=a&fresh=1", "Failed to deserialize query string: invalid type: string \"1\", expected a boolean"},
       }) {
    auto refused = web::extract::query<Week>(with_query(c.query));
    ASSERT_FALSE(refused.ok()) << c.query;
    EXPECT_EQ(refused.error().status, 400) << c.query;
    EXPECT_EQ(refused.error().body, c.body) << c.query;
  }
}

// A record of optional texts only is filled straight from the pairs: it
// must read as any other record does.
struct Span {
  std::optional<std::string> start;
  std::optional<std::string> date;
  static constexpr std::string_view json_name = "Span";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("start", &Span::start), field("date", &Span::date)};
  }
};

TEST(Extract, ARecordOfOptionalTextsReadsAsAnyRecord) {
  struct Case {
    const char* query;
    std::optional<std::string> start, date;
  };
  // A key that is present with no value gives an empty text, while a missing key gives no value:
  // "date=" reads as "", but a query without date leaves nullopt.
  for (const Case& c : {
           Case{"", std::nullopt, std::nullopt},
           Case{"date=20240916&other=1&other=2", std::nullopt, "20240916"},
           Case{"start=a%20b&date=", "a b", ""},
           Case{"start=&x=y", "", std::nullopt},
       }) {
    auto read = web::extract::query<Span>(with_query(c.query));
    ASSERT_TRUE(read.ok()) << c.query;
    EXPECT_EQ(read->start, c.start) << c.query;
    EXPECT_EQ(read->date, c.date) << c.query;
  }
  // Repeated, even when empty the first time.
  for (const char* query : {"start=a&start=b", "start=&date=1&start="}) {
    // In the second query start is first set to an empty text, so the duplicate is found only if
    // having been seen is tracked apart from having content.
    auto refused = web::extract::query<Span>(with_query(query));
    ASSERT_FALSE(refused.ok()) << query;
    EXPECT_EQ(refused.error().status, 400) << query;
    EXPECT_EQ(refused.error().body, "Failed to deserialize query string: duplicate field `start`") << query;
  }
  // The same fault in a form is a 422 that names the form body, where a query gets 400.
  auto form = web::extract::form<Span>(with_body("application/x-www-form-urlencoded", "date=1&date=2"));
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().status, 422);
  EXPECT_EQ(form.error().body, "Failed to deserialize form body: duplicate field `date`");
}

TEST(Extract, FormNeedsItsMediaTypeAndRefusesBadFieldsWith422) {
  // The media type matches whatever its case and with a parameter behind it, and a plus sign in
  // the body decodes to a space.
  auto ok = web::extract::form<Week>(with_body("Application/X-WWW-Form-Urlencoded; charset=UTF-8", "start=x+y"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->start, "x y");

  for (const char* type : {"", "text/plain", "multipart/form-data; boundary=x"}) {
    auto refused = web::extract::form<Week>(with_body(type, "start=x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, 415) << type;
  }
  // Equal values do not excuse the repetition: the field itself may come only once.
  auto repeated = web::extract::form<Week>(with_body("application/x-www-form-urlencoded", "start=a&start=a"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().status, 422);
  EXPECT_EQ(repeated.error().body, "Failed to deserialize form body: duplicate field `start`");
}

TEST(Extract, JsonBodyIsStrict) {
  auto ok = web::extract::json_body<Week>(with_body("application/json", R"({"start":"s","offset":4})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->offset, 4);
  // A type with the +json suffix is accepted as well as application/json, and offset may be left
  // out here too.
  EXPECT_TRUE(web::extract::json_body<Week>(with_body("application/merge-patch+json", R"({"start":"s"})")).ok());

  struct Case {
    const char* type;
    const char* body;
    int status;
  };
  // The first two bodies would fit the record, so only the media type refuses them. The truncated
  // text is not JSON and gets 400; the last three parse but repeat start, lack it or give it a
  // number, and get 422.
  for (const Case& c : {
           Case{"text/plain", R"({"start":"s"})", 415},
           Case{"", R"({"start":"s"})", 415},
           Case{"application/json", R"({"start":)", 400},
           Case{"application/json", R"({"start":"a","start":"b"})", 422},
           Case{"application/json", R"({"offset":1})", 422},
           Case{"application/json", R"({"start":1})", 422},
       }) {
    auto refused = web::extract::json_body<Week>(with_body(c.type, c.body));
    ASSERT_FALSE(refused.ok()) << c.body;
    EXPECT_EQ(refused.error().status, c.status) << c.type << " " << c.body;
    // The refusal is plain text even when the request was JSON.
    EXPECT_EQ(refused.error().header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
