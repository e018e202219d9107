// The sign-on's readers of what the school's servers send: the SAML, CAS and
// auto-submitted forms of a page, the bridge's hand-over form, a Location
// header and the intranet's context script. Any page gives forms whose field
// names appear once, any Location an address without a control byte, and
// any script a user id in canonical decimal with a group id, or nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "src/auth/context_script.hpp"
#include "src/auth/login.hpp"
#include "src/auth/pairing.hpp"
#include "src/auth/shib.hpp"
#include "src/auth/sso.hpp"
#include "src/modules/bridge.hpp"

namespace {

constexpr std::string_view kPageUrl = "https://cas.example.fr/cas/login?service=https%3A%2F%2Fidp.example.fr%2F";
constexpr std::string_view kPassBase = "https://pass.example.fr";

template <class Fields>
bool names_once(const Fields& fields) {
  std::vector<std::string_view> names;
  for (const auto& field : fields) names.push_back(field.first);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

template <class Read>
void check_form(const Read& read) {
  if (read) VELK_FUZZ_CHECK(names_once(read->fields));
}

bool canonical_decimal(std::string_view id) {
  if (id.empty() || id.front() == '0') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sso = velk::auth;
  namespace shib = velk::auth::shib;
  const std::string_view page = velk::fuzz::text_of(data, size);

  check_form(sso::extract_saml_request_form(page));
  check_form(sso::extract_saml_response_form(page));
  check_form(sso::extract_cas_form(page, kPageUrl));
  check_form(sso::extract_form_with_fields(page, kPageUrl));
  check_form(shib::extract_cas_form(page, kPageUrl));
  check_form(shib::extract_auto_form(page, kPageUrl));
  (void)shib::extract_form_action(page, kPageUrl);
  check_form(velk::modules::agenda::parse_bridge_form(page, kPassBase));

  const std::string_view location = velk::fuzz::head_and_body(page).first;
  if (const auto address = shib::get_location({{"Location", std::string(location)}}, kPageUrl)) {
    VELK_FUZZ_CHECK(std::none_of(address->begin(), address->end(),
                                 [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }));
  }

  if (const auto user = velk::auth::context_script::parse_user_context(page)) {
    VELK_FUZZ_CHECK(canonical_decimal(user->user_id));
    VELK_FUZZ_CHECK(!user->group_id.empty());
  }
  (void)velk::auth::context_script::extract_js_var(page, "Op.CurrentUserId");
  if (const auto id = velk::auth::context_script::canonical_user_id(velk::auth::context_script::context_value(page, "Op.CurrentUserId"))) {
    VELK_FUZZ_CHECK(canonical_decimal(*id));
  }
  return 0;
}
