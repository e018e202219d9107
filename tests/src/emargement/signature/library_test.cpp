/*
 * Exercises a signature library first as a plain value (admission, order, expiry, ids, accepted
 * text forms) and then through an in-memory cache. The cache tests go round one key: write seals
 * the library and sets its lifetime, load opens it and may rewrite it, and raw access shows what
 * storage really holds. Cache lifetimes run on a manual clock while gesture expiry is set relative
 * to the real Unix time, so advancing the clock ages the stored value without ageing the gestures
 * inside it. A value that cannot be opened gives a locked library, and much of the checking is
 * that such a value survives untouched.
 */
#include "src/emargement/signature/library.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace lib = velk::emargement::signature;
namespace vault = velk_core::signature::vault;
using lib::SignatureLibrary;
using lib::StoredCapture;
using lib::StoreError;
using velk_core::signature::capture::SignatureCapture;

// The parse result is dereferenced unchecked, so the character must be one that gives a valid key
// when repeated 64 times; the tests use a, b and c.
vault::SignatureKey key_of(char digit) { return std::move(*vault::SignatureKey::parse(std::string(64, digit))); }
vault::SignatureKeyring ring(char current) { return vault::SignatureKeyring(key_of(current), {}); }
// The first argument is the current key, which seals; the second is an older key that can still
// open what it sealed.
vault::SignatureKeyring ring(char current, char previous) {
  std::vector<vault::SignatureKey> older;
  older.push_back(key_of(previous));
  return vault::SignatureKeyring(key_of(current), std::move(older));
}

// Gestures told apart by their surface width; the library never checks them.
SignatureCapture gesture(double width) {
  return SignatureCapture{1, width, 300.0, "pen", false, {{{{1, 2, 0, 0.5}, {3, 4, 10, 0.5}}}}};
}
StoredCapture stored(double width, std::int64_t captured_at, std::int64_t expires_at) {
  return StoredCapture{gesture(width), captured_at, expires_at};
}

SignatureLibrary library_of(std::vector<StoredCapture> captures) {
  SignatureLibrary l;
  l.captures = std::move(captures);
  // Assigning the captures directly skips the ordering done by admit, so it is restored here;
  // tests compare this list element by element with what load returns.
  l.order();
  return l;
}

struct LibraryStore : ::testing::Test {
  boost::asio::io_context io;
  // Must be declared before the cache, whose initializer takes it.
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::cache::Cache cache = velk::cache::Cache::in_memory(clock);
  const std::string user = "u42";
  const std::string key = "signature:trace:u42";
  // Real time, read once per test. load takes no time argument, so expiries have to be placed
  // around the real clock rather than the manual one.
  const std::int64_t now = lib::unix_now();

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  std::optional<std::string> raw() { return run(cache.get_raw(key)); }
  // Replaces the stored text directly, with its own lifetime in seconds, which lets a test plant
  // values that write would not produce.
  void put_raw(std::string text, std::uint64_t ttl) { run(velk::fakes::finish(cache.set_local(key, std::move(text), ttl))); }
  SignatureLibrary load(std::optional<vault::SignatureKeyring> keys) { return run(lib::load(cache, user, std::move(keys))); }
  // The lifetime is counted from `at`, so passing a past moment stores gestures that have already
  // expired by the time load runs.
  velk_core::Status<StoreError> write(SignatureLibrary l, std::optional<vault::SignatureKeyring> keys, std::int64_t at) {
    return run(lib::write(cache, user, std::move(l), std::move(keys), at));
  }
  // The envelope now stored, opened with `keys`.
  std::optional<vault::SealedRecord> envelope() {
    auto text = raw();
    if (!text) return std::nullopt;
    auto record = lib::parse_record(*text);
    // Missing, unreadable and plain values all give nullopt, so a result means storage holds an
    // envelope. It is returned still sealed: k can be read, the gestures cannot.
    if (!record || !record->sealed) return std::nullopt;
    return record->sealed;
  }
};

