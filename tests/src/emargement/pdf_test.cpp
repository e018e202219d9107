/*
 * Sends a workbook through the conversion client to a fake sheet engine and checks the request,
 * the stamped PDF that comes back and the error text for each failure. The address is checked
 * first, then the answer's status, then the PDF marker, and the letterhead is stamped last. The
 * captured log matters because a stamp that cannot be applied is reported there and not as an
 * error.
 */
#include "src/emargement/pdf.hpp"

#include <gtest/gtest.h>

#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/sheet_engine.hpp"

namespace {

namespace asio = boost::asio;
namespace pdf = velk::emargement::pdf;
using velk::fakes::FakeServer;
using velk::fakes::FakeSheetEngine;
using velk::fakes::Script;

// The order of the members matters: the engine is built on the fake server, and the client on the
// io context and the fake's options.
struct SheetEngineTest : ::testing::Test {
  asio::io_context io;
  FakeServer fake;
  FakeSheetEngine engine{fake};
  velk::support::log::Capture capture;
  // The client's own deadlines: a slow, instrumented run still meets them.
  velk::http::Client client{io, fake.client_options({})};

  velk_core::Result<std::string, pdf::ConvertError> convert(std::string url, const std::string& token = "t0k") {
    return convert_with(client, std::move(url), token);
  }
  // Takes the client as a parameter so that a test can use one with a shorter deadline.
  velk_core::Result<std::string, pdf::ConvertError> convert_with(velk::http::Client& through, std::string url,
                                                                 const std::string& token = "t0k") {
    return velk::fakes::run(io, pdf::from_workbook(through, std::move(url), token, "PK-workbook"));
  }
};

TEST_F(SheetEngineTest, SendsTheWorkbookAsOneFilePartAndStampsTheAnswer) {
  auto out = convert(engine.base());
  ASSERT_TRUE(out) << out.error().display_text();
  EXPECT_TRUE(out->starts_with("%PDF-"));
  // The engine's answer is changed after it arrives; this name in the bytes shows that the
  // letterhead was stamped. The empty log below confirms that stamping gave no warning.
  EXPECT_NE(out->find("/VelkHead"), std::string::npos);
  EXPECT_TRUE(capture.lines().empty());

  const auto sent = fake.requests_to(FakeSheetEngine::kHost, FakeSheetEngine::kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, FakeSheetEngine::kPath);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer t0k");
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].name, "files");
  EXPECT_EQ(sent[0].parts[0].filename, "feuille.xlsx");
  EXPECT_EQ(sent[0].parts[0].content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(sent[0].parts[0].content, "PK-workbook");
}

TEST_F(SheetEngineTest, AddressLosesItsTrailingSlashesAndAnEmptyTokenSendsNoHeader) {
  // A second engine on the same fake server, answering under /base, so that an address with a path
  // of its own can be tested.
  FakeSheetEngine prefixed{fake, "/base/forms/libreoffice/convert"};
  // Both slashes are removed before the convert path is added. In the next call "/base/" loses its
  // slash but keeps the path.
  ASSERT_TRUE(convert(engine.base() + "//", ""));
  ASSERT_TRUE(convert(engine.base() + "/base/", ""));
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/forms/libreoffice/convert");
  EXPECT_EQ(sent[1].target, "/base/forms/libreoffice/convert");
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), "");
    // A header sent with an empty value would also read as "", so the raw list is searched to show
    // that the header is absent.
    for (const auto& [name, value] : r.headers) EXPECT_NE(name == "authorization" || name == "Authorization", true);
  }
}

TEST_F(SheetEngineTest, NoUsableAddressMakesNoRequest) {
  // Blank text, another scheme and a missing scheme are refused, and so is plain http to a named
  // host. Plain http to the loopback address is accepted, as the last check shows.
  for (const char* url : {"", "   ", "\t", "http://sheets.test", "ftp://sheets.test", "sheets.test"}) {
    auto out = convert(url);
    ASSERT_FALSE(out) << url;
    EXPECT_TRUE(std::holds_alternative<pdf::ConvertError::NotConfigured>(out.error().kind)) << url;
    EXPECT_EQ(out.error().display_text(), "aucun moteur de conversion configuré");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(pdf::convert_url("http://127.0.0.1:3000/"), "http://127.0.0.1:3000/forms/libreoffice/convert");
}

TEST_F(SheetEngineTest, AnswersThatAreNoPdf) {
  // The status is judged before the body, so a 401 is a refusal even when its body starts like a
  // PDF. With a success status the body must begin with the five bytes "%PDF-"; "%PDF" is one
  // short, and an empty 204 fails too.
  struct Case {
    Script script;
    std::string text;
  } cases[] = {
      {{401, {}, "%PDF-1.4 but refused"}, "le moteur de conversion a refusé (401 Unauthorized)"},
      {{503, {}, "busy"}, "le moteur de conversion a refusé (503 Service Unavailable)"},
      {{200, {{"Content-Type", "text/html"}}, "<html>erreur</html>"}, "le moteur n'a pas rendu un PDF"},
      {{200, {}, "%PDF"}, "le moteur n'a pas rendu un PDF"},
      {{204, {}, ""}, "le moteur n'a pas rendu un PDF"},
  };
  for (const auto& c : cases) {
    engine.set_answer(c.script);
    auto out = convert(engine.base());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().display_text(), c.text);
  }
  // An answer later than the client's deadline.
  velk::http::Client impatient{io, fake.client_options([] {
                                 velk::http::ClientOptions o;
                                 o.total_timeout = std::chrono::milliseconds(300);
                                 return o;
                               }())};
  // The answer comes after 3000 ms while this client gives up after 300 ms, a margin wide enough
  // for a slow run.
  engine.set_answer({200, {}, "late", std::chrono::milliseconds(3000)});
  auto late = convert_with(impatient, engine.base());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display_text(), "le moteur de conversion ne répond pas");
  const auto rejected = pdf::ConvertError{pdf::ConvertError::Rejected{500}}.display_text();
  EXPECT_EQ(rejected, "le moteur de conversion a refusé (500 Internal Server Error)");
}

TEST_F(SheetEngineTest, BarePdfMarkerPassesThroughTheStampUnchanged) {
  // The marker passes the PDF check but there is no document behind it to stamp. The conversion
  // still succeeds, returning the bytes as they came and leaving a warning.
  engine.set_answer({200, {}, "%PDF-"});
  auto out = convert(engine.base());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "%PDF-");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"WARN emargement: en-tête et pied non apposés, feuille rendue telle quelle"});
}

}  // namespace
