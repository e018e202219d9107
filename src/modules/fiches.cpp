/*
 * Keeps shared sheets as files addressed by the hash of their bytes, and finds them through cache
 * entries. A form goes through read_upload_form, then upload checks the type, hashes the bytes and
 * either answers the record that already holds them or writes the file and then its entries.
 * Listing starts from the ids under a teaching unit and loads each record, while read_file needs
 * only the hash. Removal drops the record first and unlinks the file only when no live record
 * refers to it. The functions share no memory between calls, only the key scheme, and file reads,
 * writes and deletions run through support::blocking.
 */
#include "src/modules/fiches.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>


#include "core/ascii.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/auth/pairing.hpp"
#include "src/http/body_text.hpp"
#include "src/support/blocking.hpp"
#include "src/support/digest.hpp"
#include "src/support/random_id.hpp"
#include "src/web/multipart.hpp"

namespace velk::modules::fiches {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using velk_core::err;
using velk_core::Result;

namespace {

// The hash, refs and flag keys begin with this prefix too. is_fiche_id admits no ':', so an id
// that passed it cannot name one of those entries.
constexpr std::string_view kRecordPrefix = "fiche:";
constexpr std::string_view kHashPrefix = "fiche:sha256:";
constexpr std::string_view kRefsPrefix = "fiche:refs:";
constexpr std::string_view kUePrefix = "fiches:ue:";
constexpr std::string_view kUserPrefix = "fiches:user:";
constexpr std::string_view kFlagPrefix = "fiche:flag:";
constexpr std::string_view kFlagsPrefix = "fiche:flags:";

// Appends the parts in order and adds no separator of its own: the flag mark passes ":" itself,
// giving "fiche:flag:ab:u1" for sheet "ab" and user "u1".
template <class... Parts>
std::string key(std::string_view prefix, const Parts&... parts) {
  std::string out(prefix);
  ((out += parts), ...);
  return out;
}

std::string system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes next to the target, then renames over it, so a reader never sees
// half a file.
std::optional<std::string> write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return "mkdir: " + ec.message();
  // The temporary file sits in the target's own directory, because a rename cannot cross file
  // systems. The fresh id keeps two simultaneous writes of the same content off each other's
  // partial file.
  const fs::path temporary = path.string() + ".part-" + velk::support::random_id::new_uuid();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "write: " + system_error_text(errno);
  std::size_t done = 0;
  int failure = 0;
  // write may accept fewer bytes than asked, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was held back, so it counts as a failure, but it never
  // replaces an earlier one.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    fs::remove(temporary, ec);
    return "write: " + system_error_text(failure);
  }
  return std::nullopt;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}


// Whole path components, so "/data/fiches2" is not inside "/data/fiches".
bool is_within(const fs::path& inner, const fs::path& root) {
  // Compares names as they stand, without resolving ".." or links, so both paths must already be
  // canonical. The root contains the other path when every one of its components was matched.
  auto [r, i] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  return r == root.end();
}

// Reads the raw counter text; a missing or unparsable counter counts as no flags. One leading '+'
// is accepted, so "+5" is 5 while "++5" and "-1" are 0.
std::uint64_t flag_count(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 0;
  return velk_core::numbers::parse_u64(digits).value_or(0);
}

}  // namespace

std::string record_key(std::string_view id) { return key(kRecordPrefix, id); }

asio::awaitable<std::optional<FicheMeta>> get(cache::Cache cache, std::string id) {
  auto read = cache.get<FicheMeta>(record_key(id));
  co_return co_await std::move(read);
}

