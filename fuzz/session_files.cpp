// The desktop program's session files as the start reads them back: the
// input's first byte says how many files there are (1 to 4), whether the
// sealing key is at hand and whether another key is; the files follow,
// split at 0x1e bytes. Each file's first byte says how it is written (its
// bytes as they are, sealed under the sealing key, sealed under the other
// key, or as a temporary file of an interrupted write) and how long ago it
// was last changed; then its id up to a newline, then its bytes. Whatever
// the files hold, the start goes on: without a key every session file
// stays; a session comes back only from a file a key opens to a live
// session, and one such file always gives one back; one that came back
// under the other key is sealed again under the sealing key, alone; and
// once a key is at hand, no temporary file that an interrupted write of a
// session left is.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/session/local_session.hpp"
#include "src/session/persistence.hpp"
#include "src/session/session.hpp"

namespace fs = std::filesystem;
namespace ls = velk::session::local_session;
using velk::session::UserSession;

namespace {

enum class Written { Raw, Sealed, SealedUnderOther, Temporary };

ls::Key key_of(unsigned char fill) {
  ls::Key key{};
  key.fill(fill);
  return key;
}

const ls::Key kSealing = key_of(0x5a);
const ls::Key kOther = key_of(0xa5);

class Keys : public ls::KeyProvider {
 public:
  Keys(bool sealing, bool other) : sealing_(sealing), other_(other) {}
  std::optional<ls::Key> key() const override {
    if (!sealing_) return std::nullopt;
    return kSealing;
  }
  std::vector<ls::Key> other_keys() const override {
    if (!other_) return {};
    return {kOther};
  }
  void retire_other_keys() const override { retired = true; }
  mutable bool retired = false;

 private:
  bool sealing_, other_;
};

std::string sealed(std::string_view bytes, const ls::Key& key) {
  std::string out(ls::kNonceBytes + bytes.size() + ls::kTagBytes, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(p, ls::kNonceBytes);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + ls::kNonceBytes, &length,
                                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                             nullptr, 0, nullptr, p, key.data());
  return out;
}

// How long ago a file was last changed, in seconds (negative: ahead of the
// clock).
constexpr std::int64_t kAges[] = {0,       60,      3600, 604'800 - 60, 604'800 + 60, 10 * 31'536'000,
                                  -3600, 1'700'000'000};

void set_age(const fs::path& path, std::int64_t age, std::uint64_t now) {
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(now) - age));
  std::error_code ignored;
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when), ignored);
}

// "session-<id>.<16 hex>.tmp", for an id that may name a session file.
bool is_our_temporary(const std::string& name) {
  constexpr std::size_t kTail = 1 + 16 + 4;
  if (!name.starts_with("session-") || !name.ends_with(".tmp") || name.size() <= 8 + kTail) return false;
  const std::string hex = name.substr(name.size() - 4 - 16, 16);
  return name[name.size() - kTail] == '.' && hex.find_first_not_of("0123456789abcdef") == std::string::npos &&
         velk::session::is_persistable_id(name.substr(8, name.size() - 8 - kTail));
}

struct Dir {
  fs::path path;
  Dir() {
    const char* tmp = std::getenv("TMPDIR");
    path = fs::path(tmp && *tmp ? tmp : "/tmp") / ("velk-fuzz-session-files-" + std::to_string(::getpid()));
  }
  ~Dir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  if (size == 0 || sodium_init() < 0) return 0;
  std::error_code ec;
  fs::remove_all(dir.path, ec);
  fs::create_directories(dir.path);
  const std::size_t files = (data[0] & 3) + 1;
  const bool with_key = !(data[0] & 4), with_other = data[0] & 8;
  const std::uint64_t now = velk::session::unix_now();
  const velk::session::Lifetime lifetime;

  // The session each sealed name holds, by id, when a key opens it to a
  // live one; the key it is under.
  std::map<std::string, std::pair<UserSession, Written>> live;
  std::vector<std::string> names;
  std::string_view rest = velk::fuzz::text_of(data + 1, size - 1);
  for (std::size_t i = 0; i < files && !rest.empty(); ++i) {
    const std::size_t cut = std::min(rest.find('\x1e'), rest.size());
    std::string_view piece = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    if (piece.empty()) continue;
    const auto how = static_cast<Written>(static_cast<unsigned char>(piece[0]) % 4);
    const std::int64_t age = kAges[(static_cast<unsigned char>(piece[0]) / 4) % 8];
    const auto [id_line, bytes] = velk::fuzz::head_and_body(piece.substr(1));
    const std::string id = id_line.empty() ? "s" + std::to_string(i) : std::string(id_line);
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos || id == "." || id == "..") continue;
    const std::string name = how == Written::Temporary ? "session-" + id + ".0123456789abcdef.tmp" : "session-" + id + ".sealed";
    if (name.size() > 255) continue;
    const fs::path path = dir.path / name;
    std::string content(bytes);
    if (how == Written::Sealed) content = sealed(bytes, kSealing);
    if (how == Written::SealedUnderOther) content = sealed(bytes, kOther);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    set_age(path, age, now);
    names.push_back(name);
    if (how == Written::Temporary) continue;
    live.erase(id);
    if (how == Written::Raw || !velk::session::is_persistable_id(id)) continue;
    const auto session = velk_core::json::from_string<UserSession>(bytes);
    if (session && lifetime.remaining(*session, now) > 0) live.emplace(id, std::make_pair(*session, how));
  }

  auto keys = std::make_shared<Keys>(with_key, with_other);
  velk::session::Persistence persistence(dir.path, keys);
  const auto back = persistence.take_back(lifetime, now);

  if (!with_key) {
    VELK_FUZZ_CHECK(!back);
    for (const auto& name : names) {
      if (name.ends_with(".sealed")) VELK_FUZZ_CHECK(fs::exists(fs::symlink_status(dir.path / name)));
    }
    return 0;
  }
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    VELK_FUZZ_CHECK(!is_our_temporary(entry.path().filename().string()));
  }
  bool any_live = false;
  for (const auto& [id, held] : live) any_live = any_live || held.second == Written::Sealed || with_other;
  VELK_FUZZ_CHECK(back.has_value() == any_live);
  if (!back) return 0;
  const auto found = live.find(back->id);
  VELK_FUZZ_CHECK(found != live.end());
  VELK_FUZZ_CHECK(back->session == found->second.first);
  VELK_FUZZ_CHECK(found->second.second == Written::Sealed || with_other);
  if (found->second.second == Written::SealedUnderOther) {
    const auto again = ls::open_sealed(dir.path / ("session-" + back->id + ".sealed"), kSealing);
    VELK_FUZZ_CHECK(again.kind == ls::Opened::Kind::Session && again.session == back->session);
    VELK_FUZZ_CHECK(persistence.sealed_files().size() == 1);
    VELK_FUZZ_CHECK(keys->retired);
  }
  return 0;
}
