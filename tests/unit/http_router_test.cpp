// The router's path cleaning and matching, form and target parsing, and the
// static file handler over a small tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/router.h"
#include "lib/http/static.h"
#include "lib/http/url.h"

namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

// Exercises the HTTP layer in memory: requests are plain structs filled in by hand, handlers are
// called directly, and the answer is read back from a ResponseWriter, with no socket involved.
// Most tests walk a table of inputs and expected results and print the input with a failure. The
// routing fixture registers handlers that answer with their own route's name, so the body tells
// which route won, and counts passes through the middleware. The static file tests build a small
// embedded tree, wrap it in a file handler and check status, header and body together.
TEST(CleanPath, Table) {
  // ".." removes the segment before it and stops at the root, so "/../../etc/passwd" becomes
  // "/etc/passwd". A final ".." leaves no slash behind ("/a/b/.." gives "/a"), while "/a/b/../"
  // keeps the one it came with.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/network", "/network"},
      {"//network", "/network"},
      {"/network/", "/network/"},  // a trailing slash stays
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"a/b", "/a/b"},
      {"/css/./fonts//x.woff", "/css/fonts/x.woff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lib::http::CleanPath(in), want) << in;
}

struct MatchCase {
  std::string path;
  std::string route;  // "" when nothing matches
  // Compared as a whole map, so a variable captured beyond these fails the case too.
  std::map<std::string, std::string> vars;
};

// A router shaped like the console's: a guarded sub-router on "/", open
// routes, static files last. Each handler writes its route's name.
class RouterTest : public ::testing::Test {
 protected:
  // The catch-all prefix has to come after the exact routes: "/" is both a route of its own and
  // the prefix of every path here, and the tests expect the exact one to answer for it.
  void SetUp() override {
    // Held by reference, so that the middleware and routes below are added to the sub-router
    // inside rtr_ and not to a copy.
    auto& sub = rtr_.Sub("/");
    // The inner handler captures next by value, because the parameter is gone by the time a
    // request runs. It also uses the fixture through this, so it must not be called after the
    // fixture is destroyed.
    sub.Use([this](lib::http::Handler next) {
      return [this, next](ResponseWriter& w, Request& r) {
        ++guarded_;
        next(w, r);
      };
    });
    for (const char* p : {"/network", "/peer", "/peer/{id}", "/peer/{id}/{fn}.png",
                          "/peer/{id}/{fn}.conf", "/peer/{id}/file/{fn}"}) {
      sub.Handle(p, Named(p));
    }
    // Registered on the outer router, so requests for these two do not pass the counting
    // middleware although the sub-router also sits on "/".
    for (const char* p : {"/", "/login"}) rtr_.Handle(p, Named(p));
    rtr_.HandlePrefix("/", Named("static"));
  }
  // The name is copied into the handler, which runs long after the argument has gone.
  lib::http::Handler Named(std::string name) {
    return [name](ResponseWriter& w, Request&) { w.Write(name); };
  }
  lib::http::Router rtr_;
  // Requests that went through the middleware. GoogleTest builds a new fixture for each test, so
  // the count starts from zero.
  int guarded_ = 0;
};

TEST_F(RouterTest, MatchesInOrderWithVariables) {
  // A variable stays within one segment: "/peer/abc/file/x/y" has one segment too many for
  // "/peer/{id}/file/{fn}" and falls to the static files. A suffix is taken off the end, so
  // "a.b.png" against "{fn}.png" leaves "a.b".
  const MatchCase cases[] = {
      {"/network", "/network", {}},
      {"/network/", "static", {}},  // trailing slash significant
      {"/peer", "/peer", {}},
      {"/peer/", "static", {}},     // a variable never matches an empty segment
      {"/peer/abc", "/peer/{id}", {{"id", "abc"}}},
      {"/peer/abc/x.png", "/peer/{id}/{fn}.png", {{"id", "abc"}, {"fn", "x"}}},
      {"/peer/abc/a.b.png", "/peer/{id}/{fn}.png", {{"id", "abc"}, {"fn", "a.b"}}},
      {"/peer/abc/.png", "static", {}},  // fn must not be empty
      {"/peer/abc/x.conf", "/peer/{id}/{fn}.conf", {{"id", "abc"}, {"fn", "x"}}},
      {"/peer/abc/file/x.png", "/peer/{id}/file/{fn}", {{"id", "abc"}, {"fn", "x.png"}}},
      {"/peer/abc/file/x.conf", "/peer/{id}/file/{fn}", {{"id", "abc"}, {"fn", "x.conf"}}},
      {"/peer/abc/x.txt", "static", {}},
      {"/peer/abc/file/x/y", "static", {}},
      {"/", "/", {}},
      {"/login", "/login", {}},
      {"/css/layout-local.css", "static", {}},
  };
  for (const auto& c : cases) {
    // A new map for each case, so nothing captured for an earlier path can show up in this
    // comparison.
    std::map<std::string, std::string> vars;
    auto h = rtr_.Match(c.path, vars);
    // An assertion that ends the test, because the handler is called just below.
    ASSERT_TRUE(h) << c.path;
    ResponseWriter w;
    Request r;
    h(w, r);
    EXPECT_EQ(w.body(), c.route) << c.path;
    EXPECT_EQ(vars, c.vars) << c.path;
  }
}

