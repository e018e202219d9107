// How a route answers when its call to the intranet fails: the intranet no
// longer knows the student (the server session ends, 401), or it could not be
// used (502, nothing changes). Every intranet-reading route answers the same
// way with what `respond` gives.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "src/session/session.hpp"
#include "src/context/models.hpp"

namespace velk::auth::pass_health {

inline constexpr std::string_view kSessionLostBody = "Session VAZU expirée, reconnecte-toi.";
inline constexpr std::string_view kUnreachableBody = "VAZU est momentanément injoignable, réessaie dans un instant.";

class PassFailure {
 public:
  struct SessionLost {};
  // The error's display text, for the log only: it never reaches the client.
  struct Unreachable {
    std::string text;
  };
  using Variant = std::variant<SessionLost, Unreachable>;

  // The only way to make one: a lost session stays lost, any other failure
  // is "unreachable" with the error's display text.
  static PassFailure from(context::models::ApiError error);

  const Variant& value() const { return value_; }
  bool is_session_lost() const { return std::holds_alternative<SessionLost>(value_); }

 private:
  explicit PassFailure(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// The answer of the failing route: its status, its plain text, and whether
// the session cookie goes with it, cleared.
struct PassAnswer {
  int status = 502;
  std::string_view text = kUnreachableBody;
  bool clears_session_cookie = false;

  bool operator==(const PassAnswer&) const = default;
};

// The answer of a failure, once its consequences are done: a lost session is
// first deleted (record and sealed file; nothing when `session_id` is
// empty), whatever the deletion's outcome. The awaitable holds its own
// copies of its arguments.
boost::asio::awaitable<PassAnswer> respond(const session::SessionStore& store, const std::string& session_id,
                                           PassFailure failure);

}  // namespace velk::auth::pass_health
