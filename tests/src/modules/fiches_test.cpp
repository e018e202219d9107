/*
 * Checks how uploaded course sheets are recognised, stored, listed, flagged, deleted and offered
 * for download. File bytes live on disk under their SHA-256 digest, while records, unit and user
 * indexes, flag counts and references live in the cache. upload writes both sides, and remove must
 * take the record away yet keep the file as long as another record refers to it. FicheStoreTest
 * runs this on a temporary directory and an in-memory cache, and one test repeats the deletion on
 * a Redis server.
 */
#include "src/modules/fiches.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/support/digest.hpp"
#include "tests/fakes/redis_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fiches = velk::modules::fiches;

// Starts with the five bytes that mark a PDF. Uploading it twice in one store returns the first
// record, so tests that need a second file use other bytes.
const std::string kPdf = "%PDF-1.7 course notes";

TEST(FicheMime, FirstBytesDecide) {
  // A WebP needs "RIFF" at byte 0 and "WEBP" at byte 8, so 11 bytes are too few; the four bytes
  // between are not checked. Strings with zero bytes are given a length, because they would
  // otherwise end at the first zero.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"%PDF-", "application/pdf"},
      {"%PDF", std::nullopt},
      {"\x89PNG\r\n", "image/png"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {"\xFF\xD8\xFF", std::nullopt},  // three bytes are never enough
      {std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {"", std::nullopt},
      {"GIF89a", std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) EXPECT_EQ(fiches::detect_mime(bytes), mime) << bytes;
}

TEST(FicheTitle, ControlCharactersGoAndCharactersAreCounted) {
  // Control characters are removed, not turned into spaces; U+0085 counts as one although UTF-8
  // writes it in two bytes.
  EXPECT_EQ(fiches::sanitize_title("TD\t1\nRésumé\x7F\u0085!", 160), "TD1Résumé!");
  const std::string long_title(200, 'e');
  EXPECT_EQ(fiches::sanitize_title(long_title, 160), std::string(160, 'e'));
  std::string accented;
  for (int i = 0; i < 170; ++i) accented += "é";
  // 170 letters are cut to 160, and each é takes two bytes, hence 320. A limit on bytes would have
  // left 80 letters.
  EXPECT_EQ(fiches::sanitize_title(accented, 160).size(), 320u);
  EXPECT_EQ(fiches::sanitize_title("\t\r\n", 160), "");
}

struct FicheStoreTest : ::testing::Test {
  asio::io_context io;
  velk::testing::TempDir dir;
  fs::path root;
  velk::cache::Cache cache = velk::cache::Cache::in_memory();

  void SetUp() override {
    // One level below the temporary directory, so that tests can put siblings beside the root.
    root = dir.path() / "fiches";
    fs::create_directories(root);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  // finish turns the void task into one with a result, which the template above can run; the
  // result is dropped.
  void run(asio::awaitable<void> task) { run(velk::fakes::finish(std::move(task))); }

  fiches::FicheMeta upload(const std::string& code, const std::string& user, const std::string& title,
                           const std::string& bytes) {
    auto r = run(fiches::upload(cache, root, code, user, title, bytes));
    // The ASSERT macros need a function returning void, so a failed upload is recorded here and an
    // empty record is returned.
    if (!r) ADD_FAILURE() << r.error();
    return r ? *r : fiches::FicheMeta{};
  }
  std::vector<std::string> listed(const std::string& code, const std::string& viewer) {
    std::vector<std::string> titles;
    for (const auto& s : run(fiches::list_for_ue(cache, code, viewer))) titles.push_back(s.title);
    return titles;
  }
  // A missing file reads as an empty string, not as an error.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
  }
};

TEST_F(FicheStoreTest, PathsAreCheckedAgainstTheRoot) {
  const std::string hash = velk::support::digest::sha256_hex(kPdf);
  auto ok = fiches::storage_path(root, hash);
  ASSERT_TRUE(ok);
  // The first two of the 64 digits name the directory and the other 62 the file.
  EXPECT_EQ(*ok, root / hash.substr(0, 2) / hash.substr(2));
  EXPECT_EQ(fiches::storage_path(root, hash.substr(1)).error(), "invalid sha256");
  // Swapping one digit for "g" keeps the length at 64, so only the hex check can refuse it.
  EXPECT_EQ(fiches::storage_path(root, "g" + hash.substr(1)).error(), "invalid sha256");
  EXPECT_TRUE(fiches::storage_path(root, std::string(64, 'A')));
  EXPECT_EQ(fiches::storage_path(dir.path() / "missing", hash).error(), "canonicalize root: No such file or directory");

  // A two-digit directory that leads elsewhere, even to a sibling whose name
  // merely begins like the root's.
  fs::create_directories(dir.path() / "fiches2");
  fs::create_directory_symlink(dir.path() / "fiches2", root / hash.substr(0, 2));
  EXPECT_EQ(fiches::storage_path(root, hash).error(), "path escapes fiches root");
  // The bytes must be those of kPdf, since only their digest leads into the linked directory.
  EXPECT_EQ(run(fiches::upload(cache, root, "MI-101", "u1", "t", kPdf)).error(), "path escapes fiches root");
  EXPECT_TRUE(fs::is_empty(dir.path() / "fiches2"));
}

TEST_F(FicheStoreTest, BytesAreStoredOnceUnderTheirDigest) {
  const auto first = upload("MI-101", "u1", "Résumé", kPdf);
  EXPECT_EQ(first.ue_code, "MI-101");
  EXPECT_EQ(first.uploader_id, "u1");
  EXPECT_EQ(first.mime, "application/pdf");
  EXPECT_EQ(first.size, kPdf.size());
  EXPECT_EQ(first.sha256, velk::support::digest::sha256_hex(kPdf));
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(slurp(root / first.sha256.substr(0, 2) / first.sha256.substr(2)), kPdf);

  // The same bytes under another unit and user: the first record, listed twice.
  const auto again = upload("SI-202", "u2", "Autre titre", kPdf);
  // The second title and uploader are discarded, but the existing id is added to the indexes of
  // the new unit and the new user.
  EXPECT_EQ(again, first);
  EXPECT_EQ(listed("MI-101", "u3"), std::vector<std::string>{"Résumé"});
  EXPECT_EQ(listed("SI-202", "u3"), std::vector<std::string>{"Résumé"});
  EXPECT_TRUE(run(cache.set_is_member("fiches:user:u2", first.id)));
  // The two entries are the two-digit directory and the file in it, so no second copy or temporary
  // file remains.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root), fs::recursive_directory_iterator()), 2);
}

TEST_F(FicheStoreTest, SizeAndTypeRefusals) {
  std::string biggest(fiches::kMaxFicheBytes, 'x');
  // Replacing five bytes by five keeps the size exactly at the limit, which is still accepted; one
  // byte more is refused.
  biggest.replace(0, 5, "%PDF-");
  EXPECT_TRUE(run(fiches::upload(cache, root, "A", "u", "t", biggest)));
  biggest.push_back('x');
  EXPECT_EQ(run(fiches::upload(cache, root, "A", "u", "t", biggest)).error(), "Fichier trop gros (max 30 MB)");
  EXPECT_EQ(run(fiches::upload(cache, root, "A", "u", "t", "%PDF")).error(),
            "Format non supporté (PDF, PNG, JPEG, WEBP uniquement)");
}

TEST_F(FicheStoreTest, ThreeFlagsHideASheetFromAllButItsUploader) {
  const auto sheet = upload("MI-101", "owner", "old", kPdf);
  const auto other = upload("MI-101", "owner", "new", "%PDF-other");
  // An id in the unit's index without a record is skipped by the listing, which still counts two
  // sheets.
  run(cache.add_to_sorted("fiches:ue:MI-101", "gone-id", 1));
  EXPECT_EQ(listed("MI-101", "anyone").size(), 2u);
  for (std::string user : {"a", "b"}) EXPECT_TRUE(run(fiches::flag(cache, sheet.id, user)));
  EXPECT_EQ(listed("MI-101", "anyone").size(), 2u);
  EXPECT_TRUE(run(fiches::flag(cache, sheet.id, "c")));
  // A user's second flag is refused and not counted, so the counter stays at 3.
  EXPECT_FALSE(run(fiches::flag(cache, sheet.id, "a")));
  EXPECT_EQ(run(cache.get_raw("fiche:flags:" + sheet.id)), "3");

  const auto theirs = run(fiches::list_for_ue(cache, "MI-101", "anyone"));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].id, other.id);
  const auto mine = run(fiches::list_for_ue(cache, "MI-101", "owner"));
  ASSERT_EQ(mine.size(), 2u);
  // Both were uploaded within one second: their order is the ids' order.
  const auto& flagged = mine[0].id == sheet.id ? mine[0] : mine[1];
  EXPECT_EQ(flagged, (fiches::FichePublic{sheet.id, "MI-101", "old", "application/pdf", kPdf.size(),
                                          sheet.upload_ts, 3, true}));
}