TEST_F(RouterTest, MiddlewareWrapsOnlyTheSubRoutersRoutes) {
  for (const char* p : {"/network", "/peer/x", "/", "/login", "/css/x"}) {
    Request r;
    r.method = "GET";
    r.path = p;
    ResponseWriter w;
    rtr_.ServeHTTP(w, r);
  }
  // Of the five paths only "/network" and "/peer/x" belong to the sub-router, hence two.
  EXPECT_EQ(guarded_, 2);
}

TEST_F(RouterTest, UncleanPathsAreRedirectedWithTheirQuery) {
  // The request path is already decoded, so the redirect has to escape it again: "/x/../a b" is
  // cleaned to "/a b" and sent as "/a%20b".
  const std::pair<std::string, std::string> cases[] = {
      {"//network", "/network"},
      {"/peer/./abc", "/peer/abc"},
      {"/a/../network", "/network"},
      {"/x/../a b", "/a%20b"},
  };
  for (const auto& [path, location] : cases) {
    Request r;
    r.method = "GET";
    r.path = path;
    r.rawQuery = "q=1";
    ResponseWriter w;
    rtr_.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 301) << path;
    EXPECT_EQ(w.sentHeader().Get("Location"), location + "?q=1") << path;
    // The redirect is answered before the middleware runs, even where the cleaned path is a
    // guarded route such as "/network".
    EXPECT_EQ(guarded_, 0);
  }
}

TEST(ParseTarget, DecodesThePathAndKeepsTheQuery) {
  // The query stays escaped because it is split into pairs later; decoding it here would turn an
  // escaped "&" inside a value into a separator.
  auto t = lib::http::ParseTarget("/peer/a%20b?x=1&y=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/peer/a b");
  EXPECT_EQ(t->rawQuery, "x=1&y=%41");
  // The absolute form of a target: scheme, host and port are dropped and only path and query
  // remain.
  auto abs = lib::http::ParseTarget("http://host:8000/network?z");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->path, "/network");
  EXPECT_EQ(abs->rawQuery, "z");
  auto stray = lib::http::ParseTarget("/a|b{c}");  // left unescaped by some clients
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->path, "/a|b{c}");
  for (const char* bad : {"/bad%zz", "/bad%", "*"}) EXPECT_FALSE(lib::http::ParseTarget(bad)) << bad;
}

TEST(ParseQuery, DecodesPairsAndSkipsBadOnes) {
  // Pairs are split before they are decoded, so "a+b%26c" becomes "a b&c" in one value. "bad=%zz"
  // is dropped alone, "flag" gets an empty value, "=x" an empty name, "&&" adds nothing, and the
  // second username is kept.
  auto v = lib::http::ParseQuery("username=Admin&password=a+b%26c&networkcidr=+10.6.0.0%2F24+&bad=%zz&flag&=x&&username=second");
  lib::http::FormValues want = {{"username", "Admin"}, {"password", "a b&c"},
                                {"networkcidr", " 10.6.0.0/24 "}, {"flag", ""},
                                {"", "x"}, {"username", "second"}};
  EXPECT_EQ(v, want);
  EXPECT_EQ(lib::http::FirstValue(v, "username"), "Admin");
  // A missing name gives the same empty string as a name present without a value, such as "flag",
  // so FirstValue cannot tell the two apart.
  EXPECT_EQ(lib::http::FirstValue(v, "missing"), "");
  EXPECT_EQ(lib::http::ParseQuery("a=x y\"<>"), (lib::http::FormValues{{"a", "x y\"<>"}}));
}

TEST(FormValue, BodyBeforeQuery) {
  Request r;
  r.method = "POST";
  // The charset parameter must not keep the body from being recognised as a form.
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  r.body = "a=body";
  r.rawQuery = "a=query&b=query";
  // Copied from the finished POST, so that the method is the only difference and alone explains
  // the other result.
  Request get = r;  // a GET's body is not a form
  get.method = "GET";
  Request other = r;  // nor is a body of another type
  other.header.Set("Content-Type", "text/plain");

  EXPECT_EQ(r.FormValue("a"), "body");
  EXPECT_EQ(r.FormValue("b"), "query");
  EXPECT_EQ(get.FormValue("a"), "query");
  EXPECT_EQ(other.FormValue("a"), "query");
}

