// ZIP archives held in memory: reading the workbook template and writing
// the filled workbook, entry by entry, with fixed per-entry options so that
// the same input always gives the same bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

struct zip;
struct zip_source;

namespace velk::emargement::zip_archive {

enum class Method { Stored, Deflated };

struct EntryOptions {
  Method method = Method::Deflated;
  int deflate_level = 6;
  // MS-DOS date and time: 1980-01-01 00:00:00, whatever the time zone.
  std::uint16_t dos_date = 0x0021;
  std::uint16_t dos_time = 0;
  std::uint32_t mode = 0100644;  // a regular file, rw-r--r--
};

// An archive opened read-only over bytes that must outlive it.
class Reader {
 public:
  static std::optional<Reader> open(std::string_view bytes);
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();

  std::uint64_t size() const;
  std::optional<std::string> name(std::uint64_t index) const;
  std::optional<Method> method(std::uint64_t index) const;
  std::optional<std::uint64_t> index_of(std::string_view name) const;
  // The entry's uncompressed bytes; none on any read failure.
  std::optional<std::string> read(std::uint64_t index) const;

 private:
  explicit Reader(::zip* archive) : archive_(archive) {}
  ::zip* archive_;
};

// A new archive growing in memory.
class Writer {
 public:
  Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // False when the writer is closed or broken, the name is taken, or the
  // options are refused.
  bool add(std::string_view name, const EntryOptions& options, std::string bytes);
  // The archive's bytes; none when writing fails. The writer is closed after.
  std::optional<std::string> finish();

 private:
  ::zip_source* buffer_ = nullptr;
  ::zip* archive_ = nullptr;
  // libzip reads entry data only when the archive is closed.
  std::deque<std::string> data_;
};

}  // namespace velk::emargement::zip_archive
