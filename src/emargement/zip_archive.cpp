#include "src/emargement/zip_archive.hpp"

#include <cstdio>

#include <zip.h>

namespace velk::emargement::zip_archive {

std::optional<Reader> Reader::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }
  return Reader(archive);
}

Reader::Reader(Reader&& other) noexcept : archive_(other.archive_) { other.archive_ = nullptr; }

Reader::~Reader() {
  if (archive_) zip_discard(archive_);
}

std::uint64_t Reader::size() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> Reader::name(std::uint64_t index) const {
  const char* n = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (!n) return std::nullopt;
  return std::string(n);
}

std::optional<Method> Reader::method(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_METHOD)) return std::nullopt;
  if (st.comp_method == ZIP_CM_STORE) return Method::Stored;
  if (st.comp_method == ZIP_CM_DEFLATE) return Method::Deflated;
  return std::nullopt;
}

std::optional<std::uint64_t> Reader::index_of(std::string_view name) const {
  const std::string n(name);
  const zip_int64_t i = zip_name_locate(archive_, n.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> Reader::read(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const zip_int64_t n = zip_fread(file, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A short or failed read, or a checksum mismatch found at the end.
  char extra;
  const bool ok = got == out.size() && zip_fread(file, &extra, 1) == 0;
  zip_fclose(file);
  if (!ok) return std::nullopt;
  return out;
}

Writer::Writer() {
  zip_error_t error;
  zip_error_init(&error);
  buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer_) {
    // Kept past zip_close, which would otherwise free it with the archive.
    zip_source_keep(buffer_);
    archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
  }
  zip_error_fini(&error);
}

Writer::~Writer() {
  if (archive_) zip_discard(archive_);
  if (buffer_) zip_source_free(buffer_);
}

bool Writer::add(std::string_view name, const EntryOptions& options, std::string bytes) {
  if (!archive_) return false;
  std::string& data = data_.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
  if (!source) return false;
  const std::string entry(name);
  const zip_int64_t index = zip_file_add(archive_, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const bool stored = options.method == Method::Stored;
  return zip_set_file_compression(archive_, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                  stored ? 0 : static_cast<zip_uint32_t>(options.deflate_level)) == 0 &&
         zip_file_set_dostime(archive_, i, options.dos_time, options.dos_date, 0) == 0 &&
         zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, options.mode << 16) == 0;
}

std::optional<std::string> Writer::finish() {
  if (!archive_) return std::nullopt;
  const int closed = zip_close(archive_);
  if (closed != 0) return std::nullopt;  // the archive stays open; the destructor discards it
  archive_ = nullptr;
  data_.clear();
  if (zip_source_open(buffer_) != 0) return std::nullopt;
  std::optional<std::string> out;
  if (zip_source_seek(buffer_, 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(buffer_);
    if (size >= 0 && zip_source_seek(buffer_, 0, SEEK_SET) == 0) {
      std::string bytes(static_cast<std::size_t>(size), '\0');
      if (zip_source_read(buffer_, bytes.data(), bytes.size()) == size) out = std::move(bytes);
    }
  }
  zip_source_close(buffer_);
  return out;
}

}  // namespace velk::emargement::zip_archive
