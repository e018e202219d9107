/*
 * Checks the random id generators and the two predicates that recognise ids. Each generator is
 * drawn repeatedly for length and uniqueness, then the UUID forms are examined for their version
 * and variant bits, in text and in decoded bytes. A table separates the loose shape test from the
 * strict one, and fresh ids are fed back to the strict one.
 */
#include "src/support/random_id.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

namespace random_id = velk::support::random_id;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every form, drawn past the pool's refill, keeps its shape and is new.
TEST(RandomId, EachFormHasItsShapeAndNeverRepeats) {
  // Sizes follow from the encoding: 16 bytes give 32 hex digits, 36 with four hyphens, or 22
  // base64 characters (128 / 6, rounded up).
  struct Form {
    const char* name;
    std::function<std::string()> make;
    std::size_t size;
  } forms[] = {
      {"uuid", [] { return random_id::new_uuid(); }, 36},
      {"uuid base64", [] { return random_id::random_uuid_base64(); }, 22},
      {"uuid hex", [] { return random_id::random_uuid_hex(); }, 32},
      {"hex of 32 bytes", [] { return random_id::random_hex(32); }, 64},
      {"hex of 5000 bytes", [] { return random_id::random_hex(5000); }, 10000},
  };
  for (const auto& form : forms) {
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
      const std::string id = form.make();
      ASSERT_EQ(id.size(), form.size) << form.name;
      // insert reports false in second when the id was already drawn.
      EXPECT_TRUE(seen.insert(id).second) << form.name << " " << id;
    }
  }
  for (int i = 0; i < 300; ++i) {
    const std::string uuid = random_id::new_uuid();
    for (std::size_t k = 0; k < uuid.size(); ++k) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these indexes.
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      ASSERT_TRUE(dash ? uuid[k] == '-' : lower_hex(uuid[k])) << uuid;
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    // The first digit of the fourth group starts with the bits 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    // The standard alphabet without padding: it reads back as a version-4 id.
    const std::string text = random_id::random_uuid_base64();
    unsigned char id[16];
    std::size_t size = 0;
    // With a null end pointer the decoder fails on trailing characters it could not read, so
    // success means the whole text was valid.
    ASSERT_EQ(sodium_base642bin(id, sizeof id, text.data(), text.size(), nullptr, &size, nullptr,
                                sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0)
        << text;
    ASSERT_EQ(size, sizeof id) << text;
    EXPECT_EQ(id[6] >> 4, 4) << text;
    // The same variant bits in binary: a byte of 0x9a shifted right by 6 gives 2.
    EXPECT_EQ(id[8] >> 6, 2) << text;
    const std::string hex = random_id::random_hex(7);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), lower_hex)) << hex;
  }
}

}  // namespace

namespace {

// The loose token shape and the strict form of our own ids, side by side.
TEST(RandomId, TokenShapesTable) {
  // The shape accepts upper case, other versions and misplaced hyphens, but not a wrong length;
  // ours also demands lower case, version 4 and the standard variant and layout.
  struct Case {
    std::string_view text;
    bool shape;
    bool ours;
  } cases[] = {
      {"3f2a9c1e-7b4d-4e8f-9a6b-0c1d2e3f4a5b", true, true},
      {"3F2A9C1E-7B4D-4E8F-9A6B-0C1D2E3F4A5B", true, false},
      {"3f2a9c1e-7b4d-1e8f-9a6b-0c1d2e3f4a5b", true, false},  // version 1
      {"3f2a9c1e-7b4d-4e8f-7a6b-0c1d2e3f4a5b", true, false},  // another variant
      {"3f2a9c1e7b4d4e8f9a6b0c1d2e3f4a5b----", true, false},  // hyphens elsewhere
      {"3f2a9c1e-7b4d-4e8f-9a6b-0c1d2e3f4a5", false, false},
      {"3f2a9c1e-7b4d-4e8f-9a6b-0c1d2e3f4a5bc", false, false},
      {"x');alert(1)//-7b4d-4e8f-9a6b-0c1d2e3f", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(random_id::is_uuid_shape(c.text), c.shape) << c.text;
    EXPECT_EQ(random_id::is_new_uuid(c.text), c.ours) << c.text;
  }
  // Ties generator and predicate together, so that neither can change its format alone.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(random_id::is_new_uuid(random_id::new_uuid()));
}

}  // namespace
