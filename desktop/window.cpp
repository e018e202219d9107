#include "desktop/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/url/parse.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/ascii.hpp"
#include "desktop/downloads.hpp"
#include "desktop/navigation.hpp"
#include "desktop/parts.hpp"
#ifdef VELK_TEST_SEAMS
#include "desktop/test_seams_window.hpp"
#endif

namespace velk::desktop {

namespace {

constexpr const char* kTitle = "VELK";
constexpr const char* kMainLabel = "main";
constexpr const char* kWindowKey = "velk-window";

struct Shell {
  std::uint16_t port = 0;
  std::string address;  // the portal's first page
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  WebKitWebsiteDataManager* data = nullptr;  // the context's
  bool signing_out = false;                  // the main view is on its way out of a session
  int clearing = 0;                          // removals of stored data under way
  bool quit_when_cleared = false;            // the main window was closed meanwhile
};

// What pages keep of a student besides cookies: offline and HTTP caches,
// service workers and their caches, every storage. The cookies are the
// server's to set and clear (the session's, and the launch's token).
constexpr auto kStoredData = static_cast<WebKitWebsiteDataTypes>(
    WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
    WEBKIT_WEBSITE_DATA_SESSION_STORAGE | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_WEBSQL_DATABASES |
    WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES | WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS |
    WEBKIT_WEBSITE_DATA_DOM_CACHE);

// The names the data manager files loopback origins under (a host, without
// the port: every launch's origin alike).
bool is_loopback_name(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1" || name == "[::1]";
}

void load_portal(Shell& shell) { webkit_web_view_load_uri(shell.main_view, shell.address.c_str()); }

void on_stale_removed(GObject* manager, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    std::fprintf(stderr, "window storage not cleared: %s\n", error ? error->message : "unknown error");
  }
  if (error) g_error_free(error);
  load_portal(*static_cast<Shell*>(data));
}

void on_stored_fetched(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GError* error = nullptr;
  GList* all = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
  if (error) {
    std::fprintf(stderr, "window storage not listed: %s\n", error->message);
    g_error_free(error);
  }
  GList* loopback = nullptr;
  for (GList* item = all; item; item = item->next) {
    auto* record = static_cast<WebKitWebsiteData*>(item->data);
    const char* name = webkit_website_data_get_name(record);
    if (name && is_loopback_name(name)) loopback = g_list_prepend(loopback, record);
  }
  if (!loopback) {
    g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    load_portal(*shell);
    return;
  }
  webkit_website_data_manager_remove(WEBKIT_WEBSITE_DATA_MANAGER(manager), kStoredData, loopback, nullptr,
                                     on_stale_removed, shell);
  g_list_free(loopback);
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

// Each launch serves on a port of its own, so each is an origin of its own
// whose offline copy the next launch never reads but keeps on disk. What
// earlier launches stored is removed before the portal's first page loads
// (the current origin has stored nothing yet; its cookies stay).
void clear_earlier_launches_then_load(Shell& shell) {
  webkit_website_data_manager_fetch(shell.data, kStoredData, nullptr, on_stored_fetched, &shell);
}

void on_signed_out_cleared(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    std::fprintf(stderr, "window storage not cleared: %s\n", error ? error->message : "unknown error");
  }
  if (error) g_error_free(error);
  if (--shell->clearing == 0 && shell->quit_when_cleared) gtk_main_quit();
}

// A sign-out: nothing the pages stored stays, of any origin. A close of the
// window meanwhile waits for the removal to end.
void clear_stored_data(Shell& shell) {
  ++shell.clearing;
  webkit_website_data_manager_clear(shell.data, kStoredData, 0, nullptr, on_signed_out_cleared, &shell);
}

bool is_sign_out(const char* uri, std::uint16_t port) {
  if (!is_app_origin(uri, port)) return false;
  auto url = boost::urls::parse_uri(uri);
  return url && url->path() == "/auth/logout";
}

// The sign-out's page has loaded (its answer cleared the session cookie):
// what a page stored while it went is removed too.
void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !shell->signing_out) return;
  shell->signing_out = false;
  clear_stored_data(*shell);
}

// The window's icon, from the bundle icons beside the program; without
// them the window keeps the toolkit's default.
void set_bundle_icon(GtkWidget* window) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  GList* icons = nullptr;
  for (const char* name : {"32x32.png", "128x128.png"}) {
    const std::filesystem::path file = exe.parent_path() / "icons" / name;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, icon);
  }
  if (!icons) return;
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  g_list_free_full(icons, g_object_unref);
}

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// The default application of an address (the system browser for a web
// address) through GIO, never a shell. Never blocks the main loop; a failure
// to open is ignored.
void launch_default(const char* uri) {
#ifdef VELK_TEST_SEAMS
  test_seams::record_launch(uri);
#else
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
#endif
}

// Attendance files are sent as attachments, which a web view cannot show:
// they are saved (see on_download_started) instead of replacing the page.
gboolean download_if_attachment(WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  const bool attachment = disposition && velk_core::ascii::istarts_with(disposition, "attachment");
  if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response_decision)) return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

