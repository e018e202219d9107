#include "src/cache/redis_protocol.hpp"

#include <cstring>

#include <hiredis/hiredis.h>

namespace velk::cache::redis::protocol {

namespace {

// A reply made empty, its text keeping its room for the next one.
void empty(Reply& r) {
  r.kind = Reply::Kind::Nil;
  r.integer = 0;
  r.text.clear();
  r.items.clear();
}

// The reader builds our replies itself, each text copied once, straight
// from its buffer, into the connection's one reply being read (the
// reader's private data), which is swapped whole into the op it answers as
// soon as it is complete. An item of an array lives in its parent, which the reader
// fills in order; only a whole reply is ever handed back or freed.
Reply* place(const redisReadTask* task) {
  if (task->parent == nullptr) {
    auto* whole = static_cast<Reply*>(task->privdata);
    empty(*whole);
    return whole;
  }
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->items[static_cast<std::size_t>(task->idx)];
}

void* reply_text(const redisReadTask* task, char* text, std::size_t len) {
  Reply* r = place(task);
  r->kind = task->type == REDIS_REPLY_STRING   ? Reply::Kind::Text
            : task->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                               : Reply::Kind::Error;
  r->text.assign(text, len);
  return r;
}

void* reply_array(const redisReadTask* task, int elements) {
  Reply* r = place(task);
  r->kind = Reply::Kind::Array;
  r->items.resize(elements > 0 ? static_cast<std::size_t>(elements) : 0);
  return r;
}

void* reply_integer(const redisReadTask* task, long long value) {
  Reply* r = place(task);
  r->kind = Reply::Kind::Integer;
  r->integer = value;
  return r;
}

void* reply_nil(const redisReadTask* task) { return place(task); }

// The reader gives up a reply it could not finish: it is only emptied.
void reply_free(void* reply) { empty(*static_cast<Reply*>(reply)); }

redisReplyObjectFunctions kReplyFunctions{&reply_text, &reply_array, &reply_integer, &reply_nil, &reply_free};

// The length of "<mark><n>\r\n".
std::size_t count_length(std::size_t n) {
  if (n < 10) return 4;
  if (n < 100) return 5;
  if (n < 1000) return 6;
  std::size_t digits = 4;
  for (n /= 10'000; n != 0; n /= 10) ++digits;
  return digits + 3;
}

char* put_count(char* at, char mark, std::size_t n) {
  const std::size_t length = count_length(n);
  at[0] = mark;
  char* digit = at + length - 2;
  do {
    *--digit = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  at[length - 2] = '\r';
  at[length - 1] = '\n';
  return at + length;
}

// The protocol form of one command, its arguments as separate strings of
// any bytes (each given with its length, as redisFormatCommandArgv writes
// it), written straight into the outgoing buffer.
template <class Words>
bool append_words(std::string& out, const Words& args) {
  if (args.size() == 0) return false;
  std::size_t length = count_length(args.size());
  for (const auto& a : args) length += count_length(a.size()) + a.size() + 2;
  const std::size_t from = out.size();
  out.resize(from + length);
  char* at = put_count(out.data() + from, '*', args.size());
  for (const auto& a : args) {
    at = put_count(at, '$', a.size());
    if (!a.empty()) std::memcpy(at, a.data(), a.size());
    at += a.size();
    *at++ = '\r';
    *at++ = '\n';
  }
  return true;
}

}  // namespace

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
  reader_->privdata = &reading_;
}

ReplyReader::~ReplyReader() = default;

void ReplyReader::Free::operator()(redisReader* reader) const { redisReaderFree(reader); }

std::optional<std::string> ReplyReader::feed(const char* bytes, std::size_t n) {
  if (redisReaderFeed(reader_.get(), bytes, n) != REDIS_OK) return std::string(reader_->errstr);
  return std::nullopt;
}

velk_core::Result<Reply*, std::string> ReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    return velk_core::err(std::string(reader_->errstr[0] ? reader_->errstr : "redis protocol error"));
  }
  return static_cast<Reply*>(raw);
}

bool append_command(std::string& out, const Args& args) { return append_words(out, args); }

bool append_command(std::string& out, std::initializer_list<std::string_view> args) { return append_words(out, args); }

}  // namespace velk::cache::redis::protocol
