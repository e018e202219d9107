// Seams of the desktop program's test build (VELK_TEST_SEAMS), through
// which a test runs the real program against fake outside services and
// drives its window. The program itself is built without this file: it never
// trusts another CA, never routes a host elsewhere and has no driver.
//
// The driver reads one command a line on standard input and answers each in
// order on standard output; it also reports what the window does:
//   js <function body>   runs the body in the main page (a promise it returns
//                        is awaited) -> "ok <JSON of the value>" | "error <text>"
//   shot <path>          saves the main window as drawn on the display as PNG
//                        -> "ok true" | "error <text>"
//   windows              the count of the program's windows on screen
//                        -> "ok <count>"
//   close                asks the main window to close, as its close button
//                        does -> "ok true"
//   events: "loaded <address>" when a page of the main window has loaded,
//           "load-failed <address> <text>", "launch <address>" for an
//           address the program hands to another application (recorded,
//           never opened).
// The end of standard input closes the main window too.
#pragma once

#include "desktop/test_seams_window.hpp"
#include "src/context/config.hpp"
#include "src/app/startup.hpp"

namespace velk::desktop::test_seams {

// VELK_TEST_CA_FILE (a PEM file trusted besides the system's CAs) and
// VELK_TEST_CONNECT_TO ("host=127.0.0.1:port" items joined by ','), and
// signed-in routes that answer an attachment at kSheetPath and a refused
// sheet at kRefusedSheetPath.
app::StartSeams start_seams(const context::config::EnvLookup& env);

// Under /api/, so the file window must present the local token as well.
inline constexpr const char* kSheetPath = "/api/test-seams/feuille.xlsx";
inline constexpr const char* kSheetFileName = "Feuille de presence S12.xlsx";
inline constexpr const char* kSheetBody = "sheet bytes";
// A sheet the server cannot make: the attendance routes' refusal text.
inline constexpr const char* kRefusedSheetPath = "/api/test-seams/feuille.pdf";

// Server log events, info and above, on standard error.
void log_to_stderr();

}  // namespace velk::desktop::test_seams
