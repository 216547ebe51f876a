/*
 * Checks the printf-like formatter against a table of expected texts, then the error type. The
 * error tests follow one errno through successive wraps and check that its class survives while
 * the message grows at the front. Result is checked last, on both its value and its error path.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "common/error.h"
#include "common/format.h"

using namespace vesk;
using namespace std::chrono_literals;

// Rows are formatted while the table is built; the loop only compares. Mismatched arguments leave
// a marker in the text: %d without an argument yields %!d(MISSING), and a spare argument is
// appended as EXTRA. 0.05 prints as 0.1 because its nearest double lies just above 0.05.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b"};
  std::vector<std::string> empty;
  Error err("boom");
  const Case cases[] = {
      {strf("%d|%d|%d", 7, -3, 18446744073709551615ull), "7|-3|18446744073709551615"},
      {strf("%s=%s", "k", std::string("v")), "k=v"},
      {strf("%q", "a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\x01")"},
      {strf("%q", "привет"), "\"привет\""},
      {strf("%q", std::string("\xff")), R"("\xff")"},
      {strf("%q", "\u200b"), R"("\u200b")"},
      {strf("%v %v %v", true, list, empty), "true [a b] []"},
      {strf("%t/%t", true, false), "true/false"},
      {strf("%v", err), "boom"},
      {strf("x: %w", err), "x: boom"},
      {strf("%.1f", 12.345), "12.3"},
      {strf("%.1f", 0.05), "0.1"},
      {strf("%02d:%-3s|", 5, "ab"), "05:ab |"},
      {strf("%x", 255), "ff"},
      {strf("100%%"), "100%"},
      {strf("%v", 1500ms), "1.5s"},
      {strf("%v", 90s), "1m30s"},
      {strf("%v", 250ms), "250ms"},
      {strf("%v", 0ms), "0s"},
      {strf("%v", 2h), "2h0m0s"},
      {strf("%v", 1.5), "1.5"},
      {strf("%d"), "%!d(MISSING)"},
      {strf("%d", "text"), "%!d(text)"},
      {strf("a", 1), "a%!(EXTRA 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, WrapKeepsClassification) {
  Error inUse = Error::fromErrno(EADDRINUSE, "listen tcp 127.0.0.1:1080");
  EXPECT_EQ(inUse.message(), "listen tcp 127.0.0.1:1080: Address already in use");
  Error wrapped = errorf("relay: %w", inUse);
  EXPECT_EQ(wrapped.message(), "relay: listen tcp 127.0.0.1:1080: Address already in use");
  EXPECT_TRUE(wrapped.hasErrno(EADDRINUSE));
  EXPECT_FALSE(wrapped.hasErrno(ECONNREFUSED));
  EXPECT_EQ(wrapped.errnoValue(), EADDRINUSE);

  // A second wrap shows that the errno is found through more than one level.
  Error twice = errorf("попытка %d: %w", 3, wrapped);
  EXPECT_TRUE(twice.hasErrno(EADDRINUSE));
  EXPECT_EQ(twice.message(), "попытка 3: relay: listen tcp 127.0.0.1:1080: Address already in use");

  EXPECT_TRUE(errorf("x: %w", Error::timeout()).isTimeout());
  EXPECT_TRUE(errorf("x: %w", Error::canceled()).isCanceled());
  EXPECT_FALSE(errorf("x: %w", Error::timeout()).isCanceled());

  // %v formats the text only: the cause is not kept.
  EXPECT_FALSE(errorf("x: %v", inUse).hasErrno(EADDRINUSE));

  // is() matches the sentinel's identifier, not its text: an Error with the same message but no
  // identifier does not match.
  Error sentinel = Error::sentinel("redirect", "redirect forbidden");
  EXPECT_TRUE(sentinel.context("GET https://x").is("redirect"));
  EXPECT_FALSE(Error("redirect forbidden").is("redirect"));
}

TEST(Error, ResultCarriesError) {
  // The explicit return type lets both the failure and the plain 5 convert to a Result.
  auto f = [](bool good) -> Result<int> {
    if (!good) return fail("нет");
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().message(), "нет");
}
