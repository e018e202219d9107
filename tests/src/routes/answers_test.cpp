/*
 * Checks how refusal values become HTTP answers by calling the conversion functions directly, with
 * no server or state. Each case builds a refusal, converts it and compares status and text; the
 * pass answers also have their full header list compared.
 */
#include "src/routes/answers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using velk::auth::pass_health::PassAnswer;
using velk::emargement::SheetRefusal;
using velk::emargement::signing::SigningRefusal;
namespace answers = velk::routes::answers;

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The third field of PassAnswer asks for the cookie to be cleared. The local flag removes Secure
// and changes nothing else. ElementsAre fixes both the number and the order of headers.
TEST(PassAnswers, LostSessionClearsTheCookieInTheServersForm) {
  const PassAnswer lost{401, "Session VAZU expirée, reconnecte-toi.", true};
  const struct {
    bool local;
    std::string cookie;
  } cases[] = {
      {false, "velk_session=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0"},
      {true, "velk_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"},
  };
  for (const auto& c : cases) {
    const velk::web::Response r = answers::pass(lost, c.local);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Session VAZU expirée, reconnecte-toi.");
    EXPECT_THAT(r.headers, ElementsAre(Pair("content-type", kTextType), Pair("Set-Cookie", c.cookie))) << c.local;
  }
  // With the flag false, the content type must be the only header: an unreachable intranet does
  // not sign the student out.
  const velk::web::Response unreachable =
      answers::pass(PassAnswer{502, "VAZU est momentanément injoignable, réessaie dans un instant.", false}, false);
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.body, "VAZU est momentanément injoignable, réessaie dans un instant.");
  EXPECT_THAT(unreachable.headers, ElementsAre(Pair("content-type", kTextType)));
}

// A sheet refusal brings its own text, which becomes the body unchanged, and its kind decides the
// status: a failed lookup gives 502, for instance.
TEST(SheetAnswers, EveryRefusalHasItsStatusAndText) {
  const struct {
    SheetRefusal refusal;
    int status;
  } sheets[] = {
      {{SheetRefusal::Kind::LookupFailed, "Moodle injoignable"}, 502},
      {{SheetRefusal::Kind::CannotCompose, "En-tête impossible à composer sans l'inventer : la TAF"}, 404},
      {{SheetRefusal::Kind::NoProfile, "Ton dossier VAZU n'a pas encore été lu — réessaie dans une minute"}, 503},
  };
  for (const auto& c : sheets) {
    const velk::web::Response r = answers::sheet_refusal(c.refusal);
    EXPECT_EQ(r.status, c.status) << c.refusal.text;
    EXPECT_EQ(r.body, c.refusal.text);
  }

  // Signing refusals carry no text, so both status and wording follow from the value. NotAllowed
  // is a bare 404, while a missing or expired signature is a 409 that tells the student what to
  // do.
  const struct {
    SigningRefusal refusal;
    int status;
    std::string body;
  } signing[] = {
      {SigningRefusal::NotAllowed, 404, ""},
      {SigningRefusal::NoSignature, 409,
       "Aucune signature enregistrée : enregistre ton tracé avant de demander une feuille signée."},
      {SigningRefusal::Expired, 409, "Ton tracé de signature a expiré. Enregistre-le à nouveau pour signer."},
      {SigningRefusal::Unreproducible, 422, "Le geste enregistré n'a pas pu être reproduit. Réenregistre ta signature."},
      {SigningRefusal::NothingToSign, 409, "Aucun créneau à signer cette semaine."},
      {SigningRefusal::Failed, 500, "Signature impossible à générer."},
  };
  for (const auto& c : signing) {
    const velk::web::Response r = answers::signing_refusal(c.refusal);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
