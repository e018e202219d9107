/*
 * Wraps libzip so that archives can be read from and written to memory. Both classes reach the
 * library through one function table, filled on first use; if loading fails, Reader::open gives
 * nothing and a Writer stays without an archive, so add and finish fail. Reading goes from an
 * index, found by name or counted up to size(), to an entry's bytes. Writing collects entries with
 * add and produces the output in finish, which is when libzip reads the entry data.
 */
#include "src/emargement/zip_archive.hpp"

#include <cstdio>
#include <mutex>

#include <zip.h>

#include "src/support/modules.hpp"

namespace velk::emargement::zip_archive {

namespace {

// libzip, loaded at the first archive read or written instead of at start
// (the workbook alone needs it).
struct ZipLibrary {
  // Each pointer takes its type from libzip's own header, so a call through the table is
  // type-checked like a direct one.
  decltype(&::zip_close) close;
  decltype(&::zip_discard) discard;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_file_set_dostime) file_set_dostime;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_name_locate) name_locate;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_set_file_compression) set_file_compression;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_close) source_close;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_source_keep) source_keep;
  decltype(&::zip_source_open) source_open;
  decltype(&::zip_source_read) source_read;
  decltype(&::zip_source_seek) source_seek;
  decltype(&::zip_source_tell) source_tell;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_stat_init) stat_init;
};

// libzip's ABI name.
constexpr const char* kLibrary = "libzip.so.4";

// The library, loaded once; null when it cannot be.
const ZipLibrary* zip_library() {
  static std::once_flag once;
  static ZipLibrary table{};
  static bool usable = false;
  // Concurrent first callers wait here for one load. A load that returned false is not tried
  // again: later calls get null.
  std::call_once(once, [] {
    usable = support::modules::load_functions(kLibrary, table, [](ZipLibrary& z, auto set) {
      set(z.close, "zip_close");
      set(z.discard, "zip_discard");
      set(z.error_fini, "zip_error_fini");
      set(z.error_init, "zip_error_init");
      set(z.fclose, "zip_fclose");
      set(z.file_add, "zip_file_add");
      set(z.file_set_dostime, "zip_file_set_dostime");
      set(z.file_set_external_attributes, "zip_file_set_external_attributes");
      set(z.fopen_index, "zip_fopen_index");
      set(z.fread, "zip_fread");
      set(z.get_name, "zip_get_name");
      set(z.get_num_entries, "zip_get_num_entries");
      set(z.name_locate, "zip_name_locate");
      set(z.open_from_source, "zip_open_from_source");
      set(z.set_file_compression, "zip_set_file_compression");
      set(z.source_buffer, "zip_source_buffer");
      set(z.source_buffer_create, "zip_source_buffer_create");
      set(z.source_close, "zip_source_close");
      set(z.source_free, "zip_source_free");
      set(z.source_keep, "zip_source_keep");
      set(z.source_open, "zip_source_open");
      set(z.source_read, "zip_source_read");
      set(z.source_seek, "zip_source_seek");
      set(z.source_tell, "zip_source_tell");
      set(z.stat_index, "zip_stat_index");
      set(z.stat_init, "zip_stat_init");
    });
  });
  return usable ? &table : nullptr;
}

// Once an archive is open, the library is there.
const ZipLibrary& lib() { return *zip_library(); }

}  // namespace


std::optional<Reader> Reader::open(std::string_view bytes) {
  if (zip_library() == nullptr) return std::nullopt;
  zip_error_t error;
  lib().error_init(&error);
  zip_source_t* source = lib().source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    lib().error_fini(&error);
    return std::nullopt;
  }
  // A successful open hands the source to the archive, which then frees it; after a failed open it
  // still belongs to this method, hence the source_free below. ZIP_CHECKCONS makes libzip refuse
  // an archive whose headers disagree with each other.
  zip_t* archive = lib().open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  lib().error_fini(&error);
  if (!archive) {
    lib().source_free(source);
    return std::nullopt;
  }
  return Reader(archive);
}

Reader::Reader(Reader&& other) noexcept : archive_(other.archive_) { other.archive_ = nullptr; }

Reader::~Reader() {
  if (archive_) lib().discard(archive_);
}