std::optional<std::string_view> detect_mime(std::string_view b) {
  // Three bytes are refused even if they are the JPEG signature, since a signature alone is no
  // image.
  if (b.size() <= 3) return std::nullopt;
  if (b.size() >= 5 && b.starts_with("%PDF-")) return "application/pdf";
  if (b.starts_with("\x89PNG")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 of a RIFF file hold its length and are skipped; "WEBP" fills bytes 8 to 11, hence
  // the minimum of 12 bytes.
  if (b.size() > 11 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<fs::path, std::string> storage_path(const fs::path& root, std::string_view hash) {
  // With 64 hexadecimal digits and nothing else, neither '/' nor ".." can enter the path built
  // below.
  if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), velk_core::ascii::is_hex_digit)) return err(std::string("invalid sha256"));
  fs::path path = root / std::string(hash.substr(0, 2)) / std::string(hash.substr(2));
  std::error_code ec;
  // canonical fails on a directory that does not exist, so the root must be there before the first
  // upload: write_file's directory creation comes too late for it.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return err("canonicalize root: " + ec.message());
  const fs::path parent = path.parent_path();
  // The two-digit directory is missing until its first file is written. Once there, it may be a
  // link, so its resolved place is compared with the resolved root.
  if (fs::exists(parent, ec)) {
    const fs::path real_parent = fs::canonical(parent, ec);
    if (!ec && !is_within(real_parent, real_root)) return err(std::string("path escapes fiches root"));
  }
  return path;
}

std::string sanitize_title(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  // The loop has no step of its own because `next` advances `i` past each character. The limit
  // counts kept code points, not bytes: "a", tab, "b" with a limit of 2 gives "ab".
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const char32_t c = velk_core::unicode::next(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    velk_core::unicode::append_utf8(out, c);
    ++kept;
  }
  return out;
}

asio::awaitable<Result<FicheMeta, std::string>> upload(cache::Cache cache, fs::path root, std::string ue_code,
                                                       std::string user_id, std::string title, std::string bytes) {
  if (bytes.size() > kMaxFicheBytes) {
    co_return err("Fichier trop gros (max " + std::to_string(kMaxFicheMb) + " MB)");
  }
  const auto mime = detect_mime(bytes);
  if (!mime) co_return err(std::string("Format non supporté (PDF, PNG, JPEG, WEBP uniquement)"));
  const std::string hash = support::digest::sha256_hex(bytes);

  auto known_read = cache.get<std::string>(key(kHashPrefix, hash));
  const auto known_id = co_await std::move(known_read);
  // The hash entry can name a record that is gone. The upload then carries on as a new one, and
  // the hash entry is overwritten below.
  if (known_id) {
    auto record_read = get(cache, *known_id);
    const auto existing = co_await std::move(record_read);
    if (existing) {
      // The existing record keeps its title, unit, uploader and time; the new title is dropped.
      // The sheet therefore takes its original upload time in the new unit's order.
      auto listed = cache.add_to_sorted(key(kUePrefix, ue_code), existing->id, existing->upload_ts);
      co_await std::move(listed);
      auto owned = cache.set_add(key(kUserPrefix, user_id), existing->id);
      co_await std::move(owned);
      co_return *existing;
    }
  }

  auto path = storage_path(root, hash);
  if (!path) co_return err(path.error());
  // Read before the next statement moves `bytes` away.
  const std::uint64_t size = bytes.size();
  auto write = support::blocking::run([target = *path, bytes = std::move(bytes)] { return write_file(target, bytes); },
                       std::optional<std::string>("write: background task failed"));
  const auto failure = co_await std::move(write);
  // Returning here leaves the cache untouched, so no record is made for a file that was not
  // written.
  if (failure) co_return err(*failure);

  FicheMeta record{velk::support::random_id::new_uuid(), ue_code, user_id, std::move(title), std::string(*mime),
                   size, hash, unix_now()};
  // The record is stored before the entries that name it, so a reader following one of them finds
  // it.
  auto store = cache.set(record_key(record.id), record, kRecordTtlSeconds);
  co_await std::move(store);
  auto index = cache.set(key(kHashPrefix, hash), record.id, kRecordTtlSeconds);
  co_await std::move(index);
  auto refs = cache.set_add(key(kRefsPrefix, hash), record.id);
  co_await std::move(refs);
  auto listed = cache.add_to_sorted(key(kUePrefix, ue_code), record.id, record.upload_ts);
  co_await std::move(listed);
  auto owned = cache.set_add(key(kUserPrefix, user_id), record.id);
  co_await std::move(owned);
  co_return record;
}

