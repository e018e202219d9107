/*
 * Loads libcurl at run time and hands out one shared table of its functions. The first call to
 * curl_library fills the table through bind and initialises the library; later calls return the
 * same result, whether that is the table or null.
 */
#include "src/http/curl_library.hpp"

#include <mutex>

#include "src/support/modules.hpp"

namespace velk::http {

namespace {

// libcurl's ABI name, the same since 2006.
constexpr const char* kLibrary = "libcurl.so.4";

// Pairs each table field with its symbol name. The table starts zeroed, so a field added to
// CurlLibrary stays null until it has a line here.
void bind(CurlLibrary& c, auto set) {
  set(c.global_init, "curl_global_init");
  set(c.easy_init, "curl_easy_init");
  set(c.easy_cleanup, "curl_easy_cleanup");
  set(c.easy_setopt, "curl_easy_setopt");
  set(c.easy_getinfo, "curl_easy_getinfo");
  set(c.easy_strerror, "curl_easy_strerror");
  set(c.multi_init, "curl_multi_init");
  set(c.multi_cleanup, "curl_multi_cleanup");
  set(c.multi_setopt, "curl_multi_setopt");
  set(c.multi_add_handle, "curl_multi_add_handle");
  set(c.multi_remove_handle, "curl_multi_remove_handle");
  set(c.multi_socket_action, "curl_multi_socket_action");
  set(c.multi_info_read, "curl_multi_info_read");
  set(c.slist_append, "curl_slist_append");
  set(c.slist_free_all, "curl_slist_free_all");
  set(c.mime_init, "curl_mime_init");
  set(c.mime_free, "curl_mime_free");
  set(c.mime_addpart, "curl_mime_addpart");
  set(c.mime_name, "curl_mime_name");
  set(c.mime_data, "curl_mime_data");
  set(c.mime_filename, "curl_mime_filename");
  set(c.mime_type, "curl_mime_type");
  set(c.getdate, "curl_getdate");
  set(c.strequal, "curl_strequal");
}

}  // namespace

const CurlLibrary* curl_library() {
  static std::once_flag once;
  static CurlLibrary table{};
  static bool usable = false;
  std::call_once(once, [] {
    // global_init has to run before other libcurl calls, and only once the table is filled, so it
    // comes second. A failure of either is remembered, not retried.
    usable = support::modules::load_functions(kLibrary, table, [](CurlLibrary& c, auto set) { bind(c, set); }) &&
             table.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return usable ? &table : nullptr;
}

}  // namespace velk::http
