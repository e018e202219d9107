// The intranet's classic-ASP agenda on vazu.test (the week page and the
// event detail answers), a student's personal calendar feed on hub.test
// and Moodle's two REST calls of the timetable on moodle.test. Every knob
// can be changed between requests, from the test's thread, while the fake's
// thread reads them: both sides go through the knobs' lock.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class FakeAgenda {
 public:
  static constexpr const char* kHost = "vazu.test";
  static constexpr const char* kAgendaPath = "/Eplug/Agenda/Agenda.asp";
  static constexpr const char* kDetailPath = "/Eplug/Agenda/Eve-Det.asp";
  static constexpr const char* kFeedPath = "/ics/12345.ics";
  static constexpr const char* kMoodlePath = "/webservice/rest/server.php";

  struct Knobs {
    // The week page answered to every agenda read.
    std::string week_page;
    // Pages by the read's week (its NumDat field), in place of `week_page`;
    // the weeks listed in `failing_weeks` answer 500.
    std::map<std::string, std::string> weeks;
    std::set<std::string> failing_weeks;
    // The Content-Type of the week page and of the detail answers.
    std::string content_type = "text/html";
    // The content coding of the week page and of the detail answers ("",
    // "gzip" or "br").
    std::string encoding;
    int agenda_status = 200;
    std::chrono::milliseconds agenda_delay{0};
    // The first reads answer the intranet's lost-session page.
    int lost_agenda_reads = 0;
    // Called on the server's thread with each agenda read, before it is
    // answered.
    std::function<void(const Recorded&)> on_agenda;
    // Detail answer per event id; others get `default_detail`.
    std::map<std::string, std::string> details;
    std::string default_detail;
    int detail_status = 200;
    std::chrono::milliseconds detail_delay{0};
    // The personal feed; 404 when empty.
    std::string feed;
    std::string site_info = R"({"userid":42})";
    std::string courses = "[]";
  };

  explicit FakeAgenda(FakeServer& server);
  FakeAgenda(const FakeAgenda&) = delete;
  FakeAgenda& operator=(const FakeAgenda&) = delete;

  // The knobs, locked for as long as the handle lives: one statement, as in
  // `agenda.knobs()->agenda_status = 500;`.
  class Locked {
   public:
    Locked(std::mutex& m, Knobs& k) : lock_(m), knobs_(&k) {}
    Knobs* operator->() const { return knobs_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Knobs* knobs_;
  };
  Locked knobs() { return {state_->lock, state_->knobs}; }
  std::string pass_base() const { return "https://vazu.test"; }
  std::string feed_url() const { return std::string("https://hub.test") + kFeedPath; }
  std::string moodle_base() const { return "https://moodle.test"; }

  std::size_t agenda_reads() const;
  std::size_t detail_reads() const;

  // `page` grown with a comment to the intranet's smallest real page size.
  static std::string padded(std::string page);
  // An event-detail answer whose start and end read "HH:MM".
  static std::string detail_page(const std::string& start, const std::string& end);
  // The same naming teachers.
  static std::string detail_page(const std::string& start, const std::string& end,
                                 const std::vector<std::string>& teachers);
  // The intranet's lost-session page.
  static std::string lost_page();

  struct WeekEvent {
    std::string id;
    std::string date;   // "%Y%m%d"
    std::string hour;   // the row's label, "08h00"
    std::string title;
  };
  // A week page (padded) with one row per event.
  static std::string week_page_of(const std::vector<WeekEvent>& events);
  // How the feed's writer writes: `escaped`, its TEXT values are escaped
  // ("\\", "\;", "\,", "\n"); `folded`, every line longer than 75 octets
  // is cut every 75 octets, inside a character where the cut falls there,
  // each continuation starting with a space.
  struct FeedForm {
    bool escaped = false;
    bool folded = false;
  };
  // A personal feed of "VAZU-" events: (id, DTSTART, DTEND, LOCATION), each
  // with the summary "Cours".
  static std::string feed_of(const std::vector<std::array<std::string, 4>>& events);
  static std::string feed_of(const std::vector<std::array<std::string, 4>>& events, FeedForm form);

 private:
  FakeServer& server_;
  // Shared with the routes, so a request still in flight when the test ends
  // never reads a fake already gone.
  struct State {
    std::mutex lock;
    Knobs knobs;
    int agenda_reads = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velk::fakes
