/*
 * Serves canned answers for a week page, event details, a calendar feed and two REST functions by
 * registering four routes on a FakeServer. Each handler takes the state's lock, reads the knobs as
 * they stand at that moment and returns a Script, so a knob changed between two requests shows in
 * the next answer. The static builders touch no state: they return page or feed text for a test to
 * store in the knobs. The read counts come from the server's own record of requests.
 */
#include "tests/fakes/agenda.hpp"

#include <array>
#include <vector>

namespace velk::fakes {

namespace {

constexpr std::size_t kRealPageBytes = 10'000;
constexpr const char* kLostPage = "<html><body>Session perdue</body></html>";

// Returns the raw value, without percent-decoding, of the first parameter called `name`. Matching
// "name=" at the start of a piece keeps "xNumEve=7" from answering for "NumEve". An absent
// parameter and an empty one both give "".
std::string query_param(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::size_t pos = 0;
  // `<=` is in range: after a trailing '&', `pos` equals the size and substr gives an empty last
  // piece.
  while (pos <= rest.size()) {
    const auto amp = rest.find('&', pos);
    const std::string piece = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (piece.starts_with(name + "=")) return piece.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

}  // namespace

FakeAgenda::FakeAgenda(FakeServer& server) : server_(server) {
  // The handlers capture this copy of the shared pointer, not `this`, so they keep the state alive
  // themselves.
  auto state = state_;
  server_.route(kHost, "POST", kAgendaPath, [state](const Recorded& r) {
    std::unique_lock lock(state->lock);
    // Called unlocked: it may take its own locks, or read the knobs.
    if (auto seen = state->knobs.on_agenda) {
      // `seen` is a copy of the knob, so the hook may replace `on_agenda` while it is running.
      lock.unlock();
      seen(r);
      lock.lock();
    }
    // Read after relocking, so what the hook changed already applies to this answer.
    const Knobs& knobs = state->knobs;
    Script s;
    // The counter is never reset: with the knob at 2, reads 1 and 2 are lost and read 3 is normal.
    // Raising it after 3 reads needs at least 4 to lose another.
    if (++state->agenda_reads <= knobs.lost_agenda_reads) {
      s = Script{200, {}, kLostPage};
    } else {
      std::string week;
      for (const auto& [name, value] : r.form) {
        if (name == "NumDat") week = value;
      }
      const auto page = knobs.weeks.find(week);
      // A failing week overrides `agenda_status` but keeps its usual body.
      s = Script{knobs.failing_weeks.contains(week) ? 500 : knobs.agenda_status,
                 {{"Content-Type", knobs.content_type}},
                 page != knobs.weeks.end() ? page->second : knobs.week_page};
    }
    // Set for lost pages too. The delay is only recorded here; the lock is released on return.
    s.delay = knobs.agenda_delay;
    s.encoding = knobs.encoding;
    return s;
  });
  server_.route(kHost, "GET", kDetailPath, [state](const Recorded& r) {
    std::lock_guard lock(state->lock);
    const Knobs& knobs = state->knobs;
    const auto found = knobs.details.find(query_param(r.target, "NumEve"));
    Script s{knobs.detail_status, {{"Content-Type", knobs.content_type}},
             found != knobs.details.end() ? found->second : knobs.default_detail};
    s.delay = knobs.detail_delay;
    s.encoding = knobs.encoding;
    return s;
  });
  server_.route("hub.test", "GET", kFeedPath, [state](const Recorded&) {
    std::lock_guard lock(state->lock);
    if (state->knobs.feed.empty()) return Script{404, {}, "not found"};
    return Script{200, {{"Content-Type", "text/calendar"}}, state->knobs.feed};
  });
  server_.route("moodle.test", "GET", kMoodlePath, [state](const Recorded& r) {
    std::lock_guard lock(state->lock);
    const std::string function = query_param(r.target, "wsfunction");
    if (function == "core_webservice_get_site_info") return Script{200, {}, state->knobs.site_info};
    if (function == "core_enrol_get_users_courses") return Script{200, {}, state->knobs.courses};
    return Script{404, {}, "{}"};
  });
}

std::size_t FakeAgenda::agenda_reads() const { return server_.requests_to(kHost, kAgendaPath).size(); }
std::size_t FakeAgenda::detail_reads() const { return server_.requests_to(kHost, kDetailPath).size(); }

std::string FakeAgenda::padded(std::string page) {
  if (page.size() >= kRealPageBytes) return page;
  // The markers add 7 bytes to the filling, so a 9,999-byte page gets one space and ends at
  // 10,007.
  std::string comment = "<!--" + std::string(kRealPageBytes - page.size(), ' ') + "-->";
  const auto end = page.rfind("</html>");
  if (end == std::string::npos) return page + comment;
  return page.insert(end, comment);
}

std::string FakeAgenda::detail_page(const std::string& start, const std::string& end) {
  // The table sits in a single-quoted JavaScript string, hence the escaped quotes and slashes. The
  // times go in as given, so an apostrophe in one would end that string.
  return "<html><head><script language=\"JavaScript\">\nparent.MajDet('<table class=\\\"tabDet\\\">"
         "<tr><td class=\\\"lib\\\">Début : " +
         start + "<\\/td><td class=\\\"lib\\\">Fin : " + end +
         "<\\/td><\\/tr><\\/table>');\n</script></head><body></body></html>";
}

std::string FakeAgenda::detail_page(const std::string& start, const std::string& end,
                                    const std::vector<std::string>& teachers) {
  std::string names;
  // With no teachers the row is still written, with an empty cell, unlike the two-argument form.
  for (const auto& t : teachers) {
    if (!names.empty()) names += ", ";
    names += "<a href=\\\"#\\\">" + t + "<\\/a>";
  }
  return "<html><head><script language=\"JavaScript\">\nparent.MajDet('<table class=\\\"tabDet\\\">"
         "<tr><td class=\\\"lib\\\">Début : " + start + "<\\/td><td class=\\\"lib\\\">Fin : " + end +
         "<\\/td><\\/tr><tr><td class=\\\"lib\\\">Formateur(s)<\\/td><td>" + names +
         "<\\/td><\\/tr><\\/table>');\n</script></head><body></body></html>";
}

std::string FakeAgenda::lost_page() { return kLostPage; }

std::string FakeAgenda::week_page_of(const std::vector<WeekEvent>& events) {
  std::string page =
      "<html>\n<head><title>Agenda</title></head>\n<body>\n<table id=\"agenda\">\n"
      "<tr><td bgcolor=\"#DDDDDD\">&nbsp;</td><td bgcolor=\"#DDDDDD\">Lundi</td></tr>\n";
  for (const auto& e : events) {
    // Values are inserted without HTML escaping, so markup in a title becomes part of the page.
    page += "<tr><td bgcolor=\"#DDDDDD\">" + e.hour + "</td><td bgcolor=\"#99CCFF\"><img src=\"/images/det.gif\" "
            "alt=\"Détail : Cours\" onclick=\"DetEve('" + e.id + "','1','" + e.date + "')\"> <b>" + e.title +
            "</b></td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return padded(std::move(page));
}

std::string FakeAgenda::feed_of(const std::vector<std::array<std::string, 4>>& events) {
  return feed_of(events, FeedForm{});
}

std::string FakeAgenda::feed_of(const std::vector<std::array<std::string, 4>>& events, FeedForm form) {
  // Applied to SUMMARY and LOCATION only. When escaping, "A, B" becomes "A\, B", and a newline
  // becomes a backslash and an "n", which keeps the value on one line.
  const auto text = [&](const std::string& value) {
    if (!form.escaped) return value;
    std::string escaped;
    for (char c : value) {
      if (c == '\\' || c == ';' || c == ',') escaped.push_back('\\');
      if (c == '\n') {
        escaped += "\\n";
        continue;
      }
      escaped.push_back(c);
    }
    return escaped;
  };
  std::string out;
  const auto line = [&](const std::string& content) {
    constexpr std::size_t kFoldOctets = 75;
    std::size_t from = 0;
    std::size_t room = kFoldOctets;
    // The leading space counts towards a continuation's 75 octets, leaving room for 74: 160 octets
    // split into 75, 74 and 11. A line of exactly 75 stays whole, and the strict comparison leaves
    // at least one octet for the final piece.
    while (form.folded && content.size() - from > room) {
      out += content.substr(from, room) + "\r\n ";
      from += room;
      room = kFoldOctets - 1;
    }
    out += content.substr(from) + "\r\n";
  };
  line("BEGIN:VCALENDAR");
  line("VERSION:2.0");
  for (const auto& [id, start, end, location] : events) {
    line("BEGIN:VEVENT");
    line("UID:VAZU-" + id);
    line("SUMMARY:" + text("Cours"));
    line("DTSTART;TZID=Europe/Paris:" + start);
    line("DTEND;TZID=Europe/Paris:" + end);
    line("LOCATION:" + text(location));
    line("END:VEVENT");
  }
  line("END:VCALENDAR");
  return out;
}

}  // namespace velk::fakes
