// The filled workbook as a PDF: the sheet engine (an outside conversion
// service) converts it, then the letterhead is stamped on the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/http/client.hpp"

namespace velk::emargement::pdf {

inline constexpr std::string_view kConvertPath = "forms/libreoffice/convert";
inline constexpr std::string_view kWorkbookType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// A sheet's PDF is well under a megabyte; a larger answer is not one.
inline constexpr std::size_t kMaxPdfBytes = std::size_t{64} << 20;

struct ConvertError {
  struct NotConfigured {};
  struct Unreachable {};
  struct Rejected {
    int status = 0;
  };
  struct NotPdf {};
  std::variant<NotConfigured, Unreachable, Rejected, NotPdf> kind;

  // The French text the download route logs.
  std::string display_text() const;
};

// The conversion address: the setting without its trailing '/', then
// "/forms/libreoffice/convert"; none when nothing is configured or the
// address would carry the sheet in clear outside this machine.
std::optional<std::string> convert_url(std::string_view engine_url);

// Sends the workbook to the sheet engine and stamps the PDF it returns.
// `client` and `engine_token` (a secret, copied only into the request) must
// outlive the awaiting.
boost::asio::awaitable<velk_core::Result<std::string, ConvertError>> from_workbook(const http::Client& client,
                                                                                   std::string engine_url,
                                                                                   const std::string& engine_token,
                                                                                   std::string workbook);

}  // namespace velk::emargement::pdf
