// What every page of the portal shares: the records its templates carry
// (the head's scripts, the signed-in shell) and the rendering answer with
// its one failure form. Signed-in pages take the `page` gate of their row.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/gates.hpp"
#include "src/session/session.hpp"
#include "src/context/config.hpp"
#include "src/support/log.hpp"
#include "src/context/telemetry.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

// The sidebar entry a page marks as current.
// `signature` also puts its own link after the attendance one.
enum class NavEntry { none, planning, grades, emargement, signature, annuaire, carte, stats, profil, admin };

// The fixed head and frame choices of one signed-in page.
struct PageHead {
  std::string_view title;
  std::string_view theme_color;
  NavEntry active = NavEntry::none;
  bool manifest = true;
  bool apple_metas = true;
  bool touch_icon = true;
  bool leaflet_css = false;  // the map library's sheet, before ours
  std::string_view brand = "VELK";  // the mobile top bar's text
  bool noindex = false;  // asks search engines to keep away
};

inline constexpr std::string_view kSignedInColor = "#7c5cff";
inline constexpr std::string_view kAccentColor = "#009688";

inline constexpr PageHead kPlanningHead{"VELK - Emploi du temps", kSignedInColor, NavEntry::planning};
inline constexpr PageHead kGradesHead{"VELK - Notes", kSignedInColor, NavEntry::grades};
inline constexpr PageHead kAnnuaireHead{"VELK - Annuaire", kSignedInColor, NavEntry::annuaire};
inline constexpr PageHead kCarteHead{"VELK - Carte des salles", kSignedInColor, NavEntry::carte, true, false, true, true};
inline constexpr PageHead kStatsHead{"VELK - Stats", kAccentColor, NavEntry::stats};
inline constexpr PageHead kEmargementHead{"VELK - Émargement", kAccentColor, NavEntry::emargement};
inline constexpr PageHead kSignatureHead{"VELK - Signature", kAccentColor, NavEntry::signature, false, false, false,
                                         false, "VELK", true};
inline constexpr PageHead kProfilHead{"VELK - Profil", kSignedInColor, NavEntry::profil, true, false, true};
inline constexpr PageHead kAdminHead{"VELK - Admin", kAccentColor, NavEntry::admin, false, false, false, false,
                                     "VELK — Admin"};

// The head's script block that every page has, signed in or not: the
// nonce and the analytics settings.
struct PageScripts {
  std::string nonce;
  context::config::Analytics analytics;
};

// The values of the signed-in shell, carried by every signed-in template
// as its `shell` member.
struct PageShell {
  PageHead page;
  PageScripts scripts;
  std::string csrf_token;
  std::string campus;  // empty: no campus meta at all
  bool ical = false;
  bool push = false;
  bool admin = false;
};

struct SidebarLink {
  std::string_view href;
  std::string_view icon;
  std::string_view label;
  bool active = false;
};

// The navigation in its order; the administrator link only for
// administrators (always on the administrator page itself).
std::vector<SidebarLink> sidebar_links(const PageShell& shell);

// The login page's record.
struct LoginTemplate {
  PageScripts scripts;
};

using gates::SignedIn;
using gates::see_other;
using gates::to_login;

// The head's script values of a request: its nonce and the configured
// analytics.
PageScripts page_scripts(const context::config::Config& config, const web::Request& request);

// Steps 5 and 6: the user's traits, the administrator flag and the
// session's cross-site token (made and stored when it has none yet). The
// awaitable holds copies of what it needs.
boost::asio::awaitable<PageShell> page_shell(const context::PageServices& services, const web::Request& request,
                                             SignedIn who, PageHead head);

// Renders `record` into an HTML answer, or logs `failure_log` at error
// level and answers 500 "Internal error". With compiled templates only an
// exception (allocation) can fail a render.
template <class Record>
web::Response render_or_500(void (*render)(std::string&, const Record&), const Record& record,
                            std::string_view failure_log = "template render failed") {
  std::string body;
  try {
    render(body, record);
  } catch (const std::exception& e) {
    support::log::error("velk::routes::pages", std::string(failure_log), {{"error", e.what()}});
    return web::text(500, "Internal error");
  }
  return web::html(std::move(body));
}

// A page whose template carries the shell alone (`Record{shell}`): the
// shell, then the render. `services` must outlive the awaiting.
template <class Record>
boost::asio::awaitable<web::Response> shell_only_page(const context::PageServices& services, SignedIn who,
                                                      web::Request request, PageHead head,
                                                      void (*render)(std::string&, const Record&)) {
  auto shelling = page_shell(services, request, std::move(who), head);
  PageShell shell = co_await std::move(shelling);
  Record page{std::move(shell)};
  co_return render_or_500(render, page);
}

}  // namespace velk::routes::pages
