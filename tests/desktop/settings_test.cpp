#include "desktop/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/campus.hpp"
#include "src/context/app_state.hpp"
#include "tests/desktop/env_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velk::desktop::CachePairs;
using velk::desktop::file_value;
using velk::desktop::resolve_cache_config;
using velk::desktop::Setting;

using Vars = std::vector<std::pair<std::string, std::string>>;

using velk::testing::env_of;

const CachePairs kBuiltins{
    {"VELK_CACHE_API_URL", "cache_api_url", " https://cache.built.in "},
    {"VELK_CACHE_TOKEN", "cache_token", "built-cache-token"},
    {"SHEET_ENGINE_URL", "sheet_engine_url", "https://engine.built.in"},
    {"SHEET_ENGINE_TOKEN", "sheet_engine_token", "built-engine-token"},
};

TEST(SettingsFile, OnlyQuotedValuesOfTheExactKeyCount) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"cache_token = \"abc\"", "abc"},
      {"  cache_token=\"  abc  \"  # trailing text is ignored", "abc"},
      {"cache_token = \"a=b\"", "a=b"},
      {"cache_token = abc\ncache_token = \"second\"", "second"},  // a bad line does not stop the scan
      {"cache_token = \"\"\ncache_token = \"later\"", "later"},  // nor does a blank value
      {"cache_token = \"first\"\ncache_token = \"second\"", "first"},
      {"\xEF\xBB\xBF" "cache_token = \"bom\"", std::nullopt},  // the mark stays in the key text
      {"#cache_token = \"commented\"", std::nullopt},
      {"Cache_Token = \"case\"", std::nullopt},
      {"cache_token_x = \"other\"\ncache_api_url = \"u\"", std::nullopt},
      {"cache_token = 'single'", std::nullopt},
      {"cache_token \"no equals\"", std::nullopt},
      {"[section]\r\ncache_token = \"crlf\"\r\n", "crlf"},
      {"cache_token = \"unclosed", "unclosed"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_value(c.text, "cache_token"), c.value) << c.text;
}

// An address and its token come from one source: the environment, else the
// file, else the built-in values. A source that gives one half, or whose
// half is dropped, is passed over whole with one line; a token once went
// with another source's address (a file's token to the built-in address).
TEST(SettingsFile, EachPairComesWholeFromOneSource) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string file;
    Vars vars;
    std::vector<std::string> said;
  };
  const Vars builtin_cache = {{"VELK_CACHE_API_URL", "https://cache.built.in"}, {"VELK_CACHE_TOKEN", "built-cache-token"}};
  const Vars builtin_engine = {{"SHEET_ENGINE_URL", "https://engine.built.in"},
                               {"SHEET_ENGINE_TOKEN", "built-engine-token"}};
  auto both = [](Vars a, const Vars& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"the file's address dropped, its token with it",
       {},
       "cache_api_url = \"http://cache.file\"\ncache_token = \"file-token\"\n",
       both(builtin_cache, builtin_engine),
       {"velk: velk.toml: valeur de cache_api_url ignorée (inutilisable), cache_token ignorée avec elle"}},
      {"the file's token dropped, its address with it",
       {},
       "sheet_engine_url = \"https://engine.file\"\nsheet_engine_token = \"t k\"\n",
       both(builtin_cache, builtin_engine),
       {"velk: velk.toml: valeur de sheet_engine_token ignorée (inutilisable), sheet_engine_url ignorée avec elle"}},
      {"both halves dropped",
       {},
       "cache_api_url = \"cache.file\"\ncache_token = \"t\x7f\"\n",
       both(builtin_cache, builtin_engine),
       {"velk: velk.toml: valeur de cache_api_url ignorée (inutilisable)",
        "velk: velk.toml: valeur de cache_token ignorée (inutilisable)"}},
      {"halves from the environment and the file do not pair",
       {{"VELK_CACHE_API_URL", "  https://cache.env  "}, {"VELK_CACHE_TOKEN", "   "}},
       "cache_token = \" abc \"\nsheet_engine_url = \"https://engine.file\"\n",
       both(builtin_cache, builtin_engine),
       {"velk: VELK_CACHE_API_URL ignorée sans VELK_CACHE_TOKEN", "velk: velk.toml: cache_token ignorée sans cache_api_url",
        "velk: velk.toml: sheet_engine_url ignorée sans sheet_engine_token"}},
      {"a whole pair of the environment over a whole pair of the file",
       {{"VELK_CACHE_API_URL", " https://cache.env "}, {"VELK_CACHE_TOKEN", "env-token"}},
       "cache_api_url = \"https://cache.file\"\ncache_token = \"file-token\"\n"
       "sheet_engine_url = \"https://engine.file\"\nsheet_engine_token = \" abc \"\n",
       {{"VELK_CACHE_API_URL", "https://cache.env"},
        {"VELK_CACHE_TOKEN", "env-token"},
        {"SHEET_ENGINE_URL", "https://engine.file"},
        {"SHEET_ENGINE_TOKEN", "abc"}},
       {}},
      {"a later usable line completes the file's pair",
       {},
       "cache_api_url = \"ftp://x\"\ncache_token = \"file-token\"\ncache_api_url = \"https://cache.file\"\n",
       both({{"VELK_CACHE_API_URL", "https://cache.file"}, {"VELK_CACHE_TOKEN", "file-token"}}, builtin_engine),
       {"velk: velk.toml: valeur de cache_api_url ignorée (inutilisable)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = velk::desktop::resolve_settings(env_of(c.env), c.file, kBuiltins);
    EXPECT_EQ(resolved.vars, c.vars);
    EXPECT_EQ(resolved.dropped, c.said);
    EXPECT_TRUE(resolved.unset.empty());
  }
}