asio::awaitable<std::vector<FichePublic>> list_for_ue(cache::Cache cache, std::string ue_code, std::string viewer_id) {
  auto members_read = cache.sorted_members(key(kUePrefix, ue_code));
  const auto ids = co_await std::move(members_read);
  std::vector<FichePublic> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto record_read = get(cache, id);
    const auto record = co_await std::move(record_read);
    // Removal unlists a sheet only from its record's own unit. An id that a repeat upload listed
    // elsewhere stays there and is passed over here.
    if (!record) continue;
    auto count_read = cache.get_raw(key(kFlagsPrefix, id));
    const std::uint64_t flags = flag_count(co_await std::move(count_read));
    const bool mine = record->uploader_id == viewer_id;
    // At 3 flags the sheet vanishes for other viewers, while its uploader still gets it, with the
    // count.
    if (flags >= kHiddenAtFlags && !mine) continue;
    out.push_back({record->id, record->ue_code, record->title, record->mime, record->size, record->upload_ts, flags,
                   mine});
  }
  co_return out;
}

asio::awaitable<bool> flag(cache::Cache cache, std::string id, std::string user_id) {
  // Set-if-absent, so two flags of one user at once count once.
  auto mark = cache.try_lock(key(kFlagPrefix, id, ":", user_id), kFlagMarkTtlSeconds);
  // A mark already present ends the call before the counter moves. Marks last a year, so the same
  // user can count again after that.
  if (!co_await std::move(mark)) co_return false;
  auto count = cache.incr_with_ttl(key(kFlagsPrefix, id), kRecordTtlSeconds);
  co_await std::move(count);
  co_return true;
}

asio::awaitable<void> remove(cache::Cache cache, fs::path root, FicheMeta record) {
  // Dropping the record first means that a removal cut short leaves ids that list_for_ue skips,
  // not a sheet still on show.
  auto drop = cache.del(record_key(record.id));
  co_await std::move(drop);
  auto unlisted = cache.remove_from_sorted(key(kUePrefix, record.ue_code), record.id);
  co_await std::move(unlisted);
  auto unowned = cache.set_remove(key(kUserPrefix, record.uploader_id), record.id);
  co_await std::move(unowned);

  const std::string refs_key = key(kRefsPrefix, record.sha256);
  auto unref = cache.set_remove(refs_key, record.id);
  co_await std::move(unref);
  auto holder_read = cache.get<std::string>(key(kHashPrefix, record.sha256));
  const auto holder = co_await std::move(holder_read);
  // When two records share the content, the hash entry may name the other one and must then stay,
  // or later uploads of these bytes would no longer find it.
  if (holder && *holder == record.id) {
    auto unindex = cache.del(key(kHashPrefix, record.sha256));
    co_await std::move(unindex);
  }
  // Two uploads of the same new bytes at once make two records on one file:
  // it goes with the last live one, whichever of them is deleted last.
  auto users_read = cache.set_members(refs_key);
  const auto users = co_await std::move(users_read);
  bool used = false;
  for (const auto& other : users) {
    auto alive = cache.exists(record_key(other));
    // The set can still name records that have expired, so each is checked for existence instead
    // of counting members. After the first live one, the remaining checks are not awaited.
    used = used || co_await std::move(alive);
  }
  auto path = storage_path(root, record.sha256);
  if (!used && path) {
    auto unlink = support::blocking::run(
        [target = *path] {
          std::error_code ignored;
          fs::remove(target, ignored);
          return true;
        },
        false);
    co_await std::move(unlink);
    auto forget_refs = cache.del(refs_key);
    co_await std::move(forget_refs);
  }
  // Only the counter goes; the users' separate marks are left to expire.
  auto unflag = cache.del(key(kFlagsPrefix, record.id));
  co_await std::move(unflag);
}

