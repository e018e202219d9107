/*
 * Serves one long-lived body under several codings, doing the costly work at most once per coding.
 * The constructor builds a head per coding; `answer` negotiates, asks `CodedCopies` for the coded
 * bytes and shares them with the response. From `kFileBodyBytes` on it also attaches a sealed
 * memory file's descriptor. The lazy parts are filled under once flags, so threads answering
 * together share one result.
 */
#include "src/web/static_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velk::web::static_body {

const std::string* CodedCopies::get(web::coding::Coding coding, std::string_view body) {
  // Identity is 0, so subtracting one wraps it to the largest value and the bound check refuses
  // it.
  const auto slot = static_cast<std::size_t>(coding) - 1;
  if (slot >= kCodings) return nullptr;
  std::call_once(once_[slot], [&] { coded_[slot] = web::coding::encode(coding, body); });
  // A failed encoding stays empty and is not retried, because its flag is already spent.
  return coded_[slot] ? &*coded_[slot] : nullptr;
}

MemoryFile::MemoryFile(std::string_view bytes) {
  const int fd = ::memfd_create("velk-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Sealed, the file holds these bytes for as long as it is open, whoever
  // else may come to hold it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return;
  }
  // Set only once sealing has succeeded, so a descriptor other than -1 is a complete, sealed file.
  fd_ = fd;
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

Prepared::Prepared(std::string_view body, web::Headers base) : body_(body) {
  web::Response plain;
  plain.headers = std::move(base);
  plain.share_body(body);
  worth_coding_ = web::coding::compressible(plain);
  for (std::size_t slot = 1; worth_coding_ && slot < kCodings; ++slot) {
    web::Response coded = plain;
    web::coding::mark_coded(coded, static_cast<web::coding::Coding>(slot));
    heads_[slot] = std::move(coded.headers);
  }
  heads_[0] = std::move(plain.headers);
}

void Prepared::answer(web::Response& response, web::Request& request, std::shared_ptr<const void> keeper) const {
  std::size_t slot = 0;
  const std::string* coded = nullptr;
  if (worth_coding_) {
    const web::coding::Coding coding = web::coding::negotiate(request);
    if (coding != web::coding::Coding::Identity) coded = copies_.get(coding, body_);
    // The slot moves only once the coded copy exists, so a failed codec gets the plain head with
    // the plain body.
    if (coded != nullptr) slot = static_cast<std::size_t>(coding);
  }
  const web::Headers& head = heads_[slot];
  response.headers.reserve(kAnswerHeaders);
  response.headers.assign(head.begin(), head.end());
  const std::string_view bytes = coded != nullptr ? std::string_view(*coded) : body_;
  response.share_body(bytes, std::move(keeper));
  if (bytes.size() >= kFileBodyBytes) {
    std::call_once(file_once_[slot], [&] { files_[slot] = std::make_unique<MemoryFile>(bytes); });
    response.shared->file = files_[slot]->fd();
  }
}

}  // namespace velk::web::static_body
