#include "src/modules/profile.hpp"

#include <chrono>

#include <date/date.h>

#include "core/ical.hpp"
#include "core/pass_session.hpp"
#include "core/profile/dossier.hpp"
#include "core/profile/parcours.hpp"
#include "core/regex.hpp"
#include "src/support/log.hpp"
#include "src/auth/pass_read.hpp"

namespace velk::modules::profile {

namespace {

constexpr std::string_view kLog = "velk::profile";

constexpr velk_core::re::LazyRegex GOBJET_RE{
    R"(GObjet=([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}))", velk_core::re::kCaseless};

constexpr std::string_view kDirectoryYear = "134";

constexpr std::string_view kPrimingPaths[] = {
    "/OpDotNet/eplug/Annuaire/Accueil.aspx?IdApplication=142&TypeAcces=Utilisateur&IdLien=242&groupe=31",
    "/OpDotNet/Eplug/Annuaire/AnnTop.aspx",
    "/OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx",
    "/OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx",
    "/OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx",
};

}  // namespace

TabAddress tab_address(RecordTab tab) {
  switch (tab) {
    case RecordTab::Parcours:
      return {"/OpDotNet/Eplug/FPC/Process/Annuaire/Parcours/Parcours.aspx", 63, ""};
    case RecordTab::Dossier:
      return {"/OpDotNet/eplug/Annuaire/Navigation/Dossier/BRENVOR_DossierEtudiant.opx", 96, "&Wizard=&1onglet=1"};
    case RecordTab::ExportIcs:
      break;
  }
  return {"/OpDotNet/Eplug/Annuaire/Navigation/Dossier/BRENVOR_export_ics.opx", 153, "&Wizard="};
}

std::optional<std::string> find_gobjet(std::string_view page) {
  const auto found = GOBJET_RE->captures(page);
  if (!found) return std::nullopt;
  return std::string(found->str(1));
}

std::string rfc3339_now() {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

boost::asio::awaitable<std::optional<std::string>> get_text(Reader reader, std::string url,
                                                            context::pass_priority::BackgroundLane lane) {
  auto turn = lane.wait_turn();
  co_await std::move(turn);
  auto read = auth::pass_read::fetch(reader.client, auth::pass_read::cookie_get(std::move(url), reader.auth));
  auto answer = co_await std::move(read);
  if (!answer) co_return std::nullopt;
  if (velk_core::pass_session::bridge_lost_session(answer->body, answer->url)) {
    support::log::info(kLog, "profile: the VAZU session is gone, nothing read");
    co_return std::nullopt;
  }
  co_return std::move(answer->body);
}

std::string tab_url(std::string_view pass_base, std::string_view user_id, std::string_view gobjet, RecordTab tab) {
  const TabAddress a = tab_address(tab);
  std::string url(pass_base);
  url.append(a.path)
      .append("?GObjet=")
      .append(gobjet)
      .append("&IdObjet=")
      .append(user_id)
      .append("&IdTypeObjet=26&intIdUtilisateur=")
      .append(user_id)
      .append("&IdOnglet=")
      .append(std::to_string(a.onglet))
      .append("&IdAnnDos=")
      .append(kDirectoryYear)
      .append(a.trailer);
  return url;
}

boost::asio::awaitable<std::optional<std::string>> fetch_tab(Reader reader, std::string user_id, std::string gobjet,
                                                             RecordTab tab, context::pass_priority::BackgroundLane lane) {
  std::string url = tab_url(reader.pass_base, user_id, gobjet, tab);
  auto read = get_text(std::move(reader), std::move(url), std::move(lane));
  auto page = co_await std::move(read);
  co_return page;
}

boost::asio::awaitable<void> prime_annuaire_frameset(Reader reader, context::pass_priority::BackgroundLane lane) {
  for (const std::string_view path : kPrimingPaths) {
    auto turn = lane.wait_turn();
    co_await std::move(turn);
    auto read = auth::pass_read::fetch(reader.client, auth::pass_read::cookie_get(reader.pass_base + std::string(path), reader.auth));
    auto ignored = co_await std::move(read);
    (void)ignored;
  }
}

boost::asio::awaitable<std::optional<std::string>> fetch_gobjet(Reader reader, std::string user_id,
                                                                context::pass_priority::BackgroundLane lane) {
  std::string url = reader.pass_base + "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx?IdObjet=" + user_id +
                    "&IdTypeObjet=25&IdApplication=142&IdAnn=" + std::string(kDirectoryYear);
  auto read = get_text(std::move(reader), std::move(url), std::move(lane));
  auto page = co_await std::move(read);
  if (!page) co_return std::nullopt;
  co_return find_gobjet(*page);
}

boost::asio::awaitable<std::optional<StudentProfile>> fetch_profile(Reader reader, std::string user_id,
                                                                    std::string login, std::string export_host,
                                                                    context::pass_priority::BackgroundLane lane, bool prime,
                                                                    std::function<std::string()> now) {
  StudentProfile profile;
  profile.built_at = now ? now() : rfc3339_now();
  const std::string& at = profile.built_at;

  if (prime) {
    auto open = prime_annuaire_frameset(reader, lane);
    co_await std::move(open);
  }
  auto find = fetch_gobjet(reader, user_id, lane);
  const auto gobjet = co_await std::move(find);
  if (!gobjet) co_return std::nullopt;

  auto read_parcours = fetch_tab(reader, user_id, *gobjet, RecordTab::Parcours, lane);
  const auto parcours = co_await std::move(read_parcours);
  if (!parcours) co_return std::nullopt;
  auto read_dossier = fetch_tab(reader, user_id, *gobjet, RecordTab::Dossier, lane);
  const auto dossier = co_await std::move(read_dossier);
  if (!dossier) co_return std::nullopt;
  auto read_export = fetch_tab(reader, user_id, *gobjet, RecordTab::ExportIcs, lane);
  const auto exported = co_await std::move(read_export);
  const std::string export_page = exported.value_or("");

  profile.apply_parcours(velk_core::profile::parcours::parse_parcours(*parcours), at);
  profile.apply_dossier(velk_core::profile::dossier::parse_dossier_scolarite(*dossier), at);
  profile.ics_address = velk_core::ical::ics_address_in(export_page, export_host, login);

  support::log::info(kLog, "profil : onglet d'export iCal lu",
            {{"page", std::to_string(export_page.size())}, {"trouvee", profile.ics_address ? "true" : "false"}});
  co_return profile;
}

}  // namespace velk::modules::profile
