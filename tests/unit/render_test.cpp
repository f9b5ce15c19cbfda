// Page rendering: the function map, and the built-in layout with its pages.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/network.h"
#include "handlers/render.h"
#include "lib/template/template.h"
#include "tests/support/log_capture.h"

namespace {

namespace tmpl = lib::tmpl;

// Renders text with the console's function map and data as dot.
std::string Render(const std::string& text, const tmpl::Value& data = {}) {
  tmpl::Set set(handlers::getFuncMap());
  auto parsed = set.Parse("t", text);
  if (!parsed) return "parse: " + parsed.error().reason;
  std::string out;
  auto ok = set.Execute(out, "t", data);
  return ok ? out : out + "|error: " + ok.error().reason;
}

// Each text runs through the whole renderer, so the expected strings include the escaping for the
// place where the value lands. The direct call in EscapeIsQueryEscaping shows a function's bare
// result.
TEST(FuncMap, Table) {
  tmpl::Map data{{"Bytes", int64_t{1536}},
                 {"List", tmpl::List{"a", "b", "c"}},
                 {"Never", lib::Time()},
                 {"Rec", tmpl::Record{{"A", 1}, {"B", "x<y"}}}};
  // 1536 bytes is 1.5 KiB when divided by 1024 and 1.536, shown as 1.5 kB, when divided by 1000.
  // Splitting an empty text gives one empty part, and an empty separator splits by character, so
  // the two-byte "ñ" stays whole. With safeurl the javascript scheme is kept but its parentheses
  // are still percent-encoded; without it the whole link becomes "#ZgotmplZ".
  const std::pair<std::string, std::string> cases[] = {
      {R"({{human .Bytes}})", "1.5 KiB"},
      {R"({{humandec .Bytes}})", "1.5 kB"},
      {R"({{timeago .Never}})", "never"},
      {R"({{escape "a b&c"}})", "a&#43;b%26c"},  // "+" is escaped again as page text
      {R"({{range split "a,b,,c" ","}}[{{.}}]{{end}})", "[a][b][][c]"},
      {R"({{range split "" ","}}[{{.}}]{{end}})", "[]"},
      {R"({{range split "añb" ""}}[{{.}}]{{end}})", "[a][ñ][b]"},
      {R"({{join .List "-"}})", "a-b-c"},
      {R"({{join (split "x y" " ") "-"}})", "x-y"},
      {R"({{safehtml "<b>bold</b>"}})", "<b>bold</b>"},
      {R"({{"<b>bold</b>"}})", "&lt;b&gt;bold&lt;/b&gt;"},
      {R"x(<a href="{{safeurl "javascript:x()"}}">)x", "<a href=\"javascript:x%28%29\">"},
      {R"x(<a href="{{"javascript:x()"}}">)x", "<a href=\"#ZgotmplZ\">"},
  };
  tmpl::Value dot(data);
  for (const auto& [text, want] : cases) EXPECT_EQ(Render(text, dot), want) << text;
  EXPECT_EQ(Render(R"({{pprint .Rec}})", dot), "{\n  &#34;A&#34;: 1,\n  &#34;B&#34;: &#34;x\\u003cy&#34;\n}");
}

// Called without a page around it, so the plus for a space stays a plus. Escaping works on bytes:
// "é" is two bytes in UTF-8 and becomes %C3%A9, while letters, digits and "-", "_", ".", "~" pass
// unchanged.
TEST(FuncMap, EscapeIsQueryEscaping) {
  auto escape = handlers::getFuncMap().at("escape");
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c", "a+b%26c"}, {"x/y?é~", "x%2Fy%3F%C3%A9~"}, {"A-z_0.9", "A-z_0.9"}, {"", ""}};
  for (const auto& [in, want] : cases) {
    // Args is built from a pointer and a count, so the value needs a name and must live through
    // the call.
    tmpl::Value arg(in);
    auto got = escape(tmpl::Args(&arg, 1));
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got->Text(), want) << in;
  }
}

