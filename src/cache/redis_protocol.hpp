// The Redis protocol as the connection speaks it: the reader of replies,
// which builds our replies straight from its buffer, and the encoding of
// commands, each argument sent as a string of its own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "src/cache/redis.hpp"

struct redisReader;

namespace velk::cache::redis::protocol {

// The replies in the bytes one connection receives, in order. Not to be
// moved: the client library's reader writes into this object.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes received bytes: none, or why the reader refused them.
  std::optional<std::string> feed(const char* bytes, std::size_t n);
  // The next whole reply, the caller's to move or swap out until the next
  // call (what is swapped in lends its room to the next reply);
  // null until more bytes come; an error when the bytes break the
  // protocol.
  velk_core::Result<Reply*, std::string> next();

 private:
  struct Free {
    void operator()(redisReader* reader) const;
  };
  Reply reading_;  // the reply in progress; outlives `reader_`
  std::unique_ptr<redisReader, Free> reader_;
};

// Appends the protocol form of one command to `out`, sized once, so that a
// buffer used again takes it without growing: false, and nothing appended,
// for a command without a word.
bool append_command(std::string& out, const Args& args);
bool append_command(std::string& out, std::initializer_list<std::string_view> args);

}  // namespace velk::cache::redis::protocol
