/*
 * Builds what the signed-in pages share. page_shell takes the nonce and analytics from the request
 * at once, then build_shell waits for the user's traits and after them the cross-site token.
 * sidebar_links turns the finished shell into the navigation, marking the current page.
 */
#include "src/routes/pages/shell.hpp"

#include <utility>

#include "src/middleware/csp.hpp"
#include "src/middleware/csrf.hpp"

namespace velk::routes::pages {

namespace {

namespace asio = boost::asio;

// A fixed sidebar entry; its entry value is compared with the page's active one to mark the
// current link.
struct NavLink {
  std::string_view href;
  std::string_view icon;
  std::string_view label;
  NavEntry entry;
};

constexpr NavLink kNavigation[] = {
    {"/planning", "/", "Planning", NavEntry::planning},    {"/grades", "#", "Notes", NavEntry::grades},
    {"/emargement", "=", "Émargement", NavEntry::emargement}, {"/annuaire", "@", "Annuaire", NavEntry::annuaire},
    {"/carte", "o", "Carte", NavEntry::carte},              {"/stats", "%", "Stats", NavEntry::stats},
    {"/profil", "*", "Profil", NavEntry::profil},
};
// These two links stay out of kNavigation because they appear only under conditions, which
// sidebar_links tests.
constexpr NavLink kAdminLink{"/admin", "!", "Admin", NavEntry::admin};
constexpr NavLink kSignatureLink{"/signature", "&", "Signature", NavEntry::signature};


// The frame keeps its own handles: the caller's request may be gone when it
// resumes.
asio::awaitable<PageShell> build_shell(context::PageServices services, PageScripts scripts, SignedIn who,
                                       PageHead head) {
  PageShell shell;
  shell.page = head;
  shell.scripts = std::move(scripts);
  auto reading = context::telemetry::SessionTraits::of(services.cache, who.session.user_id, who.session.ical_url,
                                                       services.traits);
  context::telemetry::SessionTraits traits = co_await std::move(reading);
  shell.campus = std::move(traits.home_campus);
  shell.ical = traits.feed_on_file;
  shell.push = traits.push_subscribed;
  // The administrator page checked the flag before getting here.
  shell.admin = head.active == NavEntry::admin || services.config->is_admin(who.session.user_id);
  // The last use of who: its id and session are moved away, so whatever needs them must run above
  // this line.
  auto token = middleware::csrf::token_for(services.sessions, std::move(who.session_id), std::move(who.session));
  shell.csrf_token = co_await std::move(token);
  co_return shell;
}

}  // namespace

std::vector<SidebarLink> sidebar_links(const PageShell& shell) {
  std::vector<SidebarLink> links;
  auto add = [&](const NavLink& link) {
    links.push_back(SidebarLink{link.href, link.icon, link.label, link.entry == shell.page.active});
  };
  for (const auto& link : kNavigation) {
    add(link);
    // On the signature page the order becomes Planning, Notes, Émargement, Signature, Annuaire; on
    // the other pages this link is absent.
    if (link.entry == NavEntry::emargement && shell.page.active == NavEntry::signature) add(kSignatureLink);
  }
  if (shell.admin || shell.page.active == NavEntry::admin) add(kAdminLink);
  return links;
}

PageScripts page_scripts(const context::config::Config& config, const web::Request& request) {
  return PageScripts{middleware::csp::Nonce::of(request).value, config.analytics};
}

asio::awaitable<PageShell> page_shell(const context::PageServices& services, const web::Request& request,
                                      SignedIn who, PageHead head) {
  // A plain call, not a coroutine: the request is read now, and services is copied into
  // build_shell's frame, so neither reference is needed once that coroutine waits.
  return build_shell(services, page_scripts(*services.config, request), std::move(who), head);
}

}  // namespace velk::routes::pages
