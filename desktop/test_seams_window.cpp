/*
 * Lets a test drive the main window through text lines on standard input and output. attach_driver
 * stores the window and view, hooks the view's load signals and watches standard input; on_input
 * then reads a line at a time on the main loop and passes it to run_command. Answers and events
 * share one output through say, one line each, so error text goes through one_line first.
 */
#include "desktop/test_seams_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velk::desktop::test_seams {

namespace {

struct Driver {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// One line on standard output, whole, at once.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush a reader waiting for this line
  // could wait for good.
  std::fflush(stdout);
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    say("error " + one_line(error ? error->message : "no value"));
    if (error) g_error_free(error);
    return;
  }
  // An undefined result has no JSON form, so it is answered as null; an indent of 0 keeps the JSON
  // on one line.
  gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  say(std::string("ok ") + (json ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

// A js command only starts its script, and on_script_done answers once the main loop has the
// result. The other commands answer before this returns.
void run_command(Driver& driver, std::string_view line) {
  if (line.starts_with("js ")) {
    const std::string body(line.substr(3));
    webkit_web_view_call_async_javascript_function(driver.view, body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_script_done, nullptr);
  } else if (line.starts_with("shot ")) {
    const std::string path(line.substr(5));
    // The GDK window is null until the widget is realized, and that case ends in the error answer
    // below.
    GdkWindow* drawn = gtk_widget_get_window(driver.window);
    GdkPixbuf* shot = drawn ? gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn),
                                                         gdk_window_get_height(drawn))
                            : nullptr;
    GError* error = nullptr;
    if (shot && gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
      say("ok true");
    } else {
      say("error " + one_line(error ? error->message : "no window to capture"));
    }
    if (error) g_error_free(error);
    if (shot) g_object_unref(shot);
  } else if (line == "icons") {
    // The pixel widths of the window's icons, as a JSON list.
    GList* icons = gtk_window_get_icon_list(GTK_WINDOW(driver.window));
    std::string sizes;
    for (GList* i = icons; i; i = i->next) {
      sizes += (sizes.empty() ? "" : ",") + std::to_string(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
    }
    // The list belongs to the caller but the icons in it do not, so only the list is freed.
    g_list_free(icons);
    say("ok [" + sizes + "]");
  } else if (line == "windows") {
    // The program's windows on screen: the main one and its file windows.
    GList* all = gtk_window_list_toplevels();
    int shown = 0;
    for (GList* i = all; i; i = i->next) {
      // GTK lists hidden toplevels too, hence the visibility test.
      if (gtk_widget_get_visible(GTK_WIDGET(i->data))) ++shown;
    }
    g_list_free(all);
    say("ok " + std::to_string(shown));
  } else if (line == "close") {
    say("ok true");
    gtk_window_close(GTK_WINDOW(driver.window));
  } else {
    say("error unknown command");
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& driver = *static_cast<Driver*>(data);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_NORMAL && line) {
    std::string_view text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The text points into line, which is freed just below, so run_command must copy whatever it
    // keeps.
    run_command(driver, text);
  }
  g_free(line);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    // The test is gone: so is the program.
    gtk_window_close(GTK_WINDOW(driver.window));
    // An ended input stays ready, so keeping the watch would call this again and again.
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  say(std::string("loaded ") + (uri ? uri : ""));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  say(std::string("load-failed ") + (uri ? uri : "") + " " + one_line(error ? error->message : ""));
  // FALSE leaves the failure unhandled, so the view still shows its own error page.
  return FALSE;
}

}  // namespace

void attach_driver(GtkWidget* window, WebKitWebView* view) {
  static Driver driver;  // as long as the main loop
  driver = {window, view};
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &driver);
  // The watch holds its own reference to the channel.
  g_io_channel_unref(input);
}

void record_launch(const char* uri) { say(std::string("launch ") + (uri ? uri : "")); }

}  // namespace velk::desktop::test_seams
