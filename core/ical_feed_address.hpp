// The rules that tell whether a feed address belongs to the school, and
// the student's own feed address on the calendar-export page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk_core::ical {

// The domain with which feed hosts are compared: the host, lower-cased,
// without its first label when it has three labels or more.
std::string feed_domain(std::string_view address_or_host);

// The lower-cased host of an "https://" address. None for any other scheme,
// for user information, and for a host with a character other than ASCII
// letters, digits, '.' and '-'.
std::optional<std::string> feed_host(std::string_view address);

// Whether the address's host is the domain or one of its sub-domains.
bool feed_is_on_domain(std::string_view address, std::string_view domain);

// The lower-cased user part of a login or e-mail address ("%40" counts as '@').
std::string bare_login(std::string_view login);

// One candidate address of the calendar-export page, rebuilt as
// "https://{host}/passcal/getics?login=...&check=..." when it is a feed on the
// domain for the student whose bare login is given; none otherwise.
std::optional<std::string> canonical_feed(std::string_view candidate, std::string_view domain,
                                          std::string_view student_bare_login);

// The student's personal feed address found in the calendar-export page: the
// first "http..." address there that `canonical_feed` accepts.
std::optional<std::string> ics_address_in(std::string_view page_html, std::string_view domain,
                                          std::string_view login);

}  // namespace velk_core::ical