TEST(SettingsFile, NoFileAndNoEnvironmentGiveTheBuiltInValues) {
  EXPECT_EQ(resolve_cache_config(env_of({}), std::nullopt, kBuiltins),
            (Vars{{"VELK_CACHE_API_URL", "https://cache.built.in"},
                  {"VELK_CACHE_TOKEN", "built-cache-token"},
                  {"SHEET_ENGINE_URL", "https://engine.built.in"},
                  {"SHEET_ENGINE_TOKEN", "built-engine-token"}}));
}

TEST(SettingsFile, APairMissingOneValueSetsNeitherVariable) {
  CachePairs empty = kBuiltins;
  empty.cache_token.builtin = "";
  empty.engine_url.builtin = " ";
  const auto vars = resolve_cache_config(env_of({{"VELK_CACHE_API_URL", "https://cache.env"}}),
                                         std::string("sheet_engine_token = \"t\""), empty);
  EXPECT_TRUE(vars.empty());
  // Neither half reaches the configuration: the environment's is unset.
  const auto resolved = velk::desktop::resolve_settings(env_of({{"VELK_CACHE_API_URL", "https://cache.env"}}),
                                                        std::string("sheet_engine_token = \"t\""), empty);
  EXPECT_EQ(resolved.unset, (std::vector<std::string>{"VELK_CACHE_API_URL", "VELK_CACHE_TOKEN", "SHEET_ENGINE_URL",
                                                      "SHEET_ENGINE_TOKEN"}));
}

TEST(SettingsFile, EnvironmentValueThatIsNotUnicodeIsPassedOver) {
  const auto vars = resolve_cache_config(env_of({{"VELK_CACHE_TOKEN", "\xff\xfe"}}), std::nullopt, kBuiltins);
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(vars[1], (std::pair<std::string, std::string>{"VELK_CACHE_TOKEN", "built-cache-token"}));
}

TEST(SettingsFile, TheCampusTableComesFromTheEnvironmentElseTheFile) {
  using velk::desktop::resolve_campuses;
  const std::string file = "campuses = \"a|A|AA|Ay|1|1, b|B|BB|Bee|2|2, c|C|CC|Cee|3|3\"";
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(resolve_campuses(env_of({}), file), (Pair{"VELK_CAMPUSES", "a|A|AA|Ay|1|1, b|B|BB|Bee|2|2, c|C|CC|Cee|3|3"}));
  EXPECT_EQ(resolve_campuses(env_of({{"VELK_CAMPUSES", " x "}}), file), (Pair{"VELK_CAMPUSES", "x"}));
  EXPECT_EQ(resolve_campuses(env_of({}), std::nullopt), std::nullopt);
}

class ApplySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void write(const std::string& bytes) {
    std::filesystem::create_directories(dir_.path());
    std::ofstream(dir_.path() / "velk.toml", std::ios::binary) << bytes;
  }
  static std::string var(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }

  static constexpr const char* kNames[] = {"VELK_CACHE_API_URL", "VELK_CACHE_TOKEN", "SHEET_ENGINE_URL",
                                           "SHEET_ENGINE_TOKEN"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  velk::testing::TempDir dir_;
};

TEST_F(ApplySettings, FileValuesReachTheProcessEnvironmentTrimmed) {
  write("cache_api_url = \"https://cache.file\"\ncache_token = \"tok\"\n");
  ::setenv("SHEET_ENGINE_URL", "  https://engine.env  ", 1);
  ::setenv("SHEET_ENGINE_TOKEN", "engine-token", 1);
  velk::desktop::apply_cache_config(dir_.path());
  EXPECT_EQ(var("VELK_CACHE_API_URL"), "https://cache.file");
  EXPECT_EQ(var("VELK_CACHE_TOKEN"), "tok");
  EXPECT_EQ(var("SHEET_ENGINE_URL"), "https://engine.env");
  EXPECT_EQ(var("SHEET_ENGINE_TOKEN"), "engine-token");
}