std::uint64_t Reader::size() const {
  const zip_int64_t n = lib().get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> Reader::name(std::uint64_t index) const {
  const char* n = lib().get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (!n) return std::nullopt;
  return std::string(n);
}

std::optional<Method> Reader::method(std::uint64_t index) const {
  zip_stat_t st;
  lib().stat_init(&st);
  // stat_index marks in `valid` which fields it filled, so the flag is tested before the field is
  // used. A method other than the two below also gives nothing.
  if (lib().stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_METHOD)) return std::nullopt;
  if (st.comp_method == ZIP_CM_STORE) return Method::Stored;
  if (st.comp_method == ZIP_CM_DEFLATE) return Method::Deflated;
  return std::nullopt;
}

std::optional<std::uint64_t> Reader::index_of(std::string_view name) const {
  const std::string n(name);
  const zip_int64_t i = lib().name_locate(archive_, n.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> Reader::read(std::uint64_t index) const {
  zip_stat_t st;
  lib().stat_init(&st);
  if (lib().stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  zip_file_t* file = lib().fopen_index(archive_, index, 0);
  if (!file) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.size), '\0');
  std::size_t got = 0;
  // fread may return less than asked, so it is repeated from `got` until the buffer is full, the
  // data ends (0) or an error occurs (-1).
  while (got < out.size()) {
    const zip_int64_t n = lib().fread(file, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A short or failed read, or a checksum mismatch found at the end.
  char extra;
  // One more byte is asked for, and 0 is the only good answer: 1 means more data than the stated
  // size, -1 an error. libzip compares the checksum on reaching the end, which a loop stopping
  // exactly at the size may not do.
  const bool ok = got == out.size() && lib().fread(file, &extra, 1) == 0;
  lib().fclose(file);
  if (!ok) return std::nullopt;
  return out;
}

Writer::Writer() {
  if (zip_library() == nullptr) return;  // a broken writer: nothing is added
  zip_error_t error;
  lib().error_init(&error);
  buffer_ = lib().source_buffer_create(nullptr, 0, 0, &error);
  if (buffer_) {
    // Kept past zip_close, which would otherwise free it with the archive.
    lib().source_keep(buffer_);
    archive_ = lib().open_from_source(buffer_, ZIP_TRUNCATE, &error);
  }
  lib().error_fini(&error);
}

Writer::~Writer() {
  if (archive_) lib().discard(archive_);
  if (buffer_) lib().source_free(buffer_);
}

bool Writer::add(std::string_view name, const EntryOptions& options, std::string bytes) {
  if (!archive_) return false;
  // libzip is given a pointer into this string and reads it at close. A deque leaves its elements
  // in place on emplace_back; a vector could relocate them, and a short string's bytes would move
  // with it.
  std::string& data = data_.emplace_back(std::move(bytes));
  zip_source_t* source = lib().source_buffer(archive_, data.data(), data.size(), 0);
  if (!source) return false;
  const std::string entry(name);
  const zip_int64_t index = lib().file_add(archive_, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // file_add takes over the source only when it succeeds.
    lib().source_free(source);
    return false;
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const bool stored = options.method == Method::Stored;
  // The Unix mode goes in the upper 16 bits of the attributes: 0100644 is 0x81A4, which gives
  // 0x81A40000.
  return lib().set_file_compression(archive_, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                  stored ? 0 : static_cast<zip_uint32_t>(options.deflate_level)) == 0 &&
         lib().file_set_dostime(archive_, i, options.dos_time, options.dos_date, 0) == 0 &&
         lib().file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, options.mode << 16) == 0;
}

std::optional<std::string> Writer::finish() {
  if (!archive_) return std::nullopt;
  const int closed = lib().close(archive_);
  if (closed != 0) return std::nullopt;  // the archive stays open; the destructor discards it
  // A successful close has freed the handle, so it is cleared before anything below can fail. The
  // destructor then skips the discard, and later add and finish calls return at their first test.
  archive_ = nullptr;
  data_.clear();
  if (lib().source_open(buffer_) != 0) return std::nullopt;
  std::optional<std::string> out;
  if (lib().source_seek(buffer_, 0, SEEK_END) == 0) {
    const zip_int64_t size = lib().source_tell(buffer_);
    if (size >= 0 && lib().source_seek(buffer_, 0, SEEK_SET) == 0) {
      std::string bytes(static_cast<std::size_t>(size), '\0');
      // A read shorter than the size gives nothing instead of a truncated archive.
      if (lib().source_read(buffer_, bytes.data(), bytes.size()) == size) out = std::move(bytes);
    }
  }
  lib().source_close(buffer_);
  return out;
}

}  // namespace velk::emargement::zip_archive