TEST_F(FicheStoreTest, FlagCountersReadLikeUnsignedNumbers) {
  const auto sheet = upload("MI-101", "owner", "t", kPdf);
  // An optional plus sign and digits are read; anything else counts as 0, and so does a number too
  // large for 64 bits, which is not capped.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"+5", 5}, {"2", 2}, {"-1", 0}, {"5x", 0}, {"+", 0}, {"", 0}, {"99999999999999999999999", 0}};
  for (const auto& [text, count] : cases) {
    run(cache.set_local("fiche:flags:" + sheet.id, text, 100));
    // Listed for the uploader, because a count of 5 would hide the sheet from other viewers.
    const auto list = run(fiches::list_for_ue(cache, "MI-101", "owner"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].flags, count) << text;
  }
}

TEST_F(FicheStoreTest, DeletionKeepsAFileThatAnotherRecordUses) {
  const auto sheet = upload("MI-101", "u1", "t", kPdf);
  const fs::path file = *fiches::storage_path(root, sheet.sha256);
  // A second record on the same bytes, as two simultaneous uploads leave.
  auto twin = sheet;
  twin.id = "twin";
  run(cache.set(fiches::record_key("twin"), twin, 100));
  // The content key now names the twin, so the first removal concerns the record that key does not
  // name.
  run(cache.set("fiche:sha256:" + sheet.sha256, std::string("twin"), 100));
  run(cache.set_add("fiche:refs:" + sheet.sha256, "twin"));

  run(fiches::remove(cache, root, sheet));
  EXPECT_FALSE(run(fiches::get(cache, sheet.id)));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(run(fiches::read_file(root, twin.sha256)), kPdf);

  // The record the content key names also keeps the file while the other lives...
  const auto b = upload("MI-101", "u1", "t", "%PDF-b");
  auto b_twin = b;
  b_twin.id = "b-twin";
  run(cache.set(fiches::record_key("b-twin"), b_twin, 100));
  run(cache.set_add("fiche:refs:" + b.sha256, "b-twin"));
  run(fiches::remove(cache, root, b));
  EXPECT_TRUE(fs::exists(*fiches::storage_path(root, b.sha256)));
  // ...and the last one takes it along.
  run(cache.set("fiche:sha256:" + b.sha256, std::string("b-twin"), 100));
  // No other reference is left, so this removal deletes the file and the content key too.
  run(fiches::remove(cache, root, b_twin));
  EXPECT_FALSE(fs::exists(*fiches::storage_path(root, b.sha256)));
  EXPECT_FALSE(run(cache.exists("fiche:sha256:" + b.sha256)));
}

