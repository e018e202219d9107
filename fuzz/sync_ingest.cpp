// The grades-sync ingest's posted body (any visitor may post one: the page
// hands a token to everyone): it reads as the ingest's fields or as nothing,
// and the report read from its page, with the names kept beside it, reads
// back from the cache as it was written.
#include "core/grades.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/modules/sync.hpp"

namespace json = velk_core::json;
namespace syncing = velk::modules::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = syncing::read_ingest(velk::fuzz::text_of(data, size));
  if (!body) return 0;
  (void)syncing::is_sync_token(body->token);
  const syncing::SyncMeta meta{body->name, body->user_id};
  const auto meta_again = json::from_string<syncing::SyncMeta>(json::to_string(meta));
  VELK_FUZZ_CHECK(meta_again && meta_again->name == meta.name && meta_again->user_id == meta.user_id);
  if (body->grades_html.empty()) return 0;
  static const auto ects = velk_core::grades::known_ects_map();
  const auto report = velk_core::grades::parse_grades(body->grades_html, ects);
  const auto again = json::from_string<velk_core::models::GradesReport>(json::to_string(report));
  VELK_FUZZ_CHECK(again && *again == report);
  return 0;
}
