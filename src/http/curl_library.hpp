// libcurl, loaded at the first outgoing request instead of at start: the
// library and the thirty it needs (TLS, Kerberos, LDAP, SSH...) are mapped
// only once the program first talks to a service, never for an answer that
// needs none. Only the engine and the cookie jar call it, through this table.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace velk::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_getdate) getdate;
  decltype(&::curl_strequal) strequal;
};

// The library, loaded and initialised once (any thread may be the first);
// null, said once on standard error, when it cannot be loaded.
const CurlLibrary* curl_library();

}  // namespace velk::http
