// The executable's child mode: sheet PDF on standard input, sheet text on
// standard output. The server starts it to keep the PDF parser, and whatever
// a hostile file does to it, out of its own process.
#pragma once

namespace velk::app {

// Reads the whole of standard input, writes its sheet text to standard
// output and ends the process: status 0 when the text was written, 1
// otherwise. Writes nothing to standard error itself.
[[noreturn]] void extract_sheet_child();

}  // namespace velk::app
