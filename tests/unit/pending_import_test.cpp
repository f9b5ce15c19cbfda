// The imports held between their preview and their confirm: a token gives
// its text once, until it expires, and only the newest few are held.
#include "handlers/pending_import.h"

#include <gtest/gtest.h>

namespace {

using handlers::PendingClock;

TEST(PendingImport, ATokenGivesItsTextOnceUntilItExpires) {
  PendingClock::time_point t0 = PendingClock::now();
  std::string a = handlers::HoldImport("file a", t0);
  std::string b = handlers::HoldImport("file b", t0);
  ASSERT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  auto got = handlers::TakeImport(a, t0 + std::chrono::minutes(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "file a");
  const std::string gone = "the preview has expired or was used already";
  EXPECT_EQ(handlers::TakeImport(a, t0).error().reason, gone);  // used
  EXPECT_EQ(handlers::TakeImport(b, t0 + handlers::kImportPreviewLife).error().reason, gone);  // expired
  EXPECT_EQ(handlers::TakeImport("", t0).error().reason, gone);
}

TEST(PendingImport, OnlyTheNewestAreHeld) {
  PendingClock::time_point t0 = PendingClock::now();
  std::vector<std::string> tokens;
  for (size_t i = 0; i <= handlers::kMaxPendingImports; ++i) {
    tokens.push_back(handlers::HoldImport(std::string(1 << 20, static_cast<char>('a' + i)), t0));
  }
  EXPECT_FALSE(handlers::TakeImport(tokens.front(), t0));  // pushed out by the newer ones
  for (size_t i = 1; i < tokens.size(); ++i) {
    auto got = handlers::TakeImport(tokens[i], t0);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->front(), static_cast<char>('a' + i));
  }
}

}  // namespace
