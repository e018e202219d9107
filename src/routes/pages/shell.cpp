#include "src/routes/pages/shell.hpp"

#include <utility>

#include "src/middleware/csp.hpp"
#include "src/middleware/csrf.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/modules/push.hpp"
#include "src/context/request_helpers.hpp"

namespace velk::routes::pages {

namespace {

namespace asio = boost::asio;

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
constexpr NavLink kAdminLink{"/admin", "!", "Admin", NavEntry::admin};
constexpr NavLink kSignatureLink{"/signature", "&", "Signature", NavEntry::signature};

asio::awaitable<std::optional<SignedIn>> load_signed_in(session::SessionStore store,
                                                        std::optional<std::string> id) {
  if (!id) co_return std::nullopt;
  auto reading = store.get(*id);
  auto session = co_await std::move(reading);
  if (!session) co_return std::nullopt;
  co_return SignedIn{std::move(*id), std::move(*session)};
}

asio::awaitable<PageShell> build_shell(context::AppState state, PageScripts scripts, SignedIn who, PageHead head) {
  PageShell shell;
  shell.page = head;
  shell.scripts = std::move(scripts);
  auto reading = context::telemetry::SessionTraits::of(state.cache, who.session.user_id, who.session.ical_url,
                                              trait_sources(state));
  context::telemetry::SessionTraits traits = co_await std::move(reading);
  shell.campus = std::move(traits.home_campus);
  shell.ical = traits.feed_on_file;
  shell.push = traits.push_subscribed;
  // The administrator page checked the flag before getting here.
  shell.admin = head.active == NavEntry::admin || state.config->is_admin(who.session.user_id);
  auto token = middleware::csrf::token_for(state.sessions, std::move(who.session_id), std::move(who.session));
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
    if (link.entry == NavEntry::emargement && shell.page.active == NavEntry::signature) add(kSignatureLink);
  }
  if (shell.admin || shell.page.active == NavEntry::admin) add(kAdminLink);
  return links;
}

asio::awaitable<std::optional<SignedIn>> signed_in(const context::AppState& state, const web::Headers& headers) {
  return load_signed_in(state.sessions, context::get_session_id(headers));
}

web::Response see_other(std::string location) {
  web::Response response = web::status_only(303);
  response.set_header("location", std::move(location));
  return response;
}

context::telemetry::TraitSources trait_sources(const context::AppState& state) {
  context::telemetry::TraitSources sources;
  sources.remembered_feed = [cache = state.cache](std::string user_id) {
    return modules::ical::remembered_feed(cache, std::move(user_id));
  };
  sources.has_subscription = [cache = state.cache](std::string user_id) {
    return modules::push::has_subscription(cache, std::move(user_id));
  };
  return sources;
}

PageScripts page_scripts(const context::AppState& state, const web::Request& request) {
  return PageScripts{middleware::csp::Nonce::of(request).value, state.config->analytics};
}

asio::awaitable<PageShell> page_shell(const context::AppState& state, const web::Request& request, SignedIn who,
                                      PageHead head) {
  return build_shell(state, page_scripts(state, request), std::move(who), head);
}

}  // namespace velk::routes::pages
