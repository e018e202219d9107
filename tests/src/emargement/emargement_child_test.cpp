#include "src/emargement/emargement_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/support/log.hpp"
#include "src/support/sanitizers.hpp"
#include "tests/support/sheet_pdf.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using velk::emargement::run_child;
using velk::emargement::run_sheet_child;
using velk::testing::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ModeRun {
  int status;
  std::string out;
  std::string err;
};

// The built program in its child mode, as a user would start it by hand.
ModeRun run_velk(const std::string& input) {
  TempDir dir("child");
  const fs::path& at = dir.path();
  std::ofstream(at / "in.pdf", std::ios::binary) << input;
  const std::string command = std::string("'") + VELK_EXE + "' --extract-sheet < '" + (at / "in.pdf").string() +
                              "' > '" + (at / "out").string() + "' 2> '" + (at / "err").string() + "'";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(at / "out"), slurp(at / "err")};
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The program's own child mode through the server's side of the exchange.
// The reader writes nothing on standard error: anything there (a
// sanitizer's report, a library's last words) fails the test.
std::optional<std::string> own_child_text(const std::string& pdf) {
  const auto run = run_child({VELK_EXE, "--extract-sheet"}, pdf);
  EXPECT_EQ(run.errors, "");
  return run.text;
}

// Sets an environment variable for a scope, then puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(ExtractSheetMode, PrintsExactlyTheSheetTextAndExitsZero) {
  const ModeRun r = run_velk(velk_test::make_pdf({velk_test::official_sheet_page()}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, velk_test::kOfficialSheetText);
  EXPECT_EQ(r.err, "");
}

