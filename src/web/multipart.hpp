// A strict reader of multipart/form-data request bodies, one part at a
// time, so a handler can refuse a part before looking at the next one.
// Parts are views into the body, which must outlive the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::web::multipart {

// The boundary of a "multipart/form-data; boundary=..." content type (1 to
// 70 characters, quoted or not); none for anything else.
std::optional<std::string> boundary_of(std::string_view content_type);

struct Part {
  std::optional<std::string> name;  // from Content-Disposition
  std::optional<std::string> filename;
  std::string content_type;  // "" when the part gives none
  std::string_view data;
};

class Reader {
 public:
  enum class Status {
    Part,      // `part()` holds the next part
    End,       // the closing boundary was read
    BadHeader, // the next part's start or headers do not read
    BadData,   // the part's content has no closing boundary
  };

  Reader(std::string_view body, std::string boundary);

  Status next();
  const Part& part() const { return part_; }
  // For BadData: the bytes after the part's headers (the most the part
  // could hold); `part()` then has the part's headers and no data.
  std::size_t unterminated_length() const { return unterminated_; }

 private:
  std::string_view body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  Part part_;
  std::size_t unterminated_ = 0;
};

}  // namespace velk::web::multipart
