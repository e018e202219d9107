// A stored signature library read back: any text is a sealed envelope, the
// plain object with "captures", one bare gesture, or an error; a plain
// library's gestures each have a 64-digit id, survive the library's own
// ordering and pruning in number, and write out to a value that reads back
// the same.
#include <algorithm>

#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/emargement/signature/library.hpp"

namespace json = velk_core::json;
namespace signature = velk::emargement::signature;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  const auto record = signature::parse_record(text);
  if (!record) {
    VELK_FUZZ_CHECK(!signature::parse_wire(text));
    return 0;
  }
  if (record->sealed) {
    const auto again = json::from_string<velk_core::signature::vault::SealedRecord>(json::to_string(*record->sealed));
    VELK_FUZZ_CHECK(again && *again == *record->sealed);
    return 0;
  }
  const auto& captures = record->plain.captures;
  for (const auto& stored : captures) {
    const std::string id = stored.id();
    VELK_FUZZ_CHECK(id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    }));
  }
  const auto again = signature::parse_wire(json::to_string(record->plain));
  VELK_FUZZ_CHECK(again && again->captures == captures);
  signature::SignatureLibrary library{captures};
  library.order();
  VELK_FUZZ_CHECK(library.captures.size() == captures.size());
  const std::size_t pruned = library.prune(1'700'000'000);
  VELK_FUZZ_CHECK(pruned + library.captures.size() == captures.size());
  VELK_FUZZ_CHECK(library.gestures().size() == library.captures.size());
  return 0;
}
