/*
 * Drives the sheet routes of a hosted app end to end: upload, list, download, delete and flag.
 * Requests carry hand-built multipart bodies and the session cookies of two users, while the files
 * land in a temporary directory and the index, counters and flags in the app's cache. Tests check
 * the HTTP answer first and then, where it matters, the disk or the cache behind it. Uploads are
 * counted per user, so a test that sends many of them has to stay within ten for each window.
 */
#include "src/routes/fiches.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "src/support/digest.hpp"
#include "src/modules/fiches.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace fiches = velk::modules::fiches;
using velk::web::Headers;

// form() writes this boundary and upload() announces it by default; the two must agree or the body
// cannot be split into parts.
constexpr std::string_view kBoundary = "XyZ-boundary";
// The 14 bytes here are the size that the listing test expects; changing the text means changing
// that number too.
const std::string kPdf = "%PDF-1.4 notes";

struct FormPart {
  FormPart(std::string n, std::string d, std::string headers = "", bool is_file = false)
      : name(std::move(n)), data(std::move(d)), extra_headers(std::move(headers)), file(is_file) {}
  std::string name;
  std::string data;
  std::string extra_headers;  // e.g. "Content-Type: ...\r\n"
  bool file = false;
};

// With no parts the body is just the closing delimiter, a valid but empty form. With close false
// it stops after the last part's line break, as an upload cut short would.
std::string form(const std::vector<FormPart>& parts, bool close = true) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"notes.bin\"";
    // Extra headers must bring their own line break, because the one added after them forms the
    // blank line that ends the part's headers.
    body += "\r\n" + p.extra_headers + "\r\n" + p.data + "\r\n";
  }
  if (close) body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

std::vector<FormPart> sheet(std::string title, std::string bytes) {
  // The declared image/png contradicts the PDF bytes most callers pass, so a sheet stored as a PDF
  // proves that the content was inspected.
  return {{"title", std::move(title)}, {"file", std::move(bytes), "Content-Type: image/png\r\n", true}};
}

// Members are built in the order they are declared, so app has to stay above alice and bob, whose
// cookies come from signing in to it.
struct FichesRoutesTest : ::testing::Test {
  velk::testing::HostedApp app;
  velk::testing::TempDir dir;
  std::string alice = app.sign_in("alice");
  std::string bob = app.sign_in("bob");

  void SetUp() override {
    fs::create_directories(dir.path());
    velk::testing::edit_config(app.state).fiches_root = dir.path().string();
    velk::testing::edit_config(app.state).admins = {"admin"};
  }
  // The code goes into the path as it is, so callers percent-encode it themselves. An empty type
  // leaves the Content-Type header out altogether.
  velk::web::Response upload(const std::string& code, const std::string& body, const std::string& cookie,
                             std::string type = "multipart/form-data; boundary=" + std::string(kBoundary)) {
    Headers h{{"Cookie", cookie}};
    if (!type.empty()) h.emplace_back("Content-Type", std::move(type));
    return app.call("POST", "/api/fiches/ue/" + code, std::move(h), body);
  }
  fiches::FicheMeta stored(const std::string& title, const std::string& bytes, const std::string& cookie) {
    const auto r = upload("MI-101", form(sheet(title, bytes)), cookie);
    // EXPECT, not ASSERT, because a fatal assertion returns void and would not compile in a
    // function that returns a value. Use this helper only for uploads that must succeed, since the
    // parsed result is dereferenced.
    EXPECT_EQ(r.status, 200) << r.body;
    return *velk_core::json::from_string<fiches::FicheMeta>(r.body);
  }
  velk::web::Response get(const std::string& path, const std::string& cookie) {
    return app.call("GET", path, {{"Cookie", cookie}});
  }
};

