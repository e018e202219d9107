// The outside sheet engine: takes a workbook on its conversion path and
// answers with what the test scripts (a PDF by default).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class FakeSheetEngine {
 public:
  static constexpr const char* kHost = "sheets.test";
  static constexpr const char* kPath = "/forms/libreoffice/convert";

  explicit FakeSheetEngine(FakeServer& server, std::string path = kPath);

  std::string base() const { return server_.base(kHost); }
  // The next answers; a one-page A4 PDF unless set.
  void set_answer(Script script);
  std::size_t conversions() const;

  // A small valid one-page A4 PDF whose content is "0 0 m 10 10 l S".
  static std::string one_page_pdf();

 private:
  // Shared with the server's route, which can outlive this engine: a request
  // that arrives late still finds its lock and its answer.
  struct State {
    std::mutex mutex;
    Script answer;
    std::size_t conversions = 0;
  };
  FakeServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velk::fakes