TEST(SignatureLibraryRules, OrdersAdmitsAndExpires) {
  SignatureLibrary l;
  // Same second: by id; earlier second first whatever the id.
  auto a = stored(400, 100, 1000), b = stored(500, 100, 1000), old = stored(600, 50, 1000);
  ASSERT_TRUE(l.admit(a));
  ASSERT_TRUE(l.admit(b));
  ASSERT_TRUE(l.admit(old));
  ASSERT_EQ(l.captures.size(), 3u);
  EXPECT_EQ(l.captures[0], old);
  EXPECT_LT(l.captures[1].id(), l.captures[2].id());

  // These two bring the library to five gestures, its limit, which the next checks depend on.
  ASSERT_TRUE(l.admit(stored(700, 200, 1000)));
  ASSERT_TRUE(l.admit(stored(800, 200, 1000)));
  // Full: a duplicate (new times) changes nothing, a new gesture is refused.
  EXPECT_TRUE(l.admit(stored(400, 999, 5000)));
  EXPECT_EQ(l.captures.size(), 5u);
  // The duplicate of width 400 carried expiry 5000; finding 1000 everywhere shows the times
  // already held were kept.
  for (const auto& c : l.captures) EXPECT_EQ(c.expires_at, 1000);
  auto refused = l.admit(stored(900, 300, 1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().token(), "too_many");
  EXPECT_EQ(refused.error().display_text(),
            "Tu gardes déjà 5 signatures. Supprimes-en une avant d'en enregistrer une autre.");

  // A gesture whose expiry is this very second has expired.
  l.captures[0].expires_at = 1200;
  // Four gestures expire at 1000 and go, since an expiry equal to the given time counts as past.
  // The oldest one, moved to 1200 above, stays.
  EXPECT_EQ(l.prune(1000), 4u);
  ASSERT_EQ(l.captures.size(), 1u);
  EXPECT_EQ(l.gestures(), std::vector<SignatureCapture>{gesture(600)});
}

// Because times do not enter the id, admit can recognise a gesture saved again later, and other
// tests can name a stored one with stored(400, 0, 0).id().
TEST(SignatureLibraryRules, IdNamesTheGestureNotItsTimes) {
  EXPECT_EQ(stored(400, 1, 2).id(), stored(400, 7, 9).id());
  EXPECT_NE(stored(400, 1, 2).id(), stored(401, 1, 2).id());
  const auto id = stored(400, 1, 2).id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SignatureLibraryRules, StoredFormsReadBack) {
  const std::string capture = velk_core::json::to_string(gesture(400));
  // Object with extra keys, array form, one bare gesture.
  auto object = lib::parse_record(R"({"captures":[{"capture":)" + capture +
                                  R"(,"captured_at":5,"expires_at":9,"extra":1}],"other":true})");
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->sealed);
  // The unknown keys "extra" and "other" are skipped rather than making the text unreadable.
  EXPECT_EQ(object->plain.captures, std::vector<StoredCapture>{stored(400, 5, 9)});
  auto array = lib::parse_record(R"({"captures":[[)" + capture + R"(,5,9]]})");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->plain.captures, object->plain.captures);
  auto single = lib::parse_record(R"({"capture":)" + capture + R"(,"captured_at":5,"expires_at":9})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->plain.captures, object->plain.captures);
  // Times beyond 64 bits, a missing key, other text: unreadable.
  EXPECT_FALSE(lib::parse_record(R"({"capture":)" + capture + R"(,"captured_at":5,"expires_at":99999999999999999999})"));
  // A missing expires_at gets no default; the whole record is rejected.
  EXPECT_FALSE(lib::parse_record(R"({"capture":)" + capture + R"(,"captured_at":5})"));
  EXPECT_FALSE(lib::parse_record("not json"));
}

TEST_F(LibraryStore, NoValueGivesAnEmptyOpenLibraryAndWritesNothing) {
  auto l = load(ring('a'));
  EXPECT_TRUE(l.captures.empty());
  EXPECT_FALSE(l.locked);
  EXPECT_EQ(l.expired, 0u);
  // Loading an absent key must not create it.
  EXPECT_FALSE(raw());
}