TEST_F(FichesRoutesTest, UploadStoresAndListsUnderTheNormalisedCode) {
  const auto r = upload("%20mi-101%20", form(sheet("  Résumé TD1  ", kPdf)), alice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto meta = velk_core::json::from_string<fiches::FicheMeta>(r.body);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ue_code, "MI-101");
  EXPECT_EQ(meta->title, "Résumé TD1");
  EXPECT_EQ(meta->mime, "application/pdf");  // the part's own type plays no role
  // The first two hex digits of the digest name a directory and the remaining 62 name the file in
  // it.
  EXPECT_TRUE(fs::exists(dir.path() / meta->sha256.substr(0, 2) / meta->sha256.substr(2)));

  // The lower-case code finds the same list, and reading it as bob makes mine false for a sheet
  // that alice uploaded.
  const auto list = get("/api/fiches/ue/mi-101", bob);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"id":")" + meta->id + R"(","ue_code":"MI-101","title":"Résumé TD1","mime":"application/pdf","size":14,"upload_ts":)" +
                           std::to_string(meta->upload_ts) + R"(,"flags":0,"mine":false}])");
  EXPECT_EQ(get("/api/fiches/ue/SI-1", bob).body, "[]");
}

TEST_F(FichesRoutesTest, RefusalsComeInTheirOrder) {
  const std::string good = form(sheet("t", kPdf));
  struct Case {
    std::string code, body, type;
    std::string cookie;
    int status;
    std::string text;
  };
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::string bad_boundary = "Invalid `boundary` for `multipart/form-data` request";
  // Each row fails one check while passing the earlier ones: content type and boundary, session,
  // code, form syntax, title, file, format. The first row has neither a usable type nor a cookie
  // and still gets 400, so the boundary is checked before the session. Cutting at 90 bytes leaves
  // 85 bytes of delimiter and headers plus the five bytes %PDF-, so the error arises inside the
  // file part and carries its name. The RIFF row holds WAVE where an image would have WEBP, so the
  // first four bytes alone are not enough.
  const std::vector<Case> cases = {
      {"MI-101", good, "application/json", "", 400, bad_boundary},
      {"MI-101", good, "multipart/form-data", alice, 400, bad_boundary},
      {"MI-101", good, multipart, "", 401, ""},
      {std::string(33, 'A'), good, multipart, alice, 400, "Invalid UE code"},
      {"M%C3%89-1", good, multipart, alice, 400, "Invalid UE code"},
      {"MI.101", good, multipart, alice, 400, "Invalid UE code"},
      {"MI-101", "garbage", multipart, alice, 400, "multipart: Error parsing `multipart/form-data` request"},
      {"MI-101", form({{"file", kPdf, "", true}}, false).substr(0, 90), multipart, alice, 400,
       "file: Error parsing `multipart/form-data` request"},
      {"MI-101", form({}), multipart, alice, 400, "Titre manquant ou invalide"},
      {"MI-101", form({{"title", " \t "}, {"file", kPdf, "", true}}), multipart, alice, 400,
       "Titre manquant ou invalide"},
      {"MI-101", form({{"title", "\x01\x02"}, {"file", kPdf, "", true}}), multipart, alice, 400,
       "Titre manquant ou invalide"},
      {"MI-101", form({{"title", "t"}}), multipart, alice, 400, "Fichier manquant"},
      {"MI-101", form(sheet("t", std::string("RIFF\x10\0\0\0WAVEdata", 16))), multipart, alice, 400,
       "Format non supporté (PDF, PNG, JPEG, WEBP uniquement)"},
      {"MI-101", form(sheet("t", "")), multipart, alice, 400, "Format non supporté (PDF, PNG, JPEG, WEBP uniquement)"},
  };
  for (const auto& c : cases) {
    const auto r = upload(c.code, c.body, c.cookie, c.type);
    EXPECT_EQ(r.status, c.status) << c.code << " " << c.text;
    EXPECT_EQ(r.body, c.text);
  }
  // Only the requests that got past the code counted.
  EXPECT_EQ(app.run(app.state.cache.get_raw("rl:fiche:alice")), "8");
}

