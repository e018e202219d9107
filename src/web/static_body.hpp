// Bodies that last as long as the program (the client files, the service
// worker), answered from coded copies and heads made once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/web/coding.hpp"
#include "src/web/message.hpp"

namespace velk::web::static_body {

// Room for the headers of a file's answer, the layers' on the way out
// included, made once.
inline constexpr std::size_t kAnswerHeaders = 12;

// The coded copies of one body, one per coding the compression layer
// offers, each made on first demand and kept. Safe from any thread.
class CodedCopies {
 public:
  // The body in `coding` (not identity), as the layer would code it; null
  // when the codec failed. `body` must be the same on every call.
  const std::string* get(web::coding::Coding coding, std::string_view body);

 private:
  static constexpr std::size_t kCodings = 4;
  std::array<std::once_flag, kCodings> once_;
  std::array<std::optional<std::string>, kCodings> coded_;
};

// Bytes copied once into an anonymous file in memory, sealed against any
// change, that the server sends from without copying them again (the
// answer's body is then never copied into the socket). `fd()` is -1 when
// the system gave no such file.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// From this size on, a prepared body is also sent from a file: below it,
// the extra system call costs more than the copy it saves.
inline constexpr std::size_t kFileBodyBytes = 16 * 1024;

// One body that lasts as long as the program, with the heads of its
// answers made once, one per coding: its own headers (`base`: type,
// caching) and, for a coded answer, the very headers the compression layer
// would add. Safe from any thread.
class Prepared {
 public:
  Prepared(std::string_view body, web::Headers base);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // Gives `response` (fresh) the body coded as `request` negotiates (the
  // negotiation the compression layer kept in it, when it ran), from
  // coded copies made on first demand, when the answer is worth coding,
  // with its prepared head; identity answers are left to the layer, which
  // adds their "vary". No answer codes the body anew, nor copies it: the
  // answer shares the body or its coded copy, which `keeper` (null when
  // they last as long as the program) holds alive.
  void answer(web::Response& response, web::Request& request, std::shared_ptr<const void> keeper = nullptr) const;

 private:
  static constexpr std::size_t kCodings = 5;  // identity first
  std::string_view body_;
  bool worth_coding_ = false;
  std::array<web::Headers, kCodings> heads_;
  mutable CodedCopies copies_;  // guards itself
  // Each answer's body as a file, made on first demand for bodies from
  // `kFileBodyBytes` on.
  mutable std::array<std::once_flag, kCodings> file_once_;
  mutable std::array<std::unique_ptr<MemoryFile>, kCodings> files_;
};

}  // namespace velk::web::static_body