TEST_F(LibraryStore, WriteSealsWithLifetimeOfTheLastGestureAndLoadReadsIt) {
  // The longest remaining time decides the lifetime: expiries 50 and 100 seconds ahead give 100,
  // so the value is there after 99 seconds and gone after 101.
  auto l = library_of({stored(400, now, now + 50), stored(500, now, now + 100)});
  ASSERT_TRUE(write(l, ring('a'), now));
  auto sealed = envelope();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->k, ring('a').current_id().to_string());
  EXPECT_EQ(raw()->find("surface_width"), std::string::npos);  // nothing readable in the clear

  auto back = load(ring('a'));
  EXPECT_EQ(back.captures, l.captures);
  EXPECT_FALSE(back.locked);
  // Copied under another user's key, the envelope does not open.
  run(velk::fakes::finish(cache.set_local("signature:trace:u43", *raw(), 100)));
  EXPECT_TRUE(run(lib::load(cache, "u43", ring('a'))).locked);

  clock->advance(std::chrono::seconds(99));
  EXPECT_TRUE(raw());
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(raw());
}

TEST_F(LibraryStore, WriteLifetimesAndRefusals) {
  // Expiry minus now is -5 here, which is raised to one second: present after 900 ms, gone after
  // 1100 ms.
  auto l = library_of({stored(400, now - 10, now - 5)});
  ASSERT_TRUE(write(l, ring('a'), now));  // already past: one second
  clock->advance(std::chrono::milliseconds(900));
  EXPECT_TRUE(raw());
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(raw());

  // No keyring: never stored in the clear.
  auto no_key = write(l, std::nullopt, now);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().token(), "no_key");
  EXPECT_FALSE(raw());

  // A locked library is never written; an empty one deletes the key.
  put_raw("garbage", 100);
  // This library is locked and also empty, so the lock has to be tested first; otherwise the write
  // would take the empty path and delete the key.
  SignatureLibrary locked;
  locked.locked = true;
  EXPECT_FALSE(write(locked, ring('a'), now));
  EXPECT_EQ(raw(), "garbage");
  // An empty library that is not locked does delete, even though the stored text is unreadable.
  EXPECT_TRUE(write(SignatureLibrary{}, ring('a'), now));
  EXPECT_FALSE(raw());
}

TEST_F(LibraryStore, PlainValueIsSealedKeepingItsLifetime) {
  const std::string plain = velk_core::json::to_string(lib::LibraryWire{{stored(400, now, now + 1000)}});
  // The cache entry has 100 seconds left while its gesture has 1000. Sealing must keep the 100,
  // which the check after 101 seconds tells apart from a lifetime worked out anew from the
  // gesture.
  put_raw(plain, 100);
  auto l = load(ring('a'));
  ASSERT_EQ(l.captures.size(), 1u);
  EXPECT_EQ(l.expired, 0u);
  auto sealed = envelope();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->k, ring('a').current_id().to_string());
  clock->advance(std::chrono::seconds(101));
  EXPECT_FALSE(raw());

  // Without a keyring a plain value is read and left as it is.
  put_raw(plain, 100);
  EXPECT_EQ(load(std::nullopt).captures.size(), 1u);
  EXPECT_EQ(raw(), plain);
}

TEST_F(LibraryStore, EnvelopeOfAPreviousKeyOrWithoutKeyIdIsResealed) {
  auto l = library_of({stored(400, now, now + 1000)});
  ASSERT_TRUE(write(l, ring('b'), now));
  // Key b is now only the previous key: it opens the envelope, and load then stores it again under
  // a.
  auto back = load(ring('a', 'b'));
  EXPECT_EQ(back.captures, l.captures);
  ASSERT_TRUE(envelope());
  EXPECT_EQ(envelope()->k, ring('a').current_id().to_string());

  auto unnamed = *envelope();
  // The envelope is still sealed with a but no longer says so. It must open all the same and get
  // its key id back.
  unnamed.k.reset();
  put_raw(velk_core::json::to_string(unnamed), 100);
  EXPECT_EQ(load(ring('a')).captures, l.captures);
  EXPECT_EQ(envelope()->k, ring('a').current_id().to_string());
}