TEST_F(FichesRoutesTest, TheEleventhAttemptOfAWindowIsRefused) {
  // Failed uploads use up the allowance as well: ten unreadable bodies are enough to have a good
  // one refused.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(upload("MI-101", "garbage", alice).status, 400);
  const auto r = upload("MI-101", form(sheet("t", kPdf)), alice);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Trop d'uploads aujourd'hui.");
  // The count is kept per user, so bob is not held back by alice's attempts.
  EXPECT_EQ(upload("MI-101", form(sheet("t", kPdf)), bob).status, 200);
  app.clock->advance(std::chrono::seconds(86'400));
  // Signing in again after the one-day jump keeps the last upload from depending on how long the
  // earlier session lives.
  alice = app.sign_in("alice");
  const auto later = upload("MI-101", form(sheet("t", kPdf)), alice);
  EXPECT_EQ(later.status, 200) << later.body;
}

TEST_F(FichesRoutesTest, FileSizeLimitIncludesThirtyMebibytes) {
  std::string biggest(fiches::kMaxFicheBytes, 'x');
  // Replacing five bytes with five keeps the length exactly at the limit while making the content
  // pass as a PDF. One more byte then tips it over.
  biggest.replace(0, 5, "%PDF-");
  EXPECT_EQ(upload("MI-101", form(sheet("t", biggest)), alice).status, 200);
  biggest.push_back('y');
  const auto over = upload("MI-101", form(sheet("t", biggest)), alice);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Fichier trop gros");
  // Over the limit and never closed: still too big, not a parsing error.
  const auto open = upload("MI-101", form({{"title", "t"}, {"file", biggest, "", true}}, false), alice);
  EXPECT_EQ(open.body, "Fichier trop gros");
}

TEST_F(FichesRoutesTest, PartsByNameInAnyOrderTheLastOneWins) {
  const auto r = upload("MI-101",
                        form({{"file", "%PDF-first", "", true},
                              {"comment", "ignored"},
                              {"title", "first"},
                              {"title", "second"},
                              {"file", kPdf, "", true}}),
                        alice);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto meta = velk_core::json::from_string<fiches::FicheMeta>(r.body);
  EXPECT_EQ(meta->title, "second");
  // The digest tells which of the two file parts was kept, as both would be accepted as PDFs.
  EXPECT_EQ(meta->sha256, velk::support::digest::sha256_hex(kPdf));
}

TEST_F(FichesRoutesTest, TitlesAreDecodedInTheirOwnCharset) {
  // In order: a UTF-16 byte order mark decides the decoding without any declared charset; a
  // declared Latin-1 is honoured; an unknown charset falls back to UTF-8, where the lone E9 byte
  // becomes U+FFFD; a UTF-8 mark is dropped; 200 characters are cut to 160. The first title needs
  // an explicit length of 6 because it contains zero bytes.
  const std::vector<std::pair<FormPart, std::string>> cases = {
      {{"title", std::string("\xFF\xFEt\0\xE9\0", 6)}, "té"},
      {{"title", "caf\xE9", "Content-Type: text/plain; charset=ISO-8859-1\r\n"}, "café"},
      {{"title", "caf\xE9", "Content-Type: text/plain; charset=unknown-x\r\n"}, "caf\uFFFD"},
      {{"title", "\xEF\xBB\xBFok"}, "ok"},
      {{"title", std::string(200, 'a')}, std::string(160, 'a')},
  };
  int n = 0;
  for (const auto& [part, title] : cases) {
    // Numbering the content from %PDF-0 to %PDF-4 gives each upload a digest of its own.
    const std::string bytes = "%PDF-" + std::to_string(n++);
    const auto r = upload("MI-101", form({part, {"file", bytes, "", true}}), alice);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(velk_core::json::from_string<fiches::FicheMeta>(r.body)->title, title);
  }
}

TEST_F(FichesRoutesTest, MissingRootIsReportedAndNothingStored) {
  velk::testing::edit_config(app.state).fiches_root = (dir.path() / "absent").string();
  const auto r = upload("MI-101", form(sheet("t", kPdf)), alice);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "canonicalize root: No such file or directory");
  // The code's index must stay empty too, or the list would offer a sheet that has no file behind
  // it.
  EXPECT_TRUE(app.run(app.state.cache.sorted_members("fiches:ue:MI-101")).empty());
}

TEST_F(FichesRoutesTest, DownloadServesTheBytesUnderASafeName) {
  const auto meta = stored("Résumé \"TD1\"", kPdf, alice);
  const auto r = get("/api/fiches/" + meta.id, bob);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPdf);
  ASSERT_GE(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"content-type", "application/pdf"}));
  // Accented letters, quotes and the space are dropped from the title, leaving RsumTD1, and the
  // extension follows the stored type. The quotes in particular would otherwise end the header's
  // quoted filename early.
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"content-disposition", "inline; filename=\"RsumTD1.pdf\""}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"cache-control", "private, max-age=86400"}));
  EXPECT_EQ(r.header("content-security-policy"), "sandbox");

  const auto png = stored("ÉÀ", "\x89PNG....", alice);
  // Nothing of this title survives the filtering, so the name falls back to file.
  EXPECT_EQ(get("/api/fiches/" + png.id, bob).header("content-disposition"), "inline; filename=\"file.png\"");

  // The file gone from disk: 404, like an unknown id.
  fs::remove(*fiches::storage_path(dir.path(), png.sha256));
  EXPECT_EQ(get("/api/fiches/" + png.id, bob).status, 404);
}

