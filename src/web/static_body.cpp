#include "src/web/static_body.hpp"

#include <utility>

namespace velk::web::static_body {

const std::string* CodedCopies::get(web::coding::Coding coding, std::string_view body) {
  const auto slot = static_cast<std::size_t>(coding) - 1;
  if (slot >= kCodings) return nullptr;
  std::call_once(once_[slot], [&] { coded_[slot] = web::coding::encode(coding, body); });
  return coded_[slot] ? &*coded_[slot] : nullptr;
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
    if (coded != nullptr) slot = static_cast<std::size_t>(coding);
  }
  const web::Headers& head = heads_[slot];
  response.headers.reserve(kAnswerHeaders);
  response.headers.assign(head.begin(), head.end());
  response.share_body(coded != nullptr ? std::string_view(*coded) : body_, std::move(keeper));
}

}  // namespace velk::web::static_body
