// Built-in assets over HTTP: validators made from the files at build time, 304
// on a match, and the pages' asset links under the build's version, which are
// kept by browsers for good.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/http/console.h"

namespace {

using testhttp::Call;

constexpr const char* kBrief = "max-age=300, must-revalidate";

std::string SourceFile(const std::string& rel) {
  std::ifstream in(std::string(TARNVEL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The validator the build makes for these bytes: the start of their SHA-256.
std::string ETagOf(const std::string& data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[sizeof sum * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  return "\"" + std::string(hex, 20) + "\"";
}

class AssetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console_ = new testhttp::Console(testhttp::SetUpConfig("admin", "pw"));
  }
  static void TearDownTestSuite() {
    delete console_;
    console_ = nullptr;
  }
  static testhttp::Console* console_;
};

testhttp::Console* AssetsTest::console_ = nullptr;

TEST_F(AssetsTest, AMatchingValidatorIsAnswered304) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  for (const char* path : {"css/layout-local.css", "js/init-page.js", "images/tarnvel-16.png"}) {
    SCOPED_TRACE(path);
    const std::string etag = ETagOf(SourceFile(std::string("assets/") + path));
    auto full = console_->Get(std::string("/") + path);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, SourceFile(std::string("assets/") + path));
    EXPECT_EQ(full.Header("ETag"), etag);
    EXPECT_EQ(full.Header("Cache-Control"), kBrief);

    auto same = console_->Do(Call{"GET", std::string("/") + path, "", "", {{"If-None-Match", etag}}, {}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("ETag"), etag);
    EXPECT_EQ(same.Header("Cache-Control"), kBrief);

    auto other = console_->Do(Call{"GET", std::string("/") + path, "", "", {{"If-None-Match", "\"0\""}}, {}});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, full.body);
  }
}

// Every asset a page links carries the build's version; under it the file is
// kept for good, under any other query it is revalidated.
TEST_F(AssetsTest, PagesLinkAssetsUnderTheBuildsVersion) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  auto login = console_->Get("/login");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.Header("Cache-Control"), "no-store");
  std::regex link(R"re((?:href|src)="(/(?:css|js|images)/[^"?]+)(\?[^"]*)?")re");
  std::string version;
  int links = 0;
  for (auto it = std::sregex_iterator(login.body.begin(), login.body.end(), link);
       it != std::sregex_iterator(); ++it) {
    SCOPED_TRACE((*it)[0].str());
    std::string query = (*it)[2].str();
    ASSERT_TRUE(query.starts_with("?v=") && query.size() > 3);
    if (version.empty()) version = query.substr(3);
    EXPECT_EQ(query.substr(3), version);
    auto asset = console_->Get((*it)[1].str() + query);
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.Header("Cache-Control"), "public, max-age=31536000, immutable");
    ++links;
  }
  EXPECT_GE(links, 8) << login.body;
  EXPECT_EQ(console_->Get("/css/layout-local.css?v=0" + version).Header("Cache-Control"), kBrief);
}

}  // namespace