TEST_F(FichesRoutesTest, SheetIdsAreCheckedBeforeTheStore) {
  // One id is a character too long and two contain a character that is not allowed. All three
  // routes must answer 400 here, not the 404 of a well-formed id that is unknown.
  for (const std::string& id : {std::string(65, 'a'), std::string("a_b"), std::string("a.b")}) {
    EXPECT_EQ(get("/api/fiches/" + id, alice).status, 400) << id;
    EXPECT_EQ(app.call("DELETE", "/api/fiches/" + id, {{"Cookie", alice}}).status, 400) << id;
    EXPECT_EQ(app.call("POST", "/api/fiches/" + id + "/flag", {{"Cookie", alice}}).status, 400) << id;
  }
  const std::string unknown(64, 'a');
  EXPECT_EQ(get("/api/fiches/" + unknown, alice).status, 404);
  EXPECT_EQ(app.call("DELETE", "/api/fiches/" + unknown, {{"Cookie", alice}}).status, 404);
  EXPECT_EQ(app.call("POST", "/api/fiches/" + unknown + "/flag", {{"Cookie", alice}}).status, 404);
  // Without a cookie the same unknown id gives 401, so an anonymous caller does not learn whether
  // a sheet exists.
  EXPECT_EQ(app.call("GET", "/api/fiches/" + unknown).status, 401);
}

TEST_F(FichesRoutesTest, OnlyTheUploaderOrAnAdministratorDeletes) {
  const auto meta = stored("t", kPdf, alice);
  EXPECT_EQ(app.call("DELETE", "/api/fiches/" + meta.id, {{"Cookie", bob}}).status, 403);
  const std::string admin = app.sign_in("admin");
  // The right comes from the admins list set in SetUp. This deletion also shows that bob's refused
  // attempt left the sheet in place.
  EXPECT_EQ(app.call("DELETE", "/api/fiches/" + meta.id, {{"Cookie", admin}}).status, 204);
  EXPECT_EQ(get("/api/fiches/" + meta.id, alice).status, 404);
  EXPECT_EQ(get("/api/fiches/ue/MI-101", alice).body, "[]");
  // Deleting has to clear the metadata, the listing and the bytes on disk; each is checked
  // separately.
  EXPECT_FALSE(fs::exists(*fiches::storage_path(dir.path(), meta.sha256)));

  const auto own = stored("t", "%PDF-own", alice);
  EXPECT_EQ(app.call("DELETE", "/api/fiches/" + own.id, {{"Cookie", alice}}).status, 204);
}

TEST_F(FichesRoutesTest, EachUserFlagsOnce) {
  const auto meta = stored("t", kPdf, alice);
  const auto first = app.call("POST", "/api/fiches/" + meta.id + "/flag", {{"Cookie", bob}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"newly_flagged":true})");
  EXPECT_EQ(app.call("POST", "/api/fiches/" + meta.id + "/flag", {{"Cookie", bob}}).body, R"({"newly_flagged":false})");
  // The repeated flag still answers but leaves the counter at 1, so one user cannot raise it
  // twice.
  EXPECT_EQ(app.run(app.state.cache.get_raw("fiche:flags:" + meta.id)), "1");
}

}  // namespace
