// Built-in assets over HTTP: validators made from the files at build time, 304
// on a match, the pages' asset links under the build's version, which are
// kept by browsers for good, and the icon font cut to the icons in use.
#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/console.h"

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
  for (const char* path : {"css/layout-local.css", "js/init-page.js", "js/theme.js", "images/tarnvel-16.png"}) {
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

// The colour theme is chosen before the body is drawn by a script file of the
// console's own in the head (the pages' policy allows no inline script, and a
// deferred one would let the wrong theme show first); the menu offers its
// three choices on every page.
TEST_F(AssetsTest, TheThemeScriptRunsInTheHeadFromAFile) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  std::string cookie = console_->LoginCookie("admin", "pw");
  for (const auto& [target, withCookie] : {std::pair<std::string, std::string>{"/login", ""}, {"/network", cookie}}) {
    SCOPED_TRACE(target);
    auto page = console_->Get(target, withCookie);
    ASSERT_EQ(page.status, 200);
    size_t script = page.body.find("<script src=\"/js/theme.js?v=");
    ASSERT_NE(script, std::string::npos) << page.body;
    EXPECT_LT(script, page.body.find("</head>"));
    std::string tag = page.body.substr(script, page.body.find('>', script) - script);
    EXPECT_EQ(tag.find("defer"), std::string::npos) << tag;
    EXPECT_EQ(tag.find("async"), std::string::npos) << tag;
    EXPECT_FALSE(std::regex_search(page.body, std::regex("<script(?![^>]*\\bsrc=)"))) << "an inline script";
    for (const char* choice : {"light", "dark", "auto"}) {
      EXPECT_NE(page.body.find(std::string("data-theme-choice=\"") + choice + "\""), std::string::npos) << choice;
    }
  }
  auto js = console_->Get("/js/theme.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, SourceFile("assets/js/theme.js"));
}

// Gunzips data; "" when it is not a whole gzip stream.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "";
}

// Decodes brotli data with the brotli tool; "" when it is not a whole stream.
std::string Unbrotli(const std::string& data) {
  const std::string dir = testing::TempDir();
  const std::string in = dir + "/unbrotli.br", out = dir + "/unbrotli.out";
  std::ofstream(in, std::ios::binary) << data;
  std::filesystem::remove(out);
  if (std::system(("brotli -d -f -o '" + out + "' '" + in + "'").c_str()) != 0) return "";
  std::ifstream decoded(out, std::ios::binary);
  std::stringstream s;
  s << decoded.rdbuf();
  return s.str();
}

// Text assets are compressed at build time: the brotli or gzip copy goes to
// clients that take it (brotli when weighed at least as high), labelled so,
// and the plain bytes to every other and to ranges.
TEST_F(AssetsTest, TheCompressedCopyGoesToClientsThatTakeIt) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  struct Case {
    std::string acceptEncoding;
    std::string coding;  // "" for the plain bytes
  };
  const Case cases[] = {
      {"", ""},
      {"gzip, deflate", "gzip"},
      {"deflate, br", "br"},
      {"GZIP", "gzip"},
      {"gzip;q=0", ""},
      {"gzip;q=0.000, deflate", ""},
      {"*", "br"},
      {"*, gzip;q=0", "br"},
      {"*, br;q=0", "gzip"},
      {"identity", ""},
      {"br", "br"},
      {"BR", "br"},
      {"gzip, br", "br"},
      {"gzip, deflate, br", "br"},
      {"br;q=0, gzip", "gzip"},
      {"br;q=0.5, gzip", "gzip"},
      {"br;q=1.0, gzip;q=0.8", "br"},
      {"gzip;q=0.8, br;q=0.8", "br"},
      {"br;q=0, gzip;q=0", ""},
  };
  for (const char* path : {"css/bootstrap.min.css", "js/bootstrap.bundle.min.js",
                           "css/layout-local.css", "images/tarnvel.svg"}) {
    const std::string plain = console_->Get(std::string("/") + path).body;
    ASSERT_GT(plain.size(), 100u);
    const std::string etag = ETagOf(plain);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " Accept-Encoding: " + c.acceptEncoding);
      Call call{"GET", std::string("/") + path, "", "", {}, {}};
      if (!c.acceptEncoding.empty()) call.headers.push_back({"Accept-Encoding", c.acceptEncoding});
      auto r = console_->Do(call);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.Header("Content-Encoding"), c.coding);
      if (c.coding.empty()) {
        EXPECT_EQ(r.body, plain);
        EXPECT_EQ(r.Header("ETag"), etag);
        continue;
      }
      EXPECT_LT(r.body.size(), plain.size());
      EXPECT_EQ(c.coding == "br" ? Unbrotli(r.body) : Gunzip(r.body), plain);
      EXPECT_EQ(r.Header("ETag"), etag.substr(0, etag.size() - 1) + "-" + c.coding + "\"");
      }
    }
  // The brotli copy is kept only where it beats the gzip one.
  for (const char* path : {"css/bootstrap.min.css", "css/layout-local.css"}) {
    SCOPED_TRACE(path);
    auto br = console_->Do(Call{"GET", std::string("/") + path, "", "", {{"Accept-Encoding", "br"}}, {}});
    auto gz = console_->Do(Call{"GET", std::string("/") + path, "", "", {{"Accept-Encoding", "gzip"}}, {}});
    EXPECT_LT(br.body.size(), gz.body.size());
  }
  // Files that are compressed already have one form only.
  auto png = console_->Do(Call{"GET", "/images/tarnvel-16.png", "", "", {{"Accept-Encoding", "gzip"}}, {}});
  EXPECT_EQ(png.Header("Content-Encoding"), "");
  EXPECT_EQ(png.Header("Vary"), "");
  EXPECT_EQ(png.body, SourceFile("assets/images/tarnvel-16.png"));
}

