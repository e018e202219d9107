// The intranet's WebForms directory on vazu.test, played on a FakeServer with
// the state a browser session has there: per intranet session (told apart by
// the Cookie header) the grid remembers its directory, search text, page and
// view state. A search postback moves it to page 1 of the new selection; a
// pager postback with the current view state moves it to another page.
// Scripted faults stand for another reader moving the same grid meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class FakeDirectory {
 public:
  static constexpr const char* kHost = "vazu.test";
  static constexpr const char* kGridPath = "/OpDotNet/Eplug/Annuaire/Navigation/Contenu.aspx";
  static constexpr const char* kSearchPath = "/OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx";
  static constexpr const char* kPersonPath = "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx";
  static constexpr const char* kPhotoPath = "/DataOp/Outils/Annuaire/photo.jpg";

  struct Person {
    std::string id, family, given, email;
  };
  // What one pager postback gets instead of its page.
  enum class Fault {
    WrongPage,  // the page before the one asked for
    Foreign,    // the same page of the other directory (the grid moved there)
    Empty,      // a grid without rows
    Lost,       // the lost-session wording, once
  };

  explicit FakeDirectory(FakeServer& server);
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  std::string pass_base() const { return "https://vazu.test"; }

  // `count` people of a directory, ids from `first_id`, with e-mails or not.
  static std::vector<Person> people(int count, int first_id, bool with_email);

  // --- knobs (set before the requests run) -------------------------------------
  std::map<std::string, std::vector<Person>> directories;
  std::size_t page_size = 3;
  // Served in order to the pager postbacks for a page, one each.
  std::map<std::uint64_t, std::deque<Fault>> faults;
  // From the first pager postback for this page on, every grid read answers
  // as a lost session.
  std::optional<std::uint64_t> lose_session_at_page;
  // Searches with a text find nothing until the session primed its frameset.
  bool search_needs_priming = false;
  // The person page's picture per id; an id without one gets no picture.
  std::map<std::string, std::string> photo_src;
  std::string photo_content_type = "image/jpeg";
  // The Content-Type of every page; the people's names are served as their
  // bytes are, so a test gives them in the charset this declares.
  std::string content_type = "text/html; charset=utf-8";
  // Written before every page's text (a <meta> naming its charset, say).
  std::string head;

  // Every grid and person page from now on answers as a lost session.
  void lose_session();

  // --- what happened ---------------------------------------------------------------
  // The page numbers of the pager postbacks, in order.
  std::vector<std::uint64_t> pager_posts() const;
  // The forms of the search postbacks, in order.
  std::vector<Pairs> search_posts() const;

 private:
  struct Grid {
    std::string dir;
    std::string search;
    std::uint64_t page = 1;
    std::uint64_t generation = 0;
    bool primed = false;
  };

  Script html(std::string body) const;
  Script grid_page(const Grid& grid) const;
  Script search_page() const;
  std::vector<Person> selection(const Grid& grid) const;
  std::uint64_t page_count(const Grid& grid) const;
  Script pager(const Recorded& r);

  FakeServer& server_;
  mutable std::mutex mutex_;
  std::map<std::string, Grid> grids_;  // by Cookie header
  bool lost_ = false;
};

}  // namespace velk::fakes
