// The login page's form: the first line is the request's content type, the
// rest its body. A form body gives its one username and one password as
// they decode, or the first problem in the extractor's order (a field given
// twice before a field missing); another type is refused unread. Once read,
// the body holds no byte of the password any more.
#include <string>

#include "core/percent.hpp"
#include "fuzz/check.hpp"
#include "src/auth/login.hpp"
#include "src/web/extract.hpp"

namespace login = velk::auth::login;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  velk::web::Request request;
  request.method = "POST";
  request.path = "/api/login";
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.body = std::string(body);
  const bool is_form = velk::web::extract::is_form(request);
  const auto form = login::read_form(request);
  if (!is_form) {
    VELK_FUZZ_CHECK(!form && form.error().wrong_type);
    VELK_FUZZ_CHECK(request.body == body);
    return 0;
  }
  VELK_FUZZ_CHECK(request.body.empty());

  int users = 0, passwords = 0;
  std::string username, password;
  for (const auto& [name, value] : velk_core::percent::form_decode(body)) {
    if (name == "username") {
      ++users;
      username = value;
    } else if (name == "password") {
      ++passwords;
      password = value;
    }
  }
  if (users == 1 && passwords == 1) {
    VELK_FUZZ_CHECK(form.ok());
    VELK_FUZZ_CHECK(form->username == username && form->password == password);
    return 0;
  }
  VELK_FUZZ_CHECK(!form && !form.error().wrong_type);
  const std::string_view expected = users > 1       ? "duplicate field `username`"
                                    : passwords > 1 ? "duplicate field `password`"
                                    : users == 0    ? "missing field `username`"
                                                    : "missing field `password`";
  VELK_FUZZ_CHECK(form.error().reason == expected);
  return 0;
}