// What the start reads after the settings are applied: the state's shared
// cache and the configuration's sheet engine. A file's token whose address
// was dropped once went to the built-in address; a half the environment
// gave alone once stayed for the configuration to read.
TEST_F(ApplySettings, TheStartReadsEachPairFromOneSourceOrNotAtAll) {
  write("cache_api_url = \"http://cache.file\"\ncache_token = \"file-token\"\n");
  ::setenv("SHEET_ENGINE_TOKEN", "env-engine-token", 1);
  ::testing::internal::CaptureStderr();
  velk::desktop::apply_cache_config(dir_.path(), kBuiltins);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velk: velk.toml: valeur de cache_api_url ignorée (inutilisable), cache_token ignorée avec elle\n"
            "velk: SHEET_ENGINE_TOKEN ignorée sans SHEET_ENGINE_URL\n");
  auto cache = velk::context::AppState::shared_cache_settings(velk::context::config::process_env());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->base_url, "https://cache.built.in");
  EXPECT_EQ(cache->token, "built-cache-token");
  auto config = velk::context::config::Config::from_env();
  EXPECT_EQ(config.sheet_engine_url, "https://engine.built.in");
  EXPECT_EQ(config.sheet_engine_token, "built-engine-token");

  // Without built-in values no pair is whole: the shared cache is off and
  // the environment's lone halves are gone.
  CachePairs none = kBuiltins;
  for (Setting* s : {&none.cache_url, &none.cache_token, &none.engine_url, &none.engine_token}) s->builtin = "";
  ::setenv("VELK_CACHE_API_URL", "https://cache.env", 1);
  ::unsetenv("VELK_CACHE_TOKEN");
  ::setenv("SHEET_ENGINE_TOKEN", "env-engine-token", 1);
  ::unsetenv("SHEET_ENGINE_URL");
  ::testing::internal::CaptureStderr();
  velk::desktop::apply_cache_config(dir_.path(), none);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(velk::context::AppState::shared_cache_settings(velk::context::config::process_env()));
  for (const char* name : kNames) EXPECT_EQ(var(name), "<unset>") << name;
}

TEST_F(ApplySettings, AFileThatIsNotUnicodeCountsAsNoFile) {
  write("cache_api_url = \"https://cache.file\"\ncache_token = \"t\xff\"\n");
  EXPECT_EQ(velk::desktop::read_settings_file(dir_.path()), std::nullopt);
  EXPECT_EQ(velk::desktop::read_settings_file(dir_.path() / "missing"), std::nullopt);
}

// No environment value can hold a zero byte: the value is dropped with one
// line on standard error, as a malformed line is skipped, and the start goes
// on (it once ended the process).
TEST_F(ApplySettings, AValueWithAZeroByteIsDroppedWithOneMessage) {
  using namespace std::string_literals;
  const std::string nul_line = "cache_api_url = \"https://a\0b\"\n"s;
  write(nul_line + "cache_token = \"t\"\n");
  ::testing::internal::CaptureStderr();
  velk::desktop::apply_cache_config(dir_.path());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "velk: velk.toml: valeur de cache_api_url ignorée (caractère nul), cache_token ignorée avec elle\n");
  const std::pair<std::string, std::string> with_nul{var("VELK_CACHE_API_URL"), var("VELK_CACHE_TOKEN")};
  // The same as a file without that line.
  ::unsetenv("VELK_CACHE_API_URL");
  ::unsetenv("VELK_CACHE_TOKEN");
  write("cache_token = \"t\"\n");
  velk::desktop::apply_cache_config(dir_.path());
  EXPECT_EQ(with_nul, (std::pair<std::string, std::string>{var("VELK_CACHE_API_URL"), var("VELK_CACHE_TOKEN")}));

  // A later good line for the same key still counts.
  EXPECT_EQ(velk::desktop::file_value(nul_line + "cache_api_url = \"https://later\"", "cache_api_url"),
            "https://later");
}

