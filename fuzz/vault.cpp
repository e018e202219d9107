// The signature vault's stored records. The first line is the record's
// context, the rest either a stored envelope (JSON) opened under a ring of
// two keys, or, after a leading '!', a plaintext sealed and opened again.
#include "core/json.hpp"
#include "core/signature/vault.hpp"
#include "fuzz/check.hpp"

namespace vault = velk_core::signature::vault;

namespace {

const vault::SignatureKeyring& ring() {
  static const vault::SignatureKeyring keys = [] {
    auto current = vault::SignatureKey::parse(std::string(64, 'a'));
    auto previous = vault::SignatureKey::parse(std::string(64, 'b'));
    std::vector<vault::SignatureKey> older;
    older.push_back(std::move(*previous));
    return vault::SignatureKeyring(std::move(*current), std::move(older));
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [context, body] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  if (body.starts_with('!')) {
    const std::string_view plain = body.substr(1);
    const auto sealed = ring().seal(context, plain);
    VELK_FUZZ_CHECK(sealed.ok());
    const auto stored = velk_core::json::from_string<vault::SealedRecord>(velk_core::json::to_string(*sealed));
    VELK_FUZZ_CHECK(stored.ok() && *stored == *sealed);
    const auto opened = ring().open(context, *stored);
    VELK_FUZZ_CHECK(opened.ok() && opened->current);
    VELK_FUZZ_CHECK(vault::as_text(opened->plaintext) == plain);
    return 0;
  }
  const auto record = velk_core::json::from_string<vault::SealedRecord>(body);
  if (!record) return 0;
  // Nobody but the keys' holder can make a record that opens.
  const auto opened = ring().open(context, *record);
  VELK_FUZZ_CHECK(!opened.ok());
  (void)opened.error().message();
  (void)vault::keys_from("VELK_SIGNATURE_KEYS", body);
  return 0;
}