TEST(ExtractSheetMode, TurnedOrShiftedPageReadsAsDrawn) {
  // The same sheet wherever its media box sits and however a viewer turns
  // it: rows and cells come from the page as drawn, not as shown.
  struct Case {
    const char* name;
    velk_test::PdfFrame frame;
  };
  const std::vector<Case> cases = {
      {"upright", {}},
      {"quarter turn", {0, 0, 90}},
      {"upside down", {0, 0, 180}},
      {"three quarter turns", {0, 0, 270}},
      {"quarter turn back", {0, 0, -90}},
      {"media box away from the origin", {-120.5, 310, 0}},
      {"shifted and turned", {200, -50, 90}},
  };
  for (const Case& c : cases) {
    const ModeRun r = run_velk(velk_test::make_pdf({velk_test::official_sheet_page()}, c.frame));
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, velk_test::kOfficialSheetText) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(ExtractSheetMode, DamagedOrEmptyInputExitsOneSilently) {
  const std::string good = velk_test::make_pdf({velk_test::official_sheet_page()});
  for (const std::string& input : {std::string(), good.substr(0, 9), std::string("ceci n'est pas un PDF")}) {
    const ModeRun r = run_velk(input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(SheetChild, OwnExecutableGivesTheSheetText) {
  EXPECT_EQ(own_child_text(velk_test::make_pdf({velk_test::official_sheet_page()})), velk_test::kOfficialSheetText);
  EXPECT_EQ(own_child_text("pas un PDF"), std::nullopt);
}

TEST(SheetChild, OnlyACleanExitWithReadableTextCounts) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"text and status 0", "printf 'NOM\\tDUPONT'", "NOM\tDUPONT"},
      {"output kept untrimmed", "printf ' a \\n'", " a \n"},
      {"status 1", "printf 'NOM'; exit 1", std::nullopt},
      {"white space only", "printf ' \\n\\t '", std::nullopt},
      {"nothing written", "exit 0", std::nullopt},
      {"invalid UTF-8", "printf 'NOM \\377'", std::nullopt},
      {"death by signal", "printf 'NOM'; kill -SEGV $$", std::nullopt},
      {"standard error is not the text", "echo bruit >&2; printf 'ok'", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_sheet_child(sh(c.script), "%PDF-"), c.expected) << c.name;
  EXPECT_EQ(run_sheet_child({"/nonexistent/velk", "--extract-sheet"}, "%PDF-"), std::nullopt);
  EXPECT_EQ(run_sheet_child({}, "%PDF-"), std::nullopt);
}

TEST(SheetChild, LargeInputAndOutputFlowTogether) {
  // More than any pipe buffer in both directions: writing everything before
  // reading would deadlock against a child that echoes as it reads.
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(run_sheet_child({"/bin/cat"}, big), big);
  // A child that stops reading early is not an error, and the server gets
  // no SIGPIPE.
  EXPECT_EQ(run_sheet_child(sh("exec 0<&-; printf 'lu'"), big), "lu");
  // Output beyond the cap is refused.
  EXPECT_EQ(run_sheet_child(sh("head -c 17000000 /dev/zero | tr '\\0' x"), ""), std::nullopt);
}

TEST(SheetChild, ChildPastTheTimeLimitIsKilled) {
  TempDir dir("child");
  const std::string pid_file = (dir.path() / "pid").string();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sheet_child(sh("echo $$ > '" + pid_file + "'; exec sleep 30"), "", std::chrono::milliseconds(300)),
            std::nullopt);
  // A child that closed its output but keeps running is bounded the same way.
  EXPECT_EQ(run_sheet_child(sh("printf 'NOM'; exec >&-; sleep 30"), "", std::chrono::milliseconds(300)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t pid = std::stoi(slurp(pid_file));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SheetChild, InheritsNoDescriptorOfTheServer) {
  // Opened without close-on-exec, as a careless library would.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  EXPECT_EQ(run_sheet_child(sh("if [ -e /proc/$$/fd/" + fd + " ]; then printf open; else printf closed; fi"), ""),
            "closed");
  close(leaked);
}

TEST(SheetChild, GetsNoneOfTheServersEnvironment) {
  {
    const ScopedVariable key("VELK_SIGNATURE_KEY", "clé-de-signature");
    const ScopedVariable token("SHEET_ENGINE_TOKEN", "jeton-moteur");
    EXPECT_EQ(run_sheet_child(sh("printf '%s/%s' \"${VELK_SIGNATURE_KEY-none}\" \"${SHEET_ENGINE_TOKEN-none}\""), ""),
              "none/none");
  }
  // The program's own child mode needs nothing from it.
  EXPECT_EQ(own_child_text(velk_test::make_pdf({velk_test::official_sheet_page()})), velk_test::kOfficialSheetText);
}

TEST(SheetChild, SanitizerOptionsReachItOnlyInASanitizerBuild) {
  // The parent's own options are kept (the child below is no instrumented
  // program): only what the child is given is looked at.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const std::string own = std::getenv(name) ? std::getenv(name) : "halt_on_error=1";
    const ScopedVariable options(name, own.c_str());
    const auto seen = run_sheet_child(sh(std::string("printf '%s' \"${") + name + "-none}\""), "");
    EXPECT_EQ(seen, velk::support::kSanitizedBuild ? own : "none") << name;
  }
}

TEST(SheetChild, StandardErrorReachesTheLogWithinItsLimit) {
  velk::support::log::Capture capture;
  const auto said = run_child(sh("echo 'bruit de fond' >&2; printf ok"), "");
  EXPECT_EQ(said.text, "ok");
  EXPECT_EQ(said.errors, "bruit de fond\n");
  // Far more than a pipe holds: the child is never held up by a full pipe,
  // and the log keeps the first bytes only.
  const auto flood = run_child(sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; printf ok"), "");
  EXPECT_EQ(flood.text, "ok");
  EXPECT_EQ(flood.errors, std::string(velk::emargement::kChildErrorLimitBytes, 'e'));
  // A quiet child logs nothing.
  EXPECT_EQ(run_child(sh("printf ok"), "").errors, "");

  std::vector<velk::support::log::Fields> logged;
  for (const auto& e : capture.events()) {
    if (e.message == "emargement: sheet reader wrote on standard error") {
      EXPECT_EQ(e.level, velk::support::log::Level::Warn);
      logged.push_back(e.fields);
    }
  }
  const velk::support::log::Fields first = {{"bytes", "14"}, {"text", "bruit de fond\n"}};
  const velk::support::log::Fields second = {{"bytes", "1000000"}, {"text", flood.errors}};
  EXPECT_EQ(logged, (std::vector<velk::support::log::Fields>{first, second}));
}

TEST(SheetChild, FailuresThatMayPassAreToldApart) {
  using velk::emargement::run_child;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool transient;
  };
  const std::vector<Case> cases = {
      {"failure status", sh("exit 1"), false},
      {"no text", sh("printf ' '"), false},
      {"killed at the time limit", sh("exec sleep 30"), true},
      {"death by signal", sh("kill -KILL $$"), true},
      {"cannot start", {"/nonexistent/velk"}, true},
  };
  for (const Case& c : cases) {
    const auto run = run_child(c.argv, "", std::chrono::milliseconds(300));
    EXPECT_EQ(run.text, std::nullopt) << c.name;
    EXPECT_EQ(run.transient, c.transient) << c.name;
  }
}

// A child that ends with the sanitizers' report status has had a report: in
// a sanitizer build the parent writes it and aborts, so the test that
// started the child fails even when it never looks at the child's text;
// elsewhere the status is a failure like any other.
TEST(SheetChildDeathTest, ASanitizerReportInTheChildEndsTheParentInASanitizerBuild) {
  const auto reporting = sh("echo '==7==ERROR: AddressSanitizer: heap-buffer-overflow' >&2; exit 70");
  if (!velk::support::kSanitizedBuild) {
    const auto run = run_child(reporting, "");
    EXPECT_EQ(run.text, std::nullopt);
    EXPECT_FALSE(run.transient);
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_child(reporting, ""), "sanitizer report \\(status 70\\):\n==7==ERROR: AddressSanitizer: heap-buffer-overflow");
  // Any other failure status stays the file's.
  EXPECT_EQ(run_child(sh("exit 71"), "").text, std::nullopt);
}