asio::awaitable<std::optional<std::string>> read_file(fs::path root, std::string sha256) {
  auto path = storage_path(root, sha256);
  if (!path) co_return std::nullopt;
  auto read = support::blocking::run(
      [target = *path]() -> std::optional<std::string> {
        std::ifstream in(target, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream buffer;
        // An empty file sets the fail bit on `buffer`, not on `in`, so it is answered as an empty
        // string and not as a failure.
        buffer << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return std::move(buffer).str();
      },
      std::optional<std::string>());
  co_return co_await std::move(read);
}

namespace {

constexpr std::string_view kMultipartFailure = "Error parsing `multipart/form-data` request";
constexpr std::string_view kTooLarge = "Fichier trop gros";

bool is_id_char(char c) {
  return velk_core::ascii::is_alnum(c) || c == '-';
}

FormRefusal malformed(std::string_view part) {
  return FormRefusal{FormRefusal::Kind::Malformed, std::string(part) + ": " + std::string(kMultipartFailure)};
}

}  // namespace

boost::asio::awaitable<bool> within_upload_quota(cache::Cache cache, std::string user_id) {
  // The attempt is counted before the comparison, so refused attempts count too: the tenth passes
  // and the eleventh does not.
  auto count = cache.incr_with_ttl("rl:fiche:" + user_id, kFicheUploadWindowSeconds);
  const std::uint64_t uploads = co_await std::move(count);
  co_return uploads <= kFicheUploadsPerWindow;
}

velk_core::Result<UploadForm, FormRefusal> read_upload_form(std::string_view body, std::string_view boundary) {
  using velk_core::err;
  std::optional<std::string> title;
  // A view into `body`, which must outlive the returned form. If a field is repeated, its last
  // part wins; parts with other names are ignored.
  std::optional<std::string_view> file;
  web::multipart::Reader reader(body, std::string(boundary));
  // A `break` inside the switch leaves only the switch, so the end of the form is signalled
  // through `reading`.
  for (bool reading = true; reading;) {
    switch (reader.next()) {
      case web::multipart::Reader::Status::End:
        reading = false;
        break;
      case web::multipart::Reader::Status::BadHeader:
        return err(malformed("multipart"));
      case web::multipart::Reader::Status::BadData:
        if (reader.part().name != "file") return err(malformed("multipart"));
        // A file part without its closing boundary is reported as too large when the bytes
        // received already exceed the limit, and as malformed otherwise.
        if (reader.unterminated_length() > kMaxFicheBytes) {
          return err(FormRefusal{FormRefusal::Kind::TooLarge, std::string(kTooLarge)});
        }
        return err(malformed("file"));
      case web::multipart::Reader::Status::Part: {
        const auto& part = reader.part();
        if (part.name == "title") {
          title = http::decode_text(part.data, part.content_type);
        } else if (part.name == "file") {
          if (part.data.size() > kMaxFicheBytes) return err(FormRefusal{FormRefusal::Kind::TooLarge, std::string(kTooLarge)});
          file = part.data;
        }
        break;
      }
    }
  }
  // Trimming comes first so that outer white space does not use up the 160 characters. A title
  // made only of control characters ends up empty and is refused like a missing one.
  std::string clean = title ? sanitize_title(velk_core::unicode::trim(*title), kMaxTitleChars) : std::string();
  if (clean.empty()) return err(FormRefusal{FormRefusal::Kind::NoTitle, "Titre manquant ou invalide"});
  // An empty file part passes here, as it is present; detect_mime refuses it during upload.
  if (!file) return err(FormRefusal{FormRefusal::Kind::NoFile, "Fichier manquant"});
  return UploadForm{std::move(clean), *file};
}

bool is_fiche_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_id_char);
}

std::string download_name(std::string_view title) {
  std::string out;
  // Works byte by byte, so accented letters and spaces disappear: "Résumé 1" becomes "Rsum1".
  // Quotes, slashes and line breaks cannot reach the file name either.
  for (char c : title) {
    if (is_id_char(c) || c == '_' || c == '.') out.push_back(c);
  }
  return out.empty() ? "file" : out;
}

FicheDownload download_of(const FicheMeta& record) {
  struct Type {
    std::string_view mime;
    std::string_view extension;
  };
  // Covers the types detect_mime can answer; a type added there needs a row here, or its sheets
  // are sent as "bin".
  static constexpr Type kTypes[] = {
      {"application/pdf", "pdf"}, {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}};
  std::string_view content_type = "application/octet-stream";
  std::string_view extension = "bin";
  for (const Type& type : kTypes) {
    if (record.mime == type.mime) {
      // Taken from the static table and not from the record, because the returned view may outlive
      // the record.
      content_type = type.mime;
      extension = type.extension;
    }
  }
  return FicheDownload{content_type, download_name(record.title) + "." + std::string(extension)};
}

}  // namespace velk::modules::fiches
