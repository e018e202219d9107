// Page addresses the main window is asked to go to or to open in a new
// window (the first two bytes are the program's port): only the program's
// own origin stays in the program, and of it only a .pdf or .xlsx path opens
// a file window; other web addresses go to the system browser, and anything
// else is refused. Both decisions agree on which is which.
#include <boost/url/parse.hpp>

#include "desktop/navigation.hpp"
#include "fuzz/check.hpp"

namespace desktop = velk::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view url = velk::fuzz::text_of(data + 2, size - 2);
  const desktop::Navigation navigation = desktop::decide_navigation(url, port);
  const desktop::NewWindow window = desktop::decide_new_window(url, port);
  const bool own = desktop::is_app_origin(url, port);
  VELK_FUZZ_CHECK((navigation == desktop::Navigation::Allow) == own);
  VELK_FUZZ_CHECK(own == (window == desktop::NewWindow::OpenFileWindow || window == desktop::NewWindow::NavigateMain));
  VELK_FUZZ_CHECK((navigation == desktop::Navigation::OpenInBrowser) == (window == desktop::NewWindow::OpenInBrowser));
  VELK_FUZZ_CHECK((navigation == desktop::Navigation::Deny) == (window == desktop::NewWindow::Deny));
  if (own) {
    const auto parsed = boost::urls::parse_uri(url);
    VELK_FUZZ_CHECK(parsed && parsed->encoded_host() == "127.0.0.1" && parsed->port_number() == port && port != 0);
    VELK_FUZZ_CHECK((window == desktop::NewWindow::OpenFileWindow) == desktop::is_file_path(parsed->encoded_path()));
  }
  if (navigation == desktop::Navigation::OpenInBrowser) {
    const auto parsed = boost::urls::parse_uri(url);
    VELK_FUZZ_CHECK(parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                               parsed->scheme_id() == boost::urls::scheme::https));
  }
  if (desktop::may_open_from_page(url)) VELK_FUZZ_CHECK(boost::urls::parse_uri(url)->scheme_id() == boost::urls::scheme::https);
  return 0;
}