TEST_F(FicheStoreTest, TwoRecordsOnOneFileLeaveNothingInEitherDeletionOrder) {
  for (const bool holder_first : {true, false}) {
    SCOPED_TRACE(holder_first ? "the record the content key names goes first" : "the other record goes first");
    // Each pass has its own bytes and thus its own digest, file and keys, so one pass cannot
    // affect the other.
    const std::string bytes = std::string("%PDF-") + (holder_first ? "one" : "two");
    const auto sheet = upload("MI-101", "u1", "t", bytes);
    auto twin = sheet;
    twin.id = sheet.id + "-twin";
    run(cache.set(fiches::record_key(twin.id), twin, 100));
    run(cache.set_add("fiche:refs:" + sheet.sha256, twin.id));
    run(cache.add_to_sorted("fiches:ue:MI-101", twin.id, twin.upload_ts));
    const fs::path file = *fiches::storage_path(root, sheet.sha256);

    run(fiches::remove(cache, root, holder_first ? sheet : twin));
    EXPECT_TRUE(fs::exists(file));
    // Unlike the test above, nothing rewrites the content key between the two removals, so remove
    // must clear it in either order.
    run(fiches::remove(cache, root, holder_first ? twin : sheet));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(run(cache.exists("fiche:refs:" + sheet.sha256)));
    EXPECT_FALSE(run(cache.exists("fiche:sha256:" + sheet.sha256)));
    EXPECT_TRUE(run(cache.sorted_members("fiches:ue:MI-101")).empty());
    // An emptied index must be gone as a key, as Redis drops a sorted set with its last member.
    EXPECT_FALSE(run(cache.exists("fiches:ue:MI-101")));
  }
}

