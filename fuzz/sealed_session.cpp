// The sealed session file of the desktop program. The first byte picks the
// case: the rest opened as a file's bytes (tampered or foreign files never
// open), or sealed as it is under the key and opened again (what opens is
// exactly what the session reader makes of those bytes).
#include <sodium.h>

#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/session/local_session.hpp"

namespace ls = velk::session::local_session;
using velk::session::UserSession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) return 0;
  ls::Key key{};
  key.fill(0x5a);
  const std::string_view rest = velk::fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto opened = ls::open_sealed_bytes(rest, key);
    VELK_FUZZ_CHECK(opened.kind != ls::Opened::Kind::Session && !opened.session);
    return 0;
  }
  std::string sealed(ls::kNonceBytes + rest.size() + ls::kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, ls::kNonceBytes);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + ls::kNonceBytes, &sealed_len,
                                             reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), nullptr,
                                             0, nullptr, out, key.data());
  const auto opened = ls::open_sealed_bytes(sealed, key);
  const auto direct = velk_core::json::from_string<UserSession>(rest);
  VELK_FUZZ_CHECK(opened.session.has_value() == direct.ok());
  VELK_FUZZ_CHECK((opened.kind == ls::Opened::Kind::Session) == direct.ok());
  if (direct) VELK_FUZZ_CHECK(*opened.session == *direct);
  return 0;
}
