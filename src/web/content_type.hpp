// The content types of files served as they are, by their names'
// extensions.
#pragma once

#include <string_view>

namespace velk::web {

// The content type of a file, from its name's extension.
std::string_view content_type(std::string_view file_name);

}  // namespace velk::web
