// Lost-session detection on intranet answers: the first line is the
// address after redirects, the rest the page. Each test says lost for any
// page holding one of the intranet's wordings wherever it sits, the bridge's
// and the agenda's also for their own error page's address, and neither
// for another address alone.
#include <string>

#include "core/pass_session.hpp"
#include "fuzz/check.hpp"

namespace ps = velk_core::pass_session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [url, body] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  const bool lost = ps::is_session_lost(body);
  const bool bridge = ps::bridge_lost_session(body, url);
  const bool agenda = ps::agenda_lost_session_for_sure(body, url);
  VELK_FUZZ_CHECK(!lost || (bridge && agenda));
  VELK_FUZZ_CHECK(bridge == (lost || ps::bridge_lost_session("", url)));
  VELK_FUZZ_CHECK(agenda == (lost || ps::agenda_lost_session_for_sure("", url)));
  // The page's wording counts wherever it sits, inside more text too.
  if (lost) {
    const std::string wrapped = std::string(url) + std::string(body) + std::string(url);
    VELK_FUZZ_CHECK(ps::is_session_lost(wrapped));
  }
  // An address alone says lost only when it is that side's error page.
  if (ps::bridge_lost_session("", url)) VELK_FUZZ_CHECK(url.find("OPErreur.aspx?errCode=1") != std::string_view::npos);
  if (ps::agenda_lost_session_for_sure("", url)) VELK_FUZZ_CHECK(url.find("/commun/erreur.asp") != std::string_view::npos);
  return 0;
}