TEST(Cookie, FindsTheFirstByName) {
  Request r;
  r.header.Add("Cookie", "a=1; user-session=first; b=\"2\"");
  r.header.Add("Cookie", "user-session=second");
  // The search runs through the Cookie headers in the order they were added, and quotes around a
  // value are removed, as for b.
  EXPECT_EQ(r.Cookie("user-session"), "first");
  EXPECT_EQ(r.Cookie("b"), "2");
  // The whole name has to match: "user" is only the beginning of "user-session".
  EXPECT_FALSE(r.Cookie("user"));
}

// A tree like the asset folder's.
class StaticTest : public ::testing::Test {
 protected:
  // Sub("assets") makes that folder the root, so "/css/site.css" finds "assets/css/site.css". The
  // icon is given with its length of 4, since a plain literal would end at its first zero byte.
  StaticTest()
      : files_{{"assets/css/site.css", "body{}"},
               {"assets/css/fonts/a.woff2", "wOF2"},
               {"assets/css/fonts/b.woff", "wOFF"},
               {"assets/js/x.js", "let x = 1;"},
               {"assets/favicon.ico", std::string_view("\0\0\1\0", 4)},
               {"assets/a b.txt", "spaced"}},
        serve_(lib::http::FileServer(lib::embed::Tree(files_).Sub("assets"))) {}

  // An empty range sends no Range header at all. The handler is called without a router, so a
  // redirect seen here comes from the file handler itself.
  ResponseWriter Get(std::string path, std::string range = "") {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    if (!range.empty()) r.header.Set("Range", range);
    ResponseWriter w;
    serve_(w, r);
    return w;
  }

  // Must stay declared before serve_: members are initialised in this order, and serve_ is built
  // from the files.
  std::vector<lib::embed::File> files_;
  lib::http::Handler serve_;
};

