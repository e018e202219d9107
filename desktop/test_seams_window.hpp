// The window's half of the test build's seams (see test_seams.hpp): the
// driver of the main window, built into the test build's window part.
#pragma once

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velk::desktop::test_seams {

// Starts the driver on the main window.
void attach_driver(GtkWidget* window, WebKitWebView* view);

// Reports "launch <uri>" instead of opening it.
void record_launch(const char* uri);

}  // namespace velk::desktop::test_seams
