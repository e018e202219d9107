/*
 * Converts a filled workbook to PDF through an HTTP service and stamps the result. convert_url
 * builds the address and refuses one that would expose the sheet; from_workbook then posts the
 * file, checks the answer in stages and hands the stamping to the blocking pool. Failures up to
 * the PDF check come back as a ConvertError, while a failure of the pool still yields the
 * unstamped PDF.
 */
#include "src/emargement/pdf.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "src/emargement/letterhead.hpp"
#include "src/support/blocking.hpp"

namespace velk::emargement::pdf {
namespace {

using velk_core::err;

// Matches exact spellings only, so another 127.x address is not accepted. The bracketed form is
// how an IPv6 host stands in a URL.
bool is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// The workbook holds the student's name, contract and signatures: it may
// travel in clear only to a converter on this machine.
bool transport_allowed(std::string_view url) {
  // An absolute URI is required: a setting without a scheme fails here or at the scheme tests
  // below, and is refused.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string scheme = velk_core::ascii::to_lower(parsed->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback(parsed->encoded_host());
}

}  // namespace

std::string ConvertError::display_text() const {
  struct Visit {
    std::string operator()(const NotConfigured&) const { return "aucun moteur de conversion configuré"; }
    std::string operator()(const Unreachable&) const { return "le moteur de conversion ne répond pas"; }
    std::string operator()(const Rejected& r) const {
      return "le moteur de conversion a refusé (" + http::status_line(r.status) + ")";
    }
    std::string operator()(const NotPdf&) const { return "le moteur n'a pas rendu un PDF"; }
  };
  // Visit needs an overload for each alternative of kind; adding an alternative without one stops
  // the build.
  return std::visit(Visit{}, kind);
}

std::optional<std::string> convert_url(std::string_view engine_url) {
  if (velk_core::unicode::trim(engine_url).empty()) return std::nullopt;
  std::string_view base = engine_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The check runs on the finished address. A setting of only slashes leaves an empty base, so the
  // result has no scheme and is refused.
  std::string url = std::string(base) + "/" + std::string(kConvertPath);
  if (!transport_allowed(url)) return std::nullopt;
  return url;
}

boost::asio::awaitable<velk_core::Result<std::string, ConvertError>> from_workbook(const http::Client& client,
                                                                                   std::string engine_url,
                                                                                   const std::string& engine_token,
                                                                                   std::string workbook) {
  auto url = convert_url(engine_url);
  // Also the answer for an address refused by transport_allowed; the workbook has not been sent at
  // that point.
  if (!url) co_return err(ConvertError{ConvertError::NotConfigured{}});

  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.multipart.push_back({"files", std::move(workbook), "feuille.xlsx", std::string(kWorkbookType)});
  if (!engine_token.empty()) request.bearer = engine_token;
  request.body_cap = kMaxPdfBytes;

  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return err(ConvertError{ConvertError::Unreachable{}});
  if (!answer->is_success()) co_return err(ConvertError{ConvertError::Rejected{answer->status}});
  // A success status alone does not prove the body is a PDF, so its leading signature is checked
  // before stamping.
  if (!answer->body.starts_with("%PDF-")) co_return err(ConvertError{ConvertError::NotPdf{}});
  // Stamping rewrites the whole PDF: CPU work for the pool. Should the pool
  // fail, the sheet goes out unstamped, as when the stamp itself fails.
  auto converted = std::make_shared<const std::string>(std::move(answer->body));
  auto stamping = support::blocking::run([converted] { return std::optional<std::string>(letterhead::stamp(*converted)); },
                                std::optional<std::string>());
  auto stamped = co_await std::move(stamping);
  if (!stamped) co_return *converted;
  co_return std::move(*stamped);
}

}  // namespace velk::emargement::pdf
