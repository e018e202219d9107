// Course sheets that students share per teaching unit: the files on disk,
// stored once per content under `FICHES_ROOT`/h[0..2]/h[2..64] (h the
// SHA-256 in hexadecimal), and their records and indexes in the cache.
//
// Cache entries (all local):
//   "fiche:" + id                  FicheMeta, ten years
//   "fiche:sha256:" + hash          the id of the record that holds that content
//   "fiche:refs:" + hash            set of every record id that uses the file
//   "fiches:ue:" + code             sorted set of ids by upload time
//   "fiches:user:" + user id        set of ids the user uploaded
//   "fiche:flag:" + id + ":" + user  one user's flag, a year
//   "fiche:flags:" + id             flag counter, ten years from the first
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"

namespace velk::modules::fiches {

inline constexpr std::uint64_t kMaxFicheMb = 30;
inline constexpr std::size_t kMaxFicheBytes = kMaxFicheMb * 1024 * 1024;
inline constexpr std::size_t kMaxTitleChars = 160;
inline constexpr std::uint64_t kRecordTtlSeconds = 315'360'000;
inline constexpr std::uint64_t kFlagMarkTtlSeconds = 31'536'000;
// From this many flags on, a sheet is listed only to its uploader.
inline constexpr std::uint64_t kHiddenAtFlags = 3;

struct FicheMeta {
  std::string id;
  std::string ue_code;
  std::string uploader_id;
  std::string title;
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
  std::int64_t upload_ts = 0;

  static constexpr std::string_view json_name = "FicheMeta";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("id", &FicheMeta::id),          field("ue_code", &FicheMeta::ue_code),
                      field("uploader_id", &FicheMeta::uploader_id), field("title", &FicheMeta::title),
                      field("mime", &FicheMeta::mime),      field("size", &FicheMeta::size),
                      field("sha256", &FicheMeta::sha256),  field("upload_ts", &FicheMeta::upload_ts)};
  }
  friend bool operator==(const FicheMeta&, const FicheMeta&) = default;
};

// What clients see of a sheet: never the uploader nor the hash.
struct FichePublic {
  std::string id;
  std::string ue_code;
  std::string title;
  std::string mime;
  std::uint64_t size = 0;
  std::int64_t upload_ts = 0;
  std::uint64_t flags = 0;
  bool mine = false;

  static constexpr std::string_view json_name = "FichePublic";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("id", &FichePublic::id),       field("ue_code", &FichePublic::ue_code),
                      field("title", &FichePublic::title), field("mime", &FichePublic::mime),
                      field("size", &FichePublic::size),   field("upload_ts", &FichePublic::upload_ts),
                      field("flags", &FichePublic::flags), field("mine", &FichePublic::mine)};
  }
  friend bool operator==(const FichePublic&, const FichePublic&) = default;
};

std::string record_key(std::string_view id);

// The record; none when absent or unreadable.
boost::asio::awaitable<std::optional<FicheMeta>> get(cache::Cache cache, std::string id);

// PDF, PNG, JPEG or WEBP from the first bytes; none otherwise.
std::optional<std::string_view> detect_mime(std::string_view bytes);

// root/h[0..2]/h[2..64], refused for a malformed hash, an unresolvable root,
// or an existing parent that resolves outside the root.
velk_core::Result<std::filesystem::path, std::string> storage_path(const std::filesystem::path& root,
                                                                   std::string_view hash);

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped, then cut to
// `max_chars` characters.
std::string sanitize_title(std::string_view text, std::size_t max_chars);

// Stores a new sheet, or answers the record that already holds these bytes
// (listing it under `ue_code` and the user too). The title is sanitised and
// the code normalised by the caller. Errors are French or system texts
// meant for the uploader.
boost::asio::awaitable<velk_core::Result<FicheMeta, std::string>> upload(cache::Cache cache,
                                                                         std::filesystem::path root,
                                                                         std::string ue_code, std::string user_id,
                                                                         std::string title, std::string bytes);

// Newest first; sheets flagged `kHiddenAtFlags` times only for their uploader.
boost::asio::awaitable<std::vector<FichePublic>> list_for_ue(cache::Cache cache, std::string ue_code,
                                                             std::string viewer_id);

// True for the user's first flag on the sheet.
boost::asio::awaitable<bool> flag(cache::Cache cache, std::string id, std::string user_id);

// Removes the record and its indexes; the file goes once no record uses it.
boost::asio::awaitable<void> remove(cache::Cache cache, std::filesystem::path root, FicheMeta record);

// The stored bytes of a record's file; none when it cannot be read.
boost::asio::awaitable<std::optional<std::string>> read_file(std::filesystem::path root, std::string sha256);

// --- the upload form and the download ---------------------------------------

inline constexpr std::uint64_t kFicheUploadsPerWindow = 10;
inline constexpr std::uint64_t kFicheUploadWindowSeconds = 86'400;

// Counts one upload attempt of the user, whatever becomes of it; false past
// the window's uploads.
boost::asio::awaitable<bool> within_upload_quota(cache::Cache cache, std::string user_id);

// The fields of an upload form: the title (decoded in its part's charset,
// trimmed and sanitised) and the file's bytes (a view into the body).
struct UploadForm {
  std::string title;
  std::string_view file;
};

// Why an upload form is refused, with the text the uploader reads.
struct FormRefusal {
  enum class Kind { Malformed, TooLarge, NoTitle, NoFile };
  Kind kind;
  std::string text;
};

// Reads a multipart/form-data body with its boundary; the first refusal
// met stops the reading.
velk_core::Result<UploadForm, FormRefusal> read_upload_form(std::string_view body, std::string_view boundary);

// At most 64 ASCII letters, digits and '-'.
bool is_fiche_id(std::string_view id);
// The download name: the title's ASCII letters, digits, '-', '_' and '.',
// or "file" when none is left.
std::string download_name(std::string_view title);

// How a sheet is sent: its content type and its file name (the download
// name and the type's extension; unknown types as "bin").
struct FicheDownload {
  std::string_view content_type;
  std::string file_name;
};
FicheDownload download_of(const FicheMeta& record);

}  // namespace velk::modules::fiches
