// The sheet child mode, the module the process entry loads for
// "--extract-sheet": the PDF reader and the libraries it links are mapped
// in the child alone, never in the server.
#include "src/app/child.hpp"

extern "C" __attribute__((visibility("default"))) int velk_child_main() { velk::app::extract_sheet_child(); }
