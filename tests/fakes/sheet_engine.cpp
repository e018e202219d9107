/*
 * Answers each post on the conversion path with the stored response and counts it, whatever the
 * workbook holds. The default response is a PDF assembled in memory, and the answer and the count
 * change under one lock.
 */
#include "tests/fakes/sheet_engine.hpp"

#include <cstdio>
#include <vector>

namespace velk::fakes {

std::string FakeSheetEngine::one_page_pdf() {
  // Offsets of the cross-reference table are computed, so the file is
  // read as written rather than repaired.
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const std::string content = "0 0 m 10 10 l S";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // Taken before the object is appended, so it points at the object's first byte: 9 for the
    // first, right after the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (const auto at : offsets) {
    // A cross-reference entry is exactly 20 bytes, line end included, plus one for the terminating
    // null.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

FakeSheetEngine::FakeSheetEngine(FakeServer& server, std::string path) : server_(server) {
  state_->answer = Script{200, {{"Content-Type", "application/pdf"}}, one_page_pdf()};
  server_.route(kHost, "POST", path, [state = state_](const Recorded&) {
    std::lock_guard lock(state->mutex);
    ++state->conversions;
    return state->answer;
  });
}

void FakeSheetEngine::set_answer(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->answer = std::move(script);
}

std::size_t FakeSheetEngine::conversions() const {
  std::lock_guard lock(state_->mutex);
  return state_->conversions;
}

}  // namespace velk::fakes
