#include "src/cache/redis_protocol.hpp"

#include <hiredis/hiredis.h>

namespace velk::cache::redis::protocol {

namespace {

// The reader builds our replies itself, each text copied once, straight
// from its buffer, into the connection's one reply being read (the
// reader's private data), which is taken out whole as soon as it is
// complete. An item of an array lives in its parent, which the reader
// fills in order; only a whole reply is ever handed back or freed.
Reply* place(const redisReadTask* task) {
  if (task->parent == nullptr) {
    auto* whole = static_cast<Reply*>(task->privdata);
    *whole = Reply{};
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
void reply_free(void* reply) { *static_cast<Reply*>(reply) = Reply{}; }

redisReplyObjectFunctions kReplyFunctions{&reply_text, &reply_array, &reply_integer, &reply_nil, &reply_free};

void append_count(std::string& out, char mark, std::size_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.push_back(mark);
  out.append(at, static_cast<std::size_t>(end - at));
  out.append("\r\n", 2);
}

// The protocol form of one command, its arguments as separate strings of
// any bytes (each given with its length, as redisFormatCommandArgv writes
// it), written straight into the outgoing buffer.
template <class Words>
bool append_words(std::string& out, const Words& args) {
  if (args.size() == 0) return false;
  append_count(out, '*', args.size());
  for (const auto& a : args) {
    append_count(out, '$', a.size());
    out.append(a);
    out.append("\r\n", 2);
  }
  return true;
}

template <class Words>
Written written_one(const Words& args) {
  Written w;
  w.unwritable = !append_words(w.wire, args);
  w.count = 1;
  return w;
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

Written written(const std::vector<Args>& commands) {
  Written w;
  for (const auto& args : commands) w.unwritable |= !append_words(w.wire, args);
  w.count = commands.size();
  return w;
}

Written written(const Args& args) { return written_one(args); }

Written written(std::initializer_list<std::string_view> args) { return written_one(args); }

}  // namespace velk::cache::redis::protocol
