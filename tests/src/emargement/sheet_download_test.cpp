/*
 * Exercises the routes that hand a student the week's attendance sheet, as a workbook or PDF,
 * plain or signed, and the preview of its signatures. Requests go straight to the route's handler,
 * with the sheet lookup and the week load replaced by values the test sets and, where wanted, the
 * drawing too. A request passes through the query, the session, the signer list, the sheet, the
 * week, the stored gesture, the drawing and, for a PDF, the engine. The tests stop it at each of
 * these in turn and check the status, the text and the steps not reached.
 */
#include "src/emargement/download.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/emargement/zip_archive.hpp"
#include "src/emargement/signature/library.hpp"
#include "src/support/log.hpp"
#include "tests/core/signature/gesture_maker.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/sheet_engine.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace velk::emargement {
namespace {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace lib = velk::emargement::signature;
namespace vault = velk_core::signature::vault;
using ::velk::session::UserSession;
using signing::AgendaEvent;
using signing::SignedColumn;
using signing::StudentSheet;

TEST(SheetKey, SuffixThenAnyDayOfTheWeek) {
  // 2025-09-15 is a Monday of ISO week 38.
  const struct {
    std::string key;
    bool valid;
    bool pdf;
  } cases[] = {
      {"20250915.xlsx", true, false}, {"20250915", true, false},       {"20250917.xlsx", true, false},
      {"20250921.pdf", true, true},   {"20250915.pdf", true, true},    {"20250915.PDF", false, false},
      {"20250915.xls", false, false}, {"2025091.xlsx", false, false},  {"20250230.xlsx", false, false},
      {"2025-09-15", false, false},   {"20250915.pdf.xlsx", false, false},
  };
  for (const auto& c : cases) {
    // Any day stands for its week: Wednesday 20250917 and Sunday 20250921 both give Monday
    // 20250915. A key without a suffix means the workbook, suffixes must be lower case, and 30
    // February is no date.
    const auto key = sheet_key(c.key);
    // Stops the test if validity is not as expected, so the refused keys can be skipped on the
    // next line before the optional is read.
    ASSERT_EQ(key.has_value(), c.valid) << c.key;
    if (!key) continue;
    EXPECT_EQ(key->span.key, "20250915") << c.key;
    EXPECT_EQ(key->span.week, 38u) << c.key;
    EXPECT_EQ(key->pdf, c.pdf) << c.key;
  }
}

TEST(SheetFile, Names) {
  const struct {
    std::string last_name;
    std::uint32_t week;
    bool composed, pdf;
    std::string name;
  } cases[] = {
      {"Le Gall", 36, true, false, "Le_Gall_emargement_S36_entete-reconstitue.xlsx"},
      {"RUVORAV", 1, false, true, "RUVORAV_emargement_S01.pdf"},
      {"Lévêque-Œ", 5, false, false, "L_v_que___emargement_S05.xlsx"},
      {"", 52, false, false, "_emargement_S52.xlsx"},
      {"a\"b/c", 10, false, false, "a_b_c_emargement_S10.xlsx"},
  };
  // Each character outside the plain letters and digits becomes one underscore, counted by
  // character and not by byte: "Lévêque-Œ" gives "L_v_que__", and the separator adds the third.
  // Weeks are padded to two digits, and an empty name leaves the leading underscore.
  for (const auto& c : cases) {
    EXPECT_EQ(sheet_file_name(c.last_name, c.week, c.composed, c.pdf), c.name);
  }
}

AgendaEvent lesson(std::string date, std::string start, std::string end, std::string teacher = "M. Prof") {
  AgendaEvent e;
  // Date and start together make the id, so lessons of one week stay distinct as long as no two
  // begin at the same moment.
  e.id = date + start;
  e.title = "Cours";
  e.date = std::move(date);
  e.start = std::move(start);
  e.end = std::move(end);
  e.teachers = {std::move(teacher)};
  return e;
}

std::string base64(const std::string& bytes) {
  // libsodium's length includes the closing zero byte, which is why one character is dropped again
  // after encoding.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A gesture the drawing accepts, for the tests that expect signatures. Its counterpart below is
// refused.
velk_core::signature::capture::SignatureCapture usable_gesture() {
  return velk_test::make_gesture({
      {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
      {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
  });
}

// A gesture kept from before the drawing refused such traces: the pen never
// moves.
velk_core::signature::capture::SignatureCapture still_gesture() {
  return velk_test::make_gesture({{100, 200, 0, 700, {}}});
}

// The log events of `capture` at `level` with `message`; each must carry an
// error field.
std::size_t logged(const support::log::Capture& capture, support::log::Level level, const std::string& message) {
  // Counts exact matches of level and message. The checks inside use EXPECT, so an event without
  // its error field fails the test without cutting the count short.
  std::size_t n = 0;
  for (const auto& e : capture.events()) {
    if (e.level != level || e.message != message) continue;
    ++n;
    EXPECT_EQ(e.module, "velk::emargement::signing");
    bool with_error = false;
    for (const auto& [k, v] : e.fields) with_error = with_error || (k == "error" && !v.empty());
    EXPECT_TRUE(with_error) << message;
  }
  return n;
}

// A signed-in student "u42", the sheet and the week given by the test, and
// counts of what the route asked for.
struct SheetRoute : ::testing::Test {
  velk::testing::HostedApp app;
  std::string cookie;
  SheetOrRefusal sheet;
  // Starts as an empty week, which still gives a plain sheet but has no line to sign.
  signing::WeekOrFailure week = std::vector<AgendaEvent>{};
  int sheet_calls = 0;
  std::vector<std::string> week_keys;
  signing::Drawing draw;  // empty: the engine's

  // Also called by a test in mid-run to put back the accepted sheet after a refusal. The last name
  // and the composed flag set here produce the "Le_Gall_…_entete-reconstitue" file names expected
  // below.
  void SetUp() override {
    StudentSheet s;
    s.header.last_name = "Le Gall";
    s.composed = true;
    sheet = s;
    // The gesture library is written and read with this keyring, so it must be in place before
    // store_gesture is called.
    velk::testing::edit_config(app.state).signature_keys =
        vault::SignatureKeyring(std::move(*vault::SignatureKey::parse(std::string(64, 'a'))), {});
    cookie = app.sign_in("u42");
  }

  // The services of the state as it is now, with the test's sheet, week and
  // drawing in the sheet routes' own.
  app::Services services() {
    // Built anew for every request, so changes that a test makes to the configuration or the
    // drawing between two requests take effect.
    app::Services all = app::build_services(app.state);
    // Works on a copy of the real services and replaces the sheet, the week and the drawing; the
    // other members stay as the application built them.
    signing::SheetServices s = *all.get<signing::SheetServices>();
    // Reads the fixture's sheet when called, not when the services are built, and counts the call
    // so that a test can prove the lookup was not reached.
    s.sheet = [this](UserSession) -> asio::awaitable<SheetOrRefusal> {
      ++sheet_calls;
      co_return sheet;
    };
    s.week_events = [this](UserSession, std::string key,
                           const std::string&) -> asio::awaitable<signing::WeekOrFailure> {
      // Records the key as the route passes it on, which shows that any day has been turned into
      // the Monday of its week.
      week_keys.push_back(key);
      co_return week;
    };
    s.draw = draw;
    all.add(std::move(s));
    return all;
  }
  web::Response answer(std::string_view pattern, web::Request r) {
    // Picks the handler by its pattern and runs it to the end, so no socket is involved.
    return app.run(app::router::bound_row(services(), "GET", pattern)(std::move(r)));
  }

  web::Request request(std::string key, std::string query, bool signed_in = true, std::string suffix = "") {
    web::Request r;
    r.method = "GET";
    r.path = "/api/emargement/" + key + suffix;
    r.query = std::move(query);
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    // The route is chosen by pattern and not by matching the path, so the key parameter has to be
    // filled in here.
    r.params["key"] = std::move(key);
    if (signed_in) r.headers.emplace_back("Cookie", cookie);
    return r;
  }
  web::Response get(std::string key, std::string query = "", bool signed_in = true) {
    return answer("/api/emargement/{key}", request(std::move(key), std::move(query), signed_in));
  }
  web::Response preview(std::string key) {
    return answer("/api/emargement/{key}/signature", request(std::move(key), "", true));
  }
  // A negative expires_in stores a gesture whose lifetime is already over.
  void store_gesture(std::int64_t expires_in = 3600,
                     velk_core::signature::capture::SignatureCapture gesture = usable_gesture()) {
    lib::SignatureLibrary l;
    const std::int64_t now = lib::unix_now();
    l.captures.push_back(lib::StoredCapture{std::move(gesture), now - 10, now + expires_in});
    // In a helper, ASSERT returns from the helper alone, so a failed write is reported but the
    // calling test carries on.
    ASSERT_TRUE(app.run(lib::write(app.state.cache, "u42", l, app.state.config->signature_keys, now)));
  }
  void five_lines() {
    // One lesson a day from Monday to Friday, giving five lines to sign.
    week = std::vector<AgendaEvent>{
        lesson("20250915", "08:00:00", "10:00:00"), lesson("20250916", "08:00:00", "10:00:00"),
        lesson("20250917", "08:00:00", "10:00:00"), lesson("20250918", "08:00:00", "10:00:00"),
        lesson("20250919", "08:00:00", "10:00:00"),
    };
  }
};

TEST_F(SheetRoute, RefusalsComeInTheirOrder) {
  const struct {
    std::string key, query;
    bool signed_in;
    int status;
    std::string body;
  } cases[] = {
      {"nonsense", "", false, 401, ""},
      // The query is read before the session.
      {"20250915.xlsx", "signer=1&signer=1", false, 400, ""},
      {"20250915.xlsx", "signer=1&signer=1", true, 400, ""},
      {"20250915.PDF", "", true, 400, "semaine invalide"},
      {"2025091.xlsx", "", true, 400, "semaine invalide"},
      {"20250230.xlsx", "", true, 400, "semaine invalide"},
      // Outside the signers' list: a bare 404 before any lookup.
      {"20250915.xlsx", "signer=1", true, 404, ""},
  };
  for (const auto& c : cases) {
    const web::Response r = get(c.key, c.query, c.signed_in);
    EXPECT_EQ(r.status, c.status) << c.key << "?" << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.key;
    }
  }
  // Holds for the whole table: whatever the refusal, neither the sheet nor the week was asked for.
  EXPECT_EQ(sheet_calls, 0);
  EXPECT_TRUE(week_keys.empty());
}

TEST_F(SheetRoute, SheetAndWeekRefusalsAreSentUnchanged) {
  sheet = SheetRefusal{SheetRefusal::Kind::NoProfile, "Ton dossier VAZU n'a pas encore été lu — réessaie dans une minute"};
  web::Response r = get("20250915.xlsx");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Ton dossier VAZU n'a pas encore été lu — réessaie dans une minute");
  EXPECT_TRUE(week_keys.empty()) << "no week load after a sheet refusal";

  // Restores the accepted sheet, so the next refusal can only come from the week.
  SetUp();
  week = auth::pass_health::PassAnswer{502, "VAZU injoignable", false};
  r = get("20250917");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "VAZU injoignable");
  // One entry for the two requests: the refused sheet loaded no week, and Wednesday's key was
  // passed on as Monday's.
  EXPECT_EQ(week_keys, std::vector<std::string>{"20250915"});
}

TEST_F(SheetRoute, AnyDayGivesTheWorkbookOfItsWeekUnsignedUnlessSignerIsOne) {
  five_lines();
  // Just the exact value "1" asks for a signed sheet. The signer list is left as configured by
  // default, where signer=1 gives 404, so a 200 here also shows that the other values were read as
  // unsigned.
  for (const std::string query : {"", "signer=true", "signer=yes", "signer=", "other=1"}) {
    const web::Response r = get("20250917.xlsx", query);
    ASSERT_EQ(r.status, 200) << query << r.body;
    EXPECT_EQ(r.header("content-disposition").value_or(""),
              "attachment; filename=\"Le_Gall_emargement_S38_entete-reconstitue.xlsx\"");
    auto zip = zip_archive::Reader::open(r.body);
    ASSERT_TRUE(zip) << query;
    for (std::uint64_t i = 0; i < zip->size(); ++i)
      EXPECT_FALSE(zip->name(i).value_or("").starts_with("xl/media/signature")) << "unsigned sheet carries a signature";
  }
  EXPECT_EQ(week_keys.back(), "20250915");
}

TEST_F(SheetRoute, SignedSheetRefusals) {
  // "*" opens signing to every student. The three refusals that follow share status 409 and are
  // told apart by their text: no line, no gesture, expired gesture.
  velk::testing::edit_config(app.state).signature_users = {"*"};
  // No line: 409 before the library is read.
  web::Response r = get("20250915.xlsx", "signer=1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Aucun créneau à signer cette semaine.");
  // Without signer the empty week still gives a sheet.
  EXPECT_EQ(get("20250915.xlsx").status, 200);

  five_lines();
  r = get("20250915.xlsx", "signer=1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, std::string(signing::kNoSignature));

  store_gesture(-5);  // written, then expired at the next load
  r = get("20250915.xlsx", "signer=1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, std::string(signing::kExpired));
}

TEST_F(SheetRoute, GestureTheDrawingRefusesGives422) {
  velk::testing::edit_config(app.state).signature_users = {"u42"};
  five_lines();
  store_gesture(3600, still_gesture());
  // Makes sure of the premise: if the drawing's own check came to accept this gesture, the 422
  // below would no longer test what it should.
  ASSERT_FALSE(velk_core::emargement::signing::check_usable(still_gesture()).ok());
  support::log::Capture capture;
  // Both requests run before the loop body starts, one for the sheet and one for the preview, and
  // must be refused alike.
  for (const web::Response& r : {get("20250915.xlsx", "signer=1"), preview("20250917")}) {
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, std::string(signing::kUnreproducible));
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(logged(capture, support::log::Level::Info, "emargement: the recorded gesture cannot be signed with"), 2u);
}

TEST_F(SheetRoute, DrawingThatDoesNotCompleteGives500AndSigningGoesOn) {
  velk::testing::edit_config(app.state).signature_users = {"*"};
  five_lines();
  store_gesture();
  // Stands in for a drawing that breaks off with an exception instead of returning a SignError.
  // The route has to catch it and answer 500.
  draw = [](const auto&, std::string_view, std::string_view,
            std::size_t) -> velk_core::Result<SignedColumn, velk_core::emargement::signing::SignError> {
    throw std::runtime_error("rasteriser out of memory");
  };
  support::log::Capture capture;
  // The PDF request gets this 500 and not the 503 for a missing engine, so the signatures are
  // drawn before the conversion is considered.
  for (const web::Response& r : {get("20250915.xlsx", "signer=1"), preview("20250915"), get("20250915.pdf", "signer=1")}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, std::string(signing::kFailed));
  }
  EXPECT_EQ(logged(capture, support::log::Level::Error, "emargement: drawing the signatures panicked"), 3u);
  // The pool and the route are still fit for the next student.
  draw = {};
  // The empty drawing makes the next request use the engine's own again, with the same stored
  // gesture.
  const web::Response again = get("20250915.xlsx", "signer=1");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(preview("20250915").status, 200);
}

TEST_F(SheetRoute, SignerListIsExactAndCaseSensitive) {
  // Near misses for "u42": other case, a shorter and a longer id, and a doubled star, which is not
  // the wildcard. The unsigned sheet stays available to a student outside the list.
  velk::testing::edit_config(app.state).signature_users = {"U42", "u4", "u42x", "**"};
  five_lines();
  EXPECT_EQ(get("20250915.xlsx", "signer=1").status, 404);
  EXPECT_EQ(preview("20250915").status, 404);
  EXPECT_EQ(get("20250915.xlsx").status, 200);
}

TEST_F(SheetRoute, PreviewEqualsTheFirstLinesOfTheSignedSheet) {
  velk::testing::edit_config(app.state).signature_users = {"other", "u42"};
  five_lines();
  store_gesture();

  // Asks by Wednesday, while the comparison below uses Monday's key; both must lead to the same
  // drawing.
  const web::Response p = preview("20250917");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.header("cache-control").value_or(""), "no-store, must-revalidate");
  const json::Value body = json::parse(p.body).value();
  EXPECT_EQ(body["lines"].get<int>(), 5);
  EXPECT_EQ(body["gestures"].get<int>(), 1);
  // The preview stops at three images although the week has five lines.
  ASSERT_EQ(body["images"].size(), 3u);
  // Searched in the raw text because the parsed value does not show the order in which the keys
  // were sent.
  EXPECT_TRUE(p.body.find("\"gestures\":1,\"images\":[{\"height\":") != std::string::npos) << p.body;
  EXPECT_TRUE(body["images"][0]["src"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

  // The same pictures as the first lines of the week's signed column.
  const auto full = app.run(signing::signed_column(*services().get<signing::SheetServices>(), "u42", "20250915", 5));
  ASSERT_TRUE(std::holds_alternative<SignedColumn>(full));
  const auto& images = std::get<SignedColumn>(full).images;
  ASSERT_EQ(images.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Compared to the byte, so the drawing must give the same result each time for the same
    // student, week and number of lines. Anything random in it would make the preview differ from
    // the sheet.
    EXPECT_EQ(body["images"][i]["src"].get<std::string>(), "data:image/png;base64," + base64(images[i].png)) << i;
    EXPECT_EQ(body["images"][i]["width"].get<std::uint32_t>(), images[i].width);
  }

  const web::Response signed_sheet = get("20250915.xlsx", "signer=1");
  ASSERT_EQ(signed_sheet.status, 200) << signed_sheet.body;
  auto zip = zip_archive::Reader::open(signed_sheet.body);
  ASSERT_TRUE(zip);
  std::size_t pictures = 0;
  for (std::uint64_t i = 0; i < zip->size(); ++i)
    if (zip->name(i).value_or("").starts_with("xl/media/signature")) ++pictures;
  // The signed workbook holds a picture for every line, not just the three that the preview shows.
  EXPECT_EQ(pictures, 5u);

  // Two lines preview two images.
  week = std::vector<AgendaEvent>{lesson("20250915", "08:00:00", "10:00:00"), lesson("20250916", "08:00:00", "10:00:00")};
  const json::Value two = json::parse(preview("20250915").body).value();
  EXPECT_EQ(two["images"].size(), 2u);
  EXPECT_EQ(two["lines"].get<int>(), 2);
}

TEST_F(SheetRoute, PreviewRefusals) {
  // Outside the list, without cookie, stale session: bare 404.
  EXPECT_EQ(preview("20250915").status, 404);
  velk::testing::edit_config(app.state).signature_users = {"*"};
  // The preview answers 404 to a signed-out visitor, where the sheet route answers 401.
  EXPECT_EQ(answer("/api/emargement/{key}/signature", request("20250915", "", false)).status, 404) << "signed out";
  // The preview takes a bare day, so "20250915.pdf", valid for the sheet route, is refused here.
  // The last key is valid and fails later, on the empty week.
  const struct {
    std::string key;
    int status;
    std::string body;
  } cases[] = {
      {"2025091", 400, "semaine invalide"},
      {"20250915.pdf", 400, "semaine invalide"},
      {"20250230", 400, "semaine invalide"},
      {"20250915", 409, "Aucun créneau à signer cette semaine."},
  };
  for (const auto& c : cases) {
    const web::Response r = preview(c.key);
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(r.body, c.body) << c.key;
  }
  // Without a sheet the preview still goes on (no gesture here).
  sheet = SheetRefusal{SheetRefusal::Kind::CannotCompose, "refused"};
  five_lines();
  // Getting as far as the missing gesture shows that the refused sheet did not stop the preview.
  const web::Response r = preview("20250915");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, std::string(signing::kNoSignature));
}

TEST_F(SheetRoute, PdfWithoutEngineIs503WhileTheWorkbookStays) {
  five_lines();
  // Sunday still belongs to the week of Monday 20250915, and the workbook needs no conversion
  // engine.
  EXPECT_EQ(get("20250921.xlsx").status, 200);
  const web::Response r = get("20250921.pdf");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, std::string(kNoConversion));
}

TEST_F(SheetRoute, SignedPdfThroughTheEngineCarriesTheLetterhead) {
  fakes::FakeServer fake;
  fakes::FakeSheetEngine engine{fake};
  // Sends the application's outgoing requests to the fake server. This and the engine address must
  // be set before the request, since the services are built from the state at that point.
  app.state.use_transport(fake.client_options());
  velk::testing::edit_config(app.state).sheet_engine_url = engine.base();
  velk::testing::edit_config(app.state).signature_users = {"u42"};
  five_lines();
  store_gesture();
  const web::Response r = get("20250921.pdf", "signer=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/pdf");
  EXPECT_EQ(r.header("content-disposition").value_or(""),
            "attachment; filename=\"Le_Gall_emargement_S38_entete-reconstitue.pdf\"");
  EXPECT_TRUE(r.body.starts_with("%PDF-"));
  // The letterhead is added to the PDF the engine returns, so finding it here shows that the stamp
  // was applied after conversion.
  EXPECT_NE(r.body.find("/VelkHead"), std::string::npos);
  const auto sent = fake.requests_to(fakes::FakeSheetEngine::kHost, fakes::FakeSheetEngine::kPath);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 1u);
  // Opens the uploaded part as a zip archive, the container of an xlsx file, to show that the
  // engine received a readable workbook.
  auto zip = zip_archive::Reader::open(sent[0].parts[0].content);
  ASSERT_TRUE(zip) << "the engine got the signed workbook";
}

}  // namespace
}  // namespace velk::emargement
