/*
 * Exercises the regex wrapper on UTF-8 text: compiling with flags, finding, capturing, replacing,
 * and sharing one constant pattern between threads. A failed compile yields an empty result, and a
 * LazyRegex constant is used through -> like a compiled Regex.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace velk_core::re;

constexpr LazyRegex kCode{R"((?<dept>[A-Z]{2,4})-(\d{3}))"};

TEST(Regex, UnicodeClassesAndFlags) {
  auto caseless = Regex::compile("élève", kCaseless);
  ASSERT_TRUE(caseless);
  EXPECT_TRUE(caseless->find("UN ÉLÈVE").has_value());
  auto digits = Regex::compile(R"(^\d+\s\w+$)");
  ASSERT_TRUE(digits);
  EXPECT_TRUE(digits->find("٣٤\u00a0été").has_value());  // Arabic-Indic digits, no-break space
  auto dot = Regex::compile("a.b", kDotAll);
  EXPECT_TRUE(dot->find("a\nb").has_value());
  // A greedy .+ would capture "a><b" here.
  auto lazy = Regex::compile("<(.+?)>");
  EXPECT_EQ(lazy->captures("<a><b>")->str(1), "a");
  EXPECT_FALSE(Regex::compile("(unclosed"));
}

TEST(Regex, CapturesIterationAndReplacement) {
  const std::string s = "MATH-101, PHY-2, INFO-202 et 12-303";
  auto all = kCode->captures_all(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].str(0), "MATH-101");
  EXPECT_EQ(all[1].named("dept")->text, "INFO");
  // The named group also counts as group 1, so the digits are $2.
  EXPECT_EQ(kCode->replace_all(s, "${dept}:$2"), "MATH:101, PHY-2, INFO:202 et 12-303");
  auto word = Regex::compile(R"(\bé)");
  EXPECT_EQ(word->captures_all("été, lé").size(), 1u);
  auto empty = Regex::compile("x*");
  // x* matches the empty text before a, before é and at the end, but not between the two bytes of
  // é.
  EXPECT_EQ(empty->replace_all("aé", "-"), "-a-é-");
  auto opt = Regex::compile("(a)|(b)");
  EXPECT_FALSE(opt->captures("b")->groups[1].has_value());
}

TEST(Regex, ConstantsCompileOnceUnderConcurrentCallers) {
  static constexpr LazyRegex kWord{R"(\w+)"};
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(8);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 100; ++k) counts[i] += kWord->captures_all("un deux trois").size();
    });
  }
  // The joins must come before counts is read, since the threads write to it.
  for (auto& t : threads) t.join();
  for (auto c : counts) EXPECT_EQ(c, 300u);
}

}  // namespace