TEST_F(ApplySettings, WhatIsNotASettingsFileCountsAsNoFileAndTheStartGoesOn) {
  const auto path = dir_.path() / "velk.toml";
  auto squat_directory = [&] { std::filesystem::create_directories(path / "inside"); };
  // A FIFO without a writer: reading it would wait for ever.
  auto squat_fifo = [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  // 300 MB, sparse: reading it whole is what must not happen.
  auto squat_huge = [&] {
    write("cache_api_url = \"https://cache.file\"\n");
    std::filesystem::resize_file(path, 300ull * 1024 * 1024);
  };
  for (const auto& squat : {std::function<void()>(squat_directory), std::function<void()>(squat_fifo),
                            std::function<void()>(squat_huge)}) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    squat();
    EXPECT_EQ(velk::desktop::read_settings_file(dir_.path()), std::nullopt);
    velk::desktop::apply_cache_config(dir_.path());
    const std::string with_squatter = var("VELK_CACHE_API_URL");
    // The same as with no file at all (the built-in value, or none).
    ::unsetenv("VELK_CACHE_API_URL");
    velk::desktop::apply_cache_config(dir_.path() / "missing");
    EXPECT_EQ(with_squatter, var("VELK_CACHE_API_URL"));
    EXPECT_NE(with_squatter, "https://cache.file");
    ::unsetenv("VELK_CACHE_API_URL");
  }
}

// A value of the file that cannot be used, for any key, is dropped with one
// line naming the key, and the built-in value applies (for the campus table,
// the configuration's own): a damaged campus line once stopped the program
// ("error in the settings: VELK_CAMPUSES: ...").
TEST_F(ApplySettings, AnUnusableFileValueOfAnyKeyIsDroppedWithOneLineAndTheBuiltInApplies) {
  const std::string campuses(velk_core::campus::kDefaultSetting);
  const std::string truncated = campuses.substr(0, campuses.size() / 2);  // no closing quote: the line's end
  std::string flipped = campuses;
  flipped[flipped.find('|')] ^= 0x01;  // '|' becomes '}'
  ASSERT_FALSE(velk_core::campus::parse(truncated));
  ASSERT_FALSE(velk_core::campus::parse(flipped));
  struct Case {
    std::string key, line;
  };
  const Case cases[] = {
      {"campuses", "campuses = \"" + truncated},
      {"campuses", "campuses = \"" + flipped + "\""},
      {"campuses", "campuses = \"nord|NORD\""},
      {"cache_api_url", "cache_api_url = \"http://cache.file\""},  // the token would go out in the clear
      {"cache_api_url", "cache_api_url = \"https://cache.\x01" "file\""},
      {"cache_api_url", "cache_api_url = \"cache.file\""},
      {"sheet_engine_url", "sheet_engine_url = \"https:///no-host\""},
      {"sheet_engine_url", "sheet_engine_url = \"https://user:pw@engine.file\""},
      {"cache_token", "cache_token = \"tok en\""},
      {"sheet_engine_token", "sheet_engine_token = \"t\x7f" "k\""},
      {"sheet_engine_token", "sheet_engine_token = \"t\xc3\xa9k\""},
  };
  ::unsetenv("VELK_CAMPUSES");
  velk::desktop::apply_cache_config(dir_.path() / "missing");
  const Vars builtin = {{"VELK_CACHE_API_URL", var("VELK_CACHE_API_URL")},
                        {"VELK_CACHE_TOKEN", var("VELK_CACHE_TOKEN")},
                        {"SHEET_ENGINE_URL", var("SHEET_ENGINE_URL")},
                        {"SHEET_ENGINE_TOKEN", var("SHEET_ENGINE_TOKEN")},
                        {"VELK_CAMPUSES", var("VELK_CAMPUSES")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const char* name : kNames) ::unsetenv(name);
    ::unsetenv("VELK_CAMPUSES");
    write(c.line + "\n");
    ::testing::internal::CaptureStderr();
    velk::desktop::apply_cache_config(dir_.path());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "velk: velk.toml: valeur de " + c.key + " ignorée (inutilisable)\n");
    for (const auto& [name, value] : builtin) EXPECT_EQ(var(name.c_str()), value) << name;
    // The configuration is read from what the file left, as at start.
    EXPECT_NO_THROW(velk::context::config::Config::from_env());
  }
  ::unsetenv("VELK_CAMPUSES");
}

// A dropped line does not hide a later usable one for the same key, and a
// usable line is taken as it stands.
TEST(SettingsFile, AnUnusableLineIsSkippedLikeAMalformedOne) {
  const auto setting = velk::desktop::builtin_settings().cache_url;
  const auto found =
      velk::desktop::file_setting("cache_api_url = \"ftp://x\"\ncache_api_url = \"https://later:8443/base\"\n", setting);
  EXPECT_EQ(found.value, "https://later:8443/base");
  EXPECT_EQ(found.dropped, "inutilisable");
  const std::string table = "campuses = \"" + std::string(velk_core::campus::kDefaultSetting) + "\"";
  EXPECT_EQ(velk::desktop::file_setting(table, velk::desktop::kCampusesSetting).value,
            std::string(velk_core::campus::kDefaultSetting));
}

}  // namespace
