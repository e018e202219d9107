// The Redis protocol as the connection speaks it: the reader of replies,
// which builds our replies straight from its buffer, and the encoding of
// commands, each argument sent as a string of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "src/cache/redis.hpp"

namespace velk::cache::redis::protocol {

// The reader's functions that build our replies (see redis_protocol.cpp).
extern redisReplyObjectFunctions kReplyFunctions;

struct ReaderFree {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

void append_count(std::string& out, char mark, std::size_t n);

// The protocol form of one command, its arguments as separate strings of
// any bytes (each given with its length, as redisFormatCommandArgv writes
// it), written straight into the outgoing buffer.
template <class Words>
bool append_command(std::string& out, const Words& args) {
  if (args.size() == 0) return false;
  append_count(out, '*', args.size());
  for (const auto& a : args) {
    append_count(out, '$', a.size());
    out.append(a);
    out.append("\r\n", 2);
  }
  return true;
}

// Commands in the protocol's form, with the count of replies they are owed.
struct Written {
  std::string wire;
  std::size_t count = 0;
  bool unwritable = false;  // one of them has no word
};

Written written(const std::vector<Args>& commands);

template <class Words>
Written written(const Words& args) {
  Written w;
  w.unwritable = !append_command(w.wire, args);
  w.count = 1;
  return w;
}

}  // namespace velk::cache::redis::protocol