TEST_F(AssetsTest, RangesAndValidatorsOfACompressedFile) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  const std::string plain = SourceFile("node_modules/bootstrap/dist/css/bootstrap.min.css");
  auto part = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "",
                                {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}}, {}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Encoding"), "");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 10-19/" + std::to_string(plain.size()));
  EXPECT_EQ(part.body, plain.substr(10, 10));
  auto brPart = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "",
                                  {{"Accept-Encoding", "br"}, {"Range", "bytes=10-19"}}, {}});
  EXPECT_EQ(brPart.status, 206);
  EXPECT_EQ(brPart.Header("Content-Encoding"), "");
  EXPECT_EQ(brPart.body, plain.substr(10, 10));

  // Each form has its own validator: a 304 only for the one the client would get.
  auto zipped = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "", {{"Accept-Encoding", "gzip"}}, {}});
  const std::string zippedTag = zipped.Header("ETag"), plainTag = ETagOf(plain);
  ASSERT_NE(zippedTag, plainTag);
  auto same = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "",
                                {{"Accept-Encoding", "gzip"}, {"If-None-Match", zippedTag}}, {}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.Header("Vary"), "Accept-Encoding");
  auto brAsked = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "",
                                   {{"Accept-Encoding", "br"}, {"If-None-Match", zippedTag}}, {}});
  EXPECT_EQ(brAsked.status, 200);
  EXPECT_EQ(brAsked.Header("Content-Encoding"), "br");
  const std::string brTag = brAsked.Header("ETag");
  auto brSame = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "",
                                  {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", brTag}}, {}});
  EXPECT_EQ(brSame.status, 304);
  auto plainAsked = console_->Do(Call{"GET", "/css/bootstrap.min.css", "", "", {{"If-None-Match", zippedTag}}, {}});
  EXPECT_EQ(plainAsked.status, 200);
  EXPECT_EQ(plainAsked.body, plain);
}

