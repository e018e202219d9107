// The static files' path check: whatever a request path holds, a name it
// lets through is a plain downward path, with no way out of the folder.
#include "fuzz/check.hpp"
#include "core/percent.hpp"
#include "src/routes/static_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view encoded = velk::fuzz::text_of(data, size);
  const auto name = velk::routes::static_files::relative_name(encoded);
  if (!name) return 0;
  VELK_FUZZ_CHECK(!name->empty() && name->front() != '/' && name->back() != '/');
  VELK_FUZZ_CHECK(name->find_first_of(std::string_view("\\\0", 2)) == std::string::npos);
  VELK_FUZZ_CHECK(name->find("//") == std::string::npos);
  const std::string framed = "/" + *name + "/";
  VELK_FUZZ_CHECK(framed.find("/../") == std::string::npos && framed.find("/./") == std::string::npos);
  VELK_FUZZ_CHECK(*name == velk_core::percent::percent_decode(encoded));
  return 0;
}