TEST_F(StaticTest, ServesFilesFoldersAndNothing) {
  struct Case {
    std::string path;
    int status;
    std::string type, location, body;
  };
  // The trailing slash tells folders from files: "/css" is sent on to "/css/" and "/css/site.css/"
  // back to the name without it. A path that names neither gets a 404, with or without the slash.
  const Case cases[] = {
      {"/css/site.css", 200, "text/css; charset=utf-8", "", "body{}"},
      {"/js/x.js", 200, "text/javascript; charset=utf-8", "", "let x = 1;"},
      {"/css/fonts/a.woff2", 200, "font/woff2", "", "wOF2"},
      {"/css/fonts/b.woff", 200, "font/woff", "", "wOFF"},
      {"/favicon.ico", 200, "image/vnd.microsoft.icon", "", std::string("\0\0\1\0", 4)},
      {"/css", 301, "text/html; charset=utf-8", "/css/", "<a href=\"/css/\">Moved Permanently</a>.\n\n"},
      {"/css/site.css/", 301, "text/html; charset=utf-8", "/css/site.css",
       "<a href=\"/css/site.css\">Moved Permanently</a>.\n\n"},
      {"/missing.css", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/css/missing/", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    ResponseWriter w = Get(c.path);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.sentHeader().Get("Location"), c.location) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

TEST_F(StaticTest, ListsAFolderAsLinks) {
  ResponseWriter root = Get("/");
  EXPECT_EQ(root.status(), 200);
  std::string body(root.body());
  // The link target is escaped while the text shown is not, and a folder carries its slash in
  // both.
  for (const char* link : {"<a href=\"a%20b.txt\">a b.txt</a>", "<a href=\"css/\">css/</a>",
                           "<a href=\"favicon.ico\">favicon.ico</a>", "<a href=\"js/\">js/</a>"}) {
    EXPECT_NE(body.find(link), std::string::npos) << link << "\n" << body;
  }
  EXPECT_LT(body.find("css/"), body.find("favicon.ico"));  // sorted by name
}

TEST_F(StaticTest, AnswersRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The file has six bytes, at offsets 0 to 5, and both ends of a range count. "bytes=2-100" is
  // cut to 2-5, "bytes=-2" means the last two, and "bytes=6-" starts past the end and gets 416. A
  // range that is reversed or in another unit is ignored and the whole file sent.
  const Case cases[] = {
      {"bytes=0-3", 206, "body", "bytes 0-3/6"},
      {"bytes=4-", 206, "{}", "bytes 4-5/6"},
      {"bytes=-2", 206, "{}", "bytes 4-5/6"},
      {"bytes=2-100", 206, "dy{}", "bytes 2-5/6"},
      {"bytes=6-", 416, "invalid range: failed to overlap\n", "bytes */6"},
      {"bytes=0-1,3-4", 200, "body{}", ""},  // several ranges: the whole file
      {"items=0-1", 200, "body{}", ""},
      {"bytes=3-1", 200, "body{}", ""},
  };
  for (const auto& c : cases) {
    ResponseWriter w = Get("/css/site.css", c.range);
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.body(), c.body) << c.range;
    EXPECT_EQ(w.sentHeader().Get("Content-Range"), c.contentRange) << c.range;
  }
}

// Files with a build-time digest: a strong validator, 304 when the browser
// holds the same bytes, kept for good only under the tree's version.
TEST(StaticValidators, NotModifiedAndLifetimes) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<lib::embed::File> files{{"css/site.css", "body{}", digest},
                                            {"img/plain.png", "png"}};
  lib::embed::Tree tree(files);
  const std::string version = lib::http::ContentVersion(tree);
  ASSERT_EQ(version.size(), 20u);
  auto serve = lib::http::FileServer(tree);
  // The tag is the first 20 characters of the digest, in quotes. 31536000 seconds are 365 days.
  const std::string etag = "\"0123456789abcdef0123\"", kept = "public, max-age=31536000, immutable",
                    brief = "max-age=300, must-revalidate";
  struct Case {
    std::string method, query, ifNoneMatch;
    int status;
    std::string cacheControl, body;
  };
  // If-None-Match may be a list, a weak tag or "*", but a tag one character short does not match.
  // The long lifetime needs the query to be exactly "v=" and the version; with "&x=1" added it is
  // the short one again.
  const Case cases[] = {
      {"GET", "", "", 200, brief, "body{}"},
      {"GET", "", etag, 304, brief, ""},
      {"HEAD", "", etag, 304, brief, ""},
      {"GET", "", "W/" + etag, 304, brief, ""},
      {"GET", "", "\"other\", " + etag, 304, brief, ""},
      {"GET", "", "*", 304, brief, ""},
      {"GET", "", "\"other\"", 200, brief, "body{}"},
      {"GET", "", "\"0123456789abcdef012\"", 200, brief, "body{}"},
      {"POST", "", etag, 200, brief, "body{}"},  // only reads are answered "not modified"
      {"GET", "v=" + version, "", 200, kept, "body{}"},
      {"GET", "v=" + version, etag, 304, kept, ""},
      {"GET", "v=0123", "", 200, brief, "body{}"},  // another build's version
      {"GET", "v=" + version + "&x=1", "", 200, brief, "body{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " ?" + c.query + " If-None-Match: " + c.ifNoneMatch);
    Request r;
    r.method = c.method;
    r.path = "/css/site.css";
    r.rawQuery = c.query;
    if (!c.ifNoneMatch.empty()) r.header.Set("If-None-Match", c.ifNoneMatch);
    ResponseWriter w;
    serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    // Expected on the 304 answers and the POST as well, not only where the body is sent.
    EXPECT_EQ(w.sentHeader().Get("ETag"), etag);
    EXPECT_EQ(w.sentHeader().Get("Cache-Control"), c.cacheControl);
    EXPECT_EQ(w.body(), c.body);
  }

  // A file without a digest carries no validator and no lifetime.
  Request r;
  r.method = "GET";
  r.path = "/img/plain.png";
  // "*" matches whatever tag a file has, so a 200 here shows that without a digest the condition
  // is not applied.
  r.header.Set("If-None-Match", "*");
  ResponseWriter w;
  serve(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "png");
  EXPECT_EQ(w.sentHeader().Get("ETag"), "");
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "");
}

TEST(StaticValidators, TheVersionFollowsEveryDigest) {
  const std::string a(64, 'a'), b(64, 'b');
  auto version = [](std::vector<lib::embed::File> files) {
    return lib::http::ContentVersion(lib::embed::Tree(files));
  };
  const std::string base = version({{"x.css", "1", a}, {"y.js", "2", b}});
  EXPECT_EQ(version({{"y.js", "2", b}, {"x.css", "1", a}}), base);  // order of the table aside
  // The contents are the same as in base, so the new version can only come from the changed
  // digest.
  EXPECT_NE(version({{"x.css", "1", b}, {"y.js", "2", b}}), base);
  EXPECT_NE(version({{"x.css", "1", a}}), base);
  EXPECT_EQ(version({{"x.css", "1"}, {"y.js", "2"}}), "");  // nothing derived at build time
}

}  // namespace