TEST(FicheStoreOnRedis, DeletionTakesTheSheetOutOfItsUnit) {
  velk::fakes::RedisServer redis;
  // Stops here when the server did not start, since the later steps all need it.
  ASSERT_TRUE(redis.running());
  asio::io_context io;
  velk::testing::TempDir dir;
  fs::create_directories(dir.path());
  auto cache = velk::cache::Cache::on_redis(redis.url());
  auto stored = velk::fakes::run(io, fiches::upload(cache, dir.path(), "MI-101", "u1", "t", kPdf));
  ASSERT_TRUE(stored);
  velk::fakes::run(io, fiches::flag(cache, stored->id, "u2"));
  velk::fakes::run(io, velk::fakes::finish(fiches::remove(cache, dir.path(), *stored)));
  EXPECT_TRUE(velk::fakes::run(io, cache.sorted_members("fiches:ue:MI-101")).empty());
  EXPECT_FALSE(velk::fakes::run(io, cache.set_is_member("fiches:user:u1", stored->id)));
  EXPECT_FALSE(velk::fakes::run(io, cache.exists("fiche:flags:" + stored->id)));
  // Deletion clears the sheet's flag counter but leaves the marker of each user who flagged it.
  EXPECT_TRUE(velk::fakes::run(io, cache.exists("fiche:flag:" + stored->id + ":u2")));
  EXPECT_FALSE(fs::exists(*fiches::storage_path(dir.path(), stored->sha256)));
}

TEST(FicheUploadForm, ReadsTheTitleInItsCharsetAndTheFileAsSent) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"title\"\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n"
      "  Cours d'\xE9t\xE9\x01  \r\n"
      "--B\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nignored\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n" +
      kPdf + "\r\n--B--\r\n";
  const auto form = fiches::read_upload_form(body, "B");
  ASSERT_TRUE(form.ok()) << form.error().text;
  // Byte E9 is é in the declared charset, the control byte 01 is dropped, and the spaces at both
  // ends are trimmed.
  EXPECT_EQ(form->title, "Cours d'été");
  // The line break before the closing boundary belongs to the boundary, so the file has no extra
  // bytes.
  EXPECT_EQ(form->file, kPdf);

  const struct {
    std::string body;
    fiches::FormRefusal::Kind kind;
  } refused[] = {
      {"garbage", fiches::FormRefusal::Kind::Malformed},
      {"--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + kPdf + "\r\n--B--\r\n",
       fiches::FormRefusal::Kind::NoTitle},
      {"--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nt\r\n--B--\r\n", fiches::FormRefusal::Kind::NoFile},
  };
  for (const auto& c : refused) {
    const auto got = fiches::read_upload_form(c.body, "B");
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().kind, c.kind) << c.body;
  }
}

TEST(FicheDownload, TypeAndNameFollowTheRecord) {
  // The name keeps ASCII letters, digits, dots and hyphens: "Algèbre: TD 1.v2" loses its è, colon
  // and spaces. A title with nothing left becomes "file". The extension follows the type, and a
  // type outside the accepted ones is sent as plain bytes with .bin, so HTML is not served as
  // HTML.
  const struct {
    std::string mime, title, content_type, file_name;
  } cases[] = {
      {"application/pdf", "Algèbre: TD 1.v2", "application/pdf", "AlgbreTD1.v2.pdf"},
      {"image/jpeg", "photo", "image/jpeg", "photo.jpg"},
      {"image/webp", "---", "image/webp", "---.webp"},
      {"text/html", "<script>", "application/octet-stream", "script.bin"},
      {"image/png", "é", "image/png", "file.png"},
  };
  for (const auto& c : cases) {
    fiches::FicheMeta record;
    record.mime = c.mime;
    record.title = c.title;
    const fiches::FicheDownload got = fiches::download_of(record);
    EXPECT_EQ(got.content_type, c.content_type) << c.title;
    EXPECT_EQ(got.file_name, c.file_name) << c.title;
  }
}

}  // namespace
