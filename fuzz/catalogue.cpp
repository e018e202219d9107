// The course catalogue's pages: a domain list and a search result list.
#include "core/fpc.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace fpc = velk_core::fpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = velk::fuzz::text_of(data, size);
  (void)fpc::parse_catalog_domains(html, 70);
  const auto entries = fpc::parse_search_results(html);
  const auto normalized = fpc::normalize_catalog_codes(entries);
  (void)velk_core::json::to_string(normalized);
  return 0;
}