gboolean on_main_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return download_if_attachment(decision);
  // New-window actions go on to the "create" signal, which decides them.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  const char* uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
  switch (decide_navigation(uri, shell->port)) {
    case Navigation::Allow:
      if (is_sign_out(uri, shell->port)) {
        shell->signing_out = true;
        clear_stored_data(*shell);
      }
      webkit_policy_decision_use(decision);
      break;
    case Navigation::OpenInBrowser:
      launch_default(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case Navigation::Deny:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean on_file_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return download_if_attachment(decision);
  return FALSE;
}

void on_file_ready(WebKitWebView* view, gpointer data) {
  auto* window = GTK_WIDGET(data);
  WebKitWindowProperties* features = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(features, &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
  gtk_widget_show_all(window);
}

void on_file_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(GTK_WIDGET(data)); }

// A plain window over the related view: same web process, configuration and
// cookie store as the main view (the file needs the session and local-token
// cookies), but no start-up script and no hooks of its own.
GtkWidget* open_file_window(WebKitWebView* related) {
  const std::string label = next_file_window_label();
  WebKitUserContentManager* plain = webkit_user_content_manager_new();
  auto* view = static_cast<GtkWidget*>(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", plain, nullptr));
  g_object_unref(plain);
  if (!view) {
    std::fprintf(stderr, "file window failed to open: %s\n", "no web view");
    return nullptr;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_set_data(G_OBJECT(view), kWindowKey, window);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_file_ready), window);
  g_signal_connect(view, "close", G_CALLBACK(on_file_close), window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_file_policy), nullptr);
  return view;
}

GtkWidget* on_main_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  const char* uri = request_uri(action);
  switch (decide_new_window(uri, shell->port)) {
    case NewWindow::OpenFileWindow:
      return open_file_window(view);
    case NewWindow::NavigateMain:
      // Never a second portal window: the main one goes there instead.
      if (shell->main_view) webkit_web_view_load_uri(shell->main_view, uri);
      return nullptr;
    case NewWindow::OpenInBrowser:
      launch_default(uri);
      return nullptr;
    case NewWindow::Deny:
      return nullptr;
  }
  return nullptr;
}

// A page's request to open an address outside: granted for https, and only
// while the main view shows the portal.
void on_open_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const auto* shell = static_cast<const Shell*>(data);
  const char* page = shell->main_view ? webkit_web_view_get_uri(shell->main_view) : nullptr;
  if (!page || !is_app_origin(page, shell->port)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  gchar* uri = jsc_value_to_string(value);
  if (uri && may_open_from_page(uri)) launch_default(uri);
  g_free(uri);
}

// The file window that led to a download is left empty: close it when the
// download ends.
void close_file_window_of(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* window = view ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
  if (window) gtk_widget_destroy(window);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path dir = downloads ? downloads : g_get_home_dir();
  const std::filesystem::path target = free_destination(dir, suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) return FALSE;
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

constexpr const char* kFailedKey = "velk-failed";

// "finished" also follows "failed": only a complete file is opened.
void on_download_finished(WebKitDownload* download, gpointer) {
  if (!g_object_get_data(G_OBJECT(download), kFailedKey)) {
    const char* destination = webkit_download_get_destination(download);
    if (destination) launch_default(destination);  // the file's own application
  }
  close_file_window_of(download);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  std::fprintf(stderr, "download failed: %s\n", error ? error->message : "unknown error");
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

gboolean on_main_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // What a sign-out removes is removed before the application ends.
  if (shell->clearing > 0) {
    shell->quit_when_cleared = true;
    gtk_widget_hide(window);
    return TRUE;
  }
  // Closing the main window ends the application, file windows included.
  gtk_main_quit();
  return FALSE;
}

}  // namespace

bool open_display(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

int run_main_window(const MainWindow& options) {
  static Shell shell;  // lives as long as the windows' signal handlers
  shell.port = options.port;
  shell.address = "http://127.0.0.1:" + std::to_string(options.port) + "/";
  const std::string& address = shell.address;
  if (!boost::urls::parse_absolute_uri(address)) {
    std::fputs("loopback url\n", stderr);
    return 1;
  }

  const std::filesystem::path base = options.data_dir / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (base / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  shell.data = manager;  // held by the context from here on
  g_object_unref(manager);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = init_script(options.token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = "script-message-received::" + std::string(kOpenHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_open_message), &shell);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kOpenHandler).c_str());

  auto* view = static_cast<GtkWidget*>(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  shell.main_view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_main_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_main_create), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load_changed), &shell);

  shell.main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(shell.main_window, kMainLabel);
  gtk_window_set_title(GTK_WINDOW(shell.main_window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(shell.main_window), 1200, 800);
  set_bundle_icon(shell.main_window);
  gtk_container_add(GTK_CONTAINER(shell.main_window), view);
  g_signal_connect(shell.main_window, "delete-event", G_CALLBACK(on_main_delete), &shell);
#ifdef VELK_TEST_SEAMS
  test_seams::attach_driver(shell.main_window, shell.main_view);
#endif

  clear_earlier_launches_then_load(shell);
  gtk_widget_show_all(shell.main_window);
  gtk_main();
  return 0;
}

}  // namespace velk::desktop

namespace {

constexpr velk::desktop::parts::WindowPart kWindowPart{&velk::desktop::open_display, &velk::desktop::run_main_window};

}  // namespace

// The part's one exported symbol; everything else in it stays hidden.
extern "C" __attribute__((visibility("default"))) const velk::desktop::parts::WindowPart* velk_window_part() {
  return &kWindowPart;
}