// The three cases are a sealed value with no keyring, one with the wrong key, and JSON of the
// wrong shape. Each must come back locked and empty, with the text unchanged.
TEST_F(LibraryStore, UnreadableValuesLockTheLibraryAndStayUntouched) {
  auto l = library_of({stored(400, now, now + 1000)});
  ASSERT_TRUE(write(l, ring('a'), now));
  const auto sealed_text = *raw();
  struct Case {
    std::string text;
    std::optional<vault::SignatureKeyring> keys;
    std::string log;
  };
  const std::vector<Case> cases = {
      {sealed_text, std::nullopt, "ERROR signature: un tracé est sous scellé et l'instance n'a pas de clé"},
      {sealed_text, ring('c'), "ERROR signature: enveloppe refusée"},
      {"{\"captures\":7}", ring('a'), "WARN cache: stored value could not be read back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    put_raw(c.text, 100);
    velk::support::log::Capture capture;
    auto got = load(c.keys);
    EXPECT_TRUE(got.locked);
    EXPECT_TRUE(got.captures.empty());
    EXPECT_EQ(got.expired, 0u);
    EXPECT_EQ(raw(), c.text);
    // The whole list is compared, so load must log exactly one line; it is read before the write
    // below can add its own.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.log});
    // Writing back what load returned must fail, or a value that a later key could open would be
    // lost.
    EXPECT_FALSE(write(got, c.keys, now));
    EXPECT_EQ(raw(), c.text);
  }
}

TEST_F(LibraryStore, ExpiredGesturesLeaveStorage) {
  auto l = library_of({stored(400, now - 100, now - 1), stored(500, now - 100, now + 1000)});
  // write stores the expired gesture as it is; dropping and counting it is left to load.
  ASSERT_TRUE(write(l, ring('a'), now - 100));
  auto back = load(ring('a'));
  EXPECT_EQ(back.expired, 1u);
  ASSERT_EQ(back.captures.size(), 1u);
  EXPECT_EQ(load(ring('a')).expired, 0u);  // dropped from storage at the first load

  // The second gesture expires at `now`, and load runs at that second or later, so both are
  // expired. The entry itself has 100 seconds to live, so its disappearance below comes from load
  // and not from the cache.
  l.captures = {stored(400, now - 100, now - 1), stored(500, now - 100, now)};
  ASSERT_TRUE(write(l, ring('a'), now - 100));
  auto gone = load(ring('a'));
  EXPECT_EQ(gone.expired, 2u);
  EXPECT_TRUE(gone.captures.empty());
  EXPECT_FALSE(raw());
}

TEST_F(LibraryStore, ForgetOneRemovesByIdAndRewritesWithAFreshLifetime) {
  auto l = library_of({stored(400, now, now + 1000), stored(500, now, now + 1000)});
  ASSERT_TRUE(write(l, ring('a'), now));
  clock->advance(std::chrono::seconds(500));
  // Nothing matches: same library, lifetime started again.
  auto same = run(lib::forget_one(cache, user, ring('a'), "nope"));
  EXPECT_EQ(same.captures, l.captures);
  // 1400 seconds have passed since the first write, beyond its 1000, but only 900 since the
  // rewrite.
  clock->advance(std::chrono::seconds(900));
  EXPECT_TRUE(raw());

  auto left = run(lib::forget_one(cache, user, ring('a'), stored(400, 0, 0).id()));
  EXPECT_EQ(left.captures, std::vector<StoredCapture>{stored(500, now, now + 1000)});
  EXPECT_EQ(load(ring('a')).captures, left.captures);

  // A refused write shows what storage holds, and says so.
  velk::support::log::Capture capture;
  // With no keyring the envelope cannot be opened, so the library is locked and the removal cannot
  // be written.
  auto shown = run(lib::forget_one(cache, user, std::nullopt, stored(500, 0, 0).id()));
  EXPECT_TRUE(shown.locked);
  EXPECT_TRUE(raw());
  const auto lines = capture.lines();
  // Searched for among the lines, because the load inside forget_one logs its own error about the
  // missing key.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR signature: suppression non écrite"), lines.end());
}

}  // namespace
