/*
 * Recognises a lost intranet session from fixed phrases in the page text and from error-page
 * addresses. Both address-aware tests start with is_session_lost on the body, then look for their
 * own side's error page in the final address, so either sign is enough.
 */
#include "core/pass_session.hpp"

namespace velk_core::pass_session {
namespace {

// The intranet's own wording, typo included.
constexpr std::string_view kVariableMissing = "Session variable does not exists";
constexpr std::string_view kSessionLost = "Session perdue";
// errCode=1 is the unknown-session code; other codes are ordinary failures.
constexpr std::string_view kBridgeErrorPage = "OPErreur.aspx?errCode=1";
constexpr std::string_view kAgendaErrorPage = "/commun/erreur.asp";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

bool is_session_lost(std::string_view body) {
  return contains(body, kVariableMissing) || contains(body, kSessionLost);
}

// An empty body and an address without the error page count as a session still present.
bool bridge_lost_session(std::string_view body, std::string_view final_url) {
  return is_session_lost(body) || contains(final_url, kBridgeErrorPage);
}

bool agenda_lost_session_for_sure(std::string_view body, std::string_view final_url) {
  return is_session_lost(body) || contains(final_url, kAgendaErrorPage);
}

}  // namespace velk_core::pass_session