// The letter before each action shows how far the page got: a run error comes right after "a" with
// nothing from the failed call. A wrong argument count may be caught at either stage, so both
// prefixes are accepted.
TEST(FuncMap, WrongArgumentsStopThePage) {
  for (const char* text : {R"(a{{human "x"}})", R"(a{{join "x" ","}})", R"(a{{split "x"}})",
                           R"(a{{timeago 3}})"}) {
    std::string out = Render(text);
    EXPECT_TRUE(out.starts_with("a|error: ") || out.starts_with("parse: ")) << text << " -> " << out;
  }
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlers::PublishTrees();
  }
  std::string Page(const std::string& name, const gate::Auth& auth) {
    lib::http::ResponseWriter w;
    config::Config c;
    c.NetworkCIDR = "10.6.0.0/24";
    handlers::renderTemplate(w, name,
                             handlers::PageData{{"Auth", handlers::AuthData(auth)},
                                                {"Config", handlers::ConfigData(c)}});
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
    return std::string(w.body());
  }
  testing_host::LogCapture log_;
};

TEST_F(PageTest, LayoutFramesEveryPage) {
  for (const auto& [name, title] : {std::pair{"login", "Login"}, std::pair{"initialize", "Setup"}}) {
    std::string page = Page(name, {});
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << name;
    EXPECT_NE(page.find(std::string("<title>") + title + "</title>"), std::string::npos) << name;
    EXPECT_NE(page.find("tarnvel v0.1.3 <br class=\"d-sm-none\">b240213.1011\n"), std::string::npos) << name;
    EXPECT_NE(page.find("href=\"/login\">Login</a>"), std::string::npos) << name;
    EXPECT_EQ(page.find("Logout"), std::string::npos) << name;
    EXPECT_TRUE(page.ends_with("</html>\n")) << name;
  }
  // With a signed-in user the same page offers Logout; the empty record used above gives the Login
  // link and no Logout.
  std::string in = Page("login", {"admin", true, true});
  EXPECT_NE(in.find("href=\"/logout\">Logout</a>"), std::string::npos);
  // The network set in Page's configuration has to arrive in the setup form's field.
  EXPECT_NE(Page("initialize", {}).find("value=\"10.6.0.0/24\""), std::string::npos);
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(PageTest, APageWithoutTitleGetsTheLayoutsOwn) {
  tmpl::Set set(handlers::getFuncMap());
  ASSERT_TRUE(set.Parse("layout", *handlers::TemplateFs.Open("handlers/layout.html")));
  // This page defines "content" but no title, so the title in the output can only be the layout's
  // default.
  ASSERT_TRUE(set.Parse("plain", R"({{define "content"}}<p>plain</p>{{end}})"));
  std::string out;
  ASSERT_TRUE(set.Execute(out, "layout", tmpl::Value(tmpl::Map{{"Auth", handlers::AuthData({})}})));
  EXPECT_NE(out.find("<title>Tarnvel</title>"), std::string::npos) << out;
  EXPECT_NE(out.find("<p>plain</p>"), std::string::npos);
  EXPECT_EQ(out.find("preconnect"), std::string::npos);  // no web-font service set

  // With the web-font settings, the preconnect hint and the style sheet appear.
  std::string fonts;
  // The same parsed set runs again with other data. The "&" in the style sheet address must come
  // out as "&amp;" because it lands in an attribute.
  ASSERT_TRUE(set.Execute(fonts, "layout",
                          tmpl::Value(tmpl::Map{{"Auth", handlers::AuthData({})},
                                                {"FontFilesURL", "https://fontfiles.example"},
                                                {"FontCSSURL", "https://fonts.example/css?family=Roboto:300&display=swap"}})));
  EXPECT_NE(fonts.find("<link rel=\"preconnect\" href=\"https://fontfiles.example\" crossorigin>"),
            std::string::npos) << fonts;
  EXPECT_NE(fonts.find("<link rel=\"stylesheet\" href=\"https://fonts.example/css?family=Roboto:300&amp;display=swap\">"),
            std::string::npos) << fonts;
}

// The dashboard's traffic cells are named for the direction they show, as the
// server counts it: "rx" what it received from the peer, "tx" what it sent.
TEST_F(PageTest, DashboardTrafficCellsAreNamedForWhatTheyShow) {
  config::Config c;
  c.NetworkCIDR = "10.6.0.0/24";
  config::WgPeer p;
  p.ID = "phone";
  p.Name = "phone";
  p.PublicKey = "KA";
  p.Enabled = true;
  c.WgPeers.push_back(p);
  device::CPeer live;
  live.PublicKey = "KA";
  live.ReceiveBytes = 1024;
  live.TransmitBytes = 2048;
  lib::http::ResponseWriter w;
  handlers::renderTemplate(w, "network", handlers::NetworkData({"admin", true, true}, c, {}, {{"KA", live}}));
  std::string page(w.body());
  EXPECT_NE(page.find("<td class=\"rx\"><i class=\"bi bi-upload\"></i> 1.0 KiB</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td class=\"tx\"><i class=\"bi bi-download\"></i> 2.0 KiB</td>"), std::string::npos) << page;
  EXPECT_EQ(log_.Text(), "");
}

// A page is parsed once and shared: renders started together on many threads,
// the first ones included, all give the page a lone render gives.
TEST_F(PageTest, PagesRenderTheSameOnManyThreadsAtOnce) {
  const char* names[] = {"login", "initialize"};
  // Each call has its own writer and configuration, so the threads share only what the renderer
  // itself keeps. The status is put before the body so that one comparison covers both.
  auto render = [](const char* name) {
    lib::http::ResponseWriter w;
    config::Config c;
    c.NetworkCIDR = "10.6.0.0/24";
    handlers::renderTemplate(w, name, handlers::PageData{{"Auth", handlers::AuthData({})},
                                                         {"Config", handlers::ConfigData(c)}});
    return std::to_string(w.status()) + " " + std::string(w.body());
  };
  constexpr int kThreads = 8, kRounds = 25;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The inner scope ends the threads: a jthread joins when destroyed, so the results are
    // complete before they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads start with "login" and odd ones with "initialize", so the first renders of
        // both pages collide. The comparison below uses the same (t + i) % 2 to pick the expected
        // page.
        for (int i = 0; i < kRounds; ++i) got[t].push_back(render(names[(t + i) % 2]));
      });
    }
  }
  // Rendered only after the threads have ended; done earlier, it would parse the pages ahead of
  // them and take the first render out of the race.
  const std::string want[] = {render(names[0]), render(names[1])};
  ASSERT_TRUE(want[0].starts_with("200 <!DOCTYPE html>")) << want[0];
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(got[t][i], want[(t + i) % 2]) << t << " " << i;
  }
  EXPECT_EQ(log_.Text(), "");
}

// A page that cannot be rendered is a short 500, never a blank or half page.
TEST_F(PageTest, APageThatCannotBeRenderedIsAShort500) {
  lib::http::ResponseWriter missing;
  handlers::renderTemplate(missing, "nosuchpage", {});
  EXPECT_EQ(missing.status(), 500);
  EXPECT_EQ(missing.body(), "Internal Server Error: the page could not be rendered\n");
  // The template's path goes to the log, while the body gives only the general message.
  EXPECT_NE(log_.Text().find("handlers/nosuchpage.html"), std::string::npos) << log_.Text();

  // The layout reads .Auth.IsAuth: a page without "Auth" fails half-way through.
  log_.Clear();
  lib::http::ResponseWriter half;
  // "Auth" is a number here, so reading IsAuth from it fails after the layout has begun its
  // output. No "<html" in the body shows that the part already produced was thrown away.
  handlers::renderTemplate(half, "login", handlers::PageData{{"Auth", 3}});
  EXPECT_EQ(half.status(), 500);
  EXPECT_EQ(half.body().find("<html"), std::string::npos) << half.body();
  EXPECT_NE(log_.Text(), "");
}

}  // namespace