// The names of a regex's first group in the files of a source folder with an extension.
std::set<std::string> NamesIn(const std::string& dir, const std::string& ext, const std::regex& re) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TARNVEL_SOURCE_DIR) + "/" + dir)) {
    if (e.path().extension() != ext) continue;
    std::string text = SourceFile(dir + "/" + e.path().filename().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

// The icons the templates and scripts name: their bi-<name> classes, less
// those that our own style sheets define (sizes and colours, not icons).
std::set<std::string> IconsInUse() {
  const std::regex use(R"((?:^|[^A-Za-z0-9_-])(bi-[A-Za-z0-9_-]+))");
  std::set<std::string> used = NamesIn("handlers", ".html", use);
  used.merge(NamesIn("assets/js", ".js", use));
  for (const auto& own : NamesIn("assets/css", ".css", std::regex(R"(\.(bi-[a-z0-9-]+))"))) used.erase(own);
  return used;
}

// The icon style sheet defines exactly the icons the console names; the font
// it names is served, as woff2; both carry validators, the sheet a gzip copy.
TEST_F(AssetsTest, TheIconSheetHasTheIconsInUseAndItsFontIsServed) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  auto sheet = console_->Get("/css/bootstrap-icons.css");
  ASSERT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(sheet.Header("ETag"), ETagOf(sheet.body));
  const std::regex rule(R"re(\.(bi-[a-z0-9-]+)::before \{ content: "\\f[0-9a-f]{3}"; \})re");
  std::set<std::string> defined;
  for (auto it = std::sregex_iterator(sheet.body.begin(), sheet.body.end(), rule);
       it != std::sregex_iterator(); ++it)
    defined.insert((*it)[1].str());
  const auto used = IconsInUse();
  EXPECT_GE(used.size(), 10u);
  EXPECT_EQ(defined, used) << sheet.body;

  const std::regex font(R"re(url\("\./([^"?]+)"\) format\("([a-z0-9]+)"\))re");
  int fonts = 0;
  for (auto it = std::sregex_iterator(sheet.body.begin(), sheet.body.end(), font);
       it != std::sregex_iterator(); ++it, ++fonts) {
    SCOPED_TRACE((*it)[0].str());
    auto file = console_->Get("/css/" + (*it)[1].str());
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ((*it)[2].str(), "woff2");
    EXPECT_EQ(file.Header("Content-Type"), "font/woff2");
    EXPECT_TRUE(file.body.starts_with("wOF2"));
    EXPECT_EQ(file.Header("ETag"), ETagOf(file.body));
  }
  EXPECT_EQ(fonts, 1) << sheet.body;

  auto zipped = console_->Do(Call{"GET", "/css/bootstrap-icons.css", "", "", {{"Accept-Encoding", "gzip"}}, {}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(zipped.body), sheet.body);
}

// The text faces' sheet: upright faces of the weights the style sheets use,
// each split into unicode-range subsets (Basic Latin on its own), every file
// it names served as woff2 with a validator.
TEST_F(AssetsTest, TheFontSheetNamesServedSubsetsOfTheFacesInUse) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  auto sheet = console_->Get("/css/fonts.css");
  ASSERT_EQ(sheet.status, 200);
  const std::regex face(
      R"re(@font-face \{ font-family: "([^"]+)"; font-style: ([a-z]+); font-weight: ([0-9]+);[^}]*?)re"
      R"re(src: url\("fonts/([^"?]+)"\) format\("([a-z0-9]+)"\);\s*unicode-range: ([^;]+); \})re");
  std::set<std::string> faces, basicLatin;
  int files = 0;
  for (auto it = std::sregex_iterator(sheet.body.begin(), sheet.body.end(), face); it != std::sregex_iterator();
       ++it, ++files) {
    const std::smatch& m = *it;
    SCOPED_TRACE(m[0].str());
    std::string name = m[1].str() + " " + m[3].str();
    EXPECT_EQ(m[2].str(), "normal");
    EXPECT_EQ(m[5].str(), "woff2");
    faces.insert(name);
    if (m[6].str() == "U+0000-007F") basicLatin.insert(name);
    auto file = console_->Get("/css/fonts/" + m[4].str());
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.Header("Content-Type"), "font/woff2");
    EXPECT_TRUE(file.body.starts_with("wOF2"));
    EXPECT_EQ(file.Header("ETag"), ETagOf(file.body));
  }
  const std::set<std::string> inUse{"Roboto 300", "Roboto 400", "Roboto 500", "Roboto 700", "Roboto Mono 300"};
  EXPECT_EQ(faces, inUse) << sheet.body;
  EXPECT_EQ(basicLatin, inUse);
  EXPECT_GE(files, 5 * 6) << "each face in several subsets";
  EXPECT_EQ(files, std::count(sheet.body.begin(), sheet.body.end(), '@')) << sheet.body;
}

}  // namespace

namespace {

// Rendered pages are compressed as they leave, for clients that take gzip;
// short answers and other clients get the page as rendered.
TEST_F(AssetsTest, PagesAreCompressedForClientsThatTakeGzip) {
  ASSERT_TRUE(console_->Running()) << console_->Log();
  const std::string cookie = console_->LoginCookie("admin", "pw");
  struct Case {
    std::string acceptEncoding;
    bool gzip;
  };
  const Case cases[] = {{"", false}, {"gzip, deflate", true}, {"gzip;q=0", false}, {"br", false}};
  for (const char* path : {"/login", "/network", "/readme"}) {
    const std::string plain = console_->Do(Call{"GET", path, cookie, "", {}, {}}).body;
    ASSERT_GT(plain.size(), 1024u) << path;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " Accept-Encoding: " + c.acceptEncoding);
      Call call{"GET", path, cookie, "", {}, {}};
      if (!c.acceptEncoding.empty()) call.headers.push_back({"Accept-Encoding", c.acceptEncoding});
      auto r = console_->Do(call);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      EXPECT_EQ(r.Header("Content-Encoding"), c.gzip ? "gzip" : "");
      if (c.gzip) {
        EXPECT_LT(r.body.size(), plain.size() / 2);
        EXPECT_EQ(Gunzip(r.body), plain);
      } else {
        EXPECT_EQ(r.body, plain);
      }
    }
  }
  // A short answer (the redirect of a guarded page without a login) stays as it is.
  auto moved = console_->Do(Call{"GET", "/network", "", "", {{"Accept-Encoding", "gzip"}}, {}});
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.Header("Content-Encoding"), "");
  EXPECT_NE(moved.body.find("/login"), std::string::npos) << moved.body;
}

}  // namespace
