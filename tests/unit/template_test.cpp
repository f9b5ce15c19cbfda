/*
 * Tests the template engine from template text to escaped output. Most cases go through Render,
 * which parses named texts into a new Set, executes one entry against a Value and folds parse and
 * execution errors into the returned string, so a table can compare output and failure alike. The
 * tests cover syntax, error messages, limits on depth and steps, value printing and JSON, and
 * escaping by the place a value lands in. A Set takes its texts first and is executed afterwards;
 * once executed it accepts no more, and several threads may then render from it.
 */
#include "lib/template/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "lib/template/builtins.h"

namespace lib::tmpl {
namespace {

// The data most cases read: a page-like map of records, lists and a status map.
Value Data() {
  Record peerA{{"Name", "alpha"}, {"ID", "a1"}, {"Enabled", true}, {"PublicKey", "KA"}};
  Record peerB{{"Name", "beta"}, {"ID", "b2"}, {"Enabled", false}, {"PublicKey", "KB"}};
  Map cache;
  // The zero record is what indexing gives for a key that is not there: the syntax table reads
  // TransmitBytes of "none" and gets 0, where a null would end the template with an error.
  cache.zero = Record{{"ReceiveBytes", 0}, {"TransmitBytes", 0}};
  cache.Set("KA", Record{{"ReceiveBytes", 10}, {"TransmitBytes", 20}});
  // Ports is filled as b, a, c on purpose: the range case expects a1b2c3, so iteration must follow
  // key order and not the order of insertion.
  return Map{{"Auth", Record{{"IsAuth", true}, {"Username", "admin"}}},
             {"Peers", List{peerA, peerB}},
             {"Empty", List{}},
             {"Cache", cache},
             {"Ports", Map{{"b", 2}, {"a", 1}, {"c", 3}}},
             {"N", 3},
             {"F", 2.5},
             {"S", "text"},
             {"Zero", 0},
             {"Nil", nullptr}};
}

// Parses the texts in the order given, which matters because a later definition may replace an
// earlier one. The PARSE: and EXEC: prefixes tell a test at which stage a text failed.
std::string Render(const std::vector<std::pair<std::string, std::string>>& texts,
                   const std::string& entry, const Value& data, FuncMap funcs = {}) {
  // A new Set for each call is needed, since one that has been executed refuses further parsing.
  Set set(std::move(funcs));
  for (const auto& [name, text] : texts) {
    auto ok = set.Parse(name, text);
    if (!ok) return "PARSE: " + ok.error().reason;
  }
  std::string out;
  auto ok = set.Execute(out, entry, data);
  // What was written before the failure is kept in front of the message, so a case can check the
  // partial output too: "ok {{nofunc 1}} never" gives "ok EXEC: ...".
  if (!ok) return out + "EXEC: " + ok.error().reason;
  return out;
}

std::string Render1(const std::string& text, const Value& data = Data()) {
  return Render({{"t", text}}, "t", data);
}

// In the syntax table want is the whole output; in the error tables it is a message or a part of
// one.
struct Case {
  std::string text;
  std::string want;
};

// Output passes the HTML escaper even for constants, hence &lt;nil&gt; for a printed nil and &#43;
// for the plus sign of an exponent. The html function shows it twice: its result &lt;a is escaped
// again to &amp;lt;a. The and and or cases return the deciding operand, not a boolean: and 1 0 2
// gives 0, or 0 "" 5 gives 5. With := an inner block gets its own variable ("21"), while = changes
// the outer one ("beta").
TEST(TemplateSyntax, Table) {
  const Case cases[] = {
      {"plain", "plain"},
      {"{{.S}}", "text"},
      {"{{.Auth.Username}}", "admin"},
      {"{{.N}} {{.F}} {{1e3}} {{0x1F}} {{-7}} {{'a'}} {{1.0}}", "3 2.5 1000 31 -7 97 1"},
      {"{{.5}} {{-1.5e-3}} {{+2.50}} {{1_000.5}} {{5e-324}} {{1.7976931348623157e308}} {{-0.0}}",
       "0.5 -0.0015 2.5 1000.5 5e-324 1.7976931348623157e&#43;308 -0"},
      {"{{`raw\\n`}} {{\"q\\tx\\u00e9\"}}", "raw\\n q\tx\xc3\xa9"},
      {"{{true}} {{false}} {{print nil}}", "true false &lt;nil&gt;"},
      {"{{if .Auth.IsAuth}}in{{else}}out{{end}}", "in"},
      {"{{if .Zero}}a{{else if .Nil}}b{{else if .S}}c{{else}}d{{end}}", "c"},
      {"{{if and .N .Zero}}y{{else}}n{{end}}{{if or .Zero .S}}y{{end}}", "ny"},
      {"{{and 1 0 2}} {{or 0 \"\" 5}} {{and 1 2}}", "0 5 2"},
      {"{{with .Auth}}{{.Username}}{{end}}{{with .Nil}}x{{else}}none{{end}}", "adminnone"},
      {"{{range .Peers}}[{{.Name}}]{{end}}", "[alpha][beta]"},
      {"{{range $i, $p := .Peers}}{{$i}}={{$p.ID}};{{end}}", "0=a1;1=b2;"},
      {"{{range $k, $v := .Ports}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
      {"{{range .Empty}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Peers}}{{if not .Enabled}}{{break}}{{end}}{{.Name}}{{end}}", "alpha"},
      {"{{range .Peers}}{{if .Enabled}}{{continue}}{{end}}{{.Name}}{{end}}", "beta"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := 1}}{{range .Peers}}{{$x = .Name}}{{end}}{{$x}}", "beta"},
      {"{{range .Peers}}{{$.S}}{{end}}", "texttext"},
      {"{{with $y := .S}}{{$y}}{{.}}{{end}}", "texttext"},
      {"{{.S | printf \"%s!\"}} {{printf \"%d-%v\" .N (len .Peers)}}", "text! 3-2"},
      {"{{(index .Peers 1).Name}} {{index .Ports \"c\"}}", "beta 3"},
      {"{{(index .Cache \"KA\").TransmitBytes}} {{(index .Cache \"none\").TransmitBytes}}", "20 0"},
      {"{{eq .N 1 2 3}} {{eq .S \"x\"}} {{ne .N 3}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 2}} {{ge \"b\" "
       "\"a\"}}",
       "true false false true true false true"},
      {"{{len .S}} {{len .Ports}}", "4 3"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println \"x\" 1}}", "1 2ab3|x 1\n"},
      {"{{/* a comment */}}x{{- /* trimmed */ -}} y", "xy"},
      {"a  {{- .S -}}  \n b", "atextb"},
      {"{{-3}}", "-3"},
      {"{{define \"inner\"}}({{.}}){{end}}{{template \"inner\" \"a<b\"}}", "(a&lt;b)"},
      {"{{block \"b\" .N}}[{{.}}]{{end}}", "[3]"},
      {"{{html \"<a&b>\"}} {{urlquery \"a b&c\"}} {{js \"it's\"}}",
       "&amp;lt;a&amp;amp;b&amp;gt; a&#43;b%26c it\\&#39;s"},
      {"{{printf \"%q %t %x %X %5.1f|%-4s|%03d %%\" \"a\" true 255 \"hi\" 3.14159 \"ab\" 7}}",
       "&#34;a&#34; true ff 6869   3.1|ab  |007 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render1(c.text), c.want) << c.text;
}

TEST(TemplateSyntax, LaterDefinitionsReplaceEarlierOnes) {
  // Each block both defines a default body and calls it, so the layout renders by itself for
  // title, head and scripts. The content template has no default here and must come from the page.
  const std::string layout =
      "<title>{{block \"title\" .}}Tarnvel{{end}}</title>{{block \"head\" .}}{{end}}"
      "<main>{{template \"content\" .}}</main>{{block \"scripts\" .}}{{end}}";
  // The page's own body, outside its definitions, is just line breaks. It is stored as "network"
  // and does not show, because the entry executed is "layout".
  const std::string page =
      "{{define \"title\"}}Network{{end}}\n{{define \"content\"}}<p>{{.S}}</p>{{end}}\n"
      "{{define \"scripts\"}}<script src=\"/js/x.js\"></script>{{end}}";
  EXPECT_EQ(Render({{"layout", layout}, {"network", page}}, "layout", Data()),
            "<title>Network</title><main><p>text</p></main><script src=\"/js/x.js\"></script>");
  // With no title or scripts defined, the layout's defaults remain: the title Tarnvel and an empty
  // scripts block.
  const std::string bare = "{{define \"content\"}}c{{end}}";
  EXPECT_EQ(Render({{"layout", layout}, {"login", bare}}, "layout", Data()),
            "<title>Tarnvel</title><main>c</main>");
  // An empty body never replaces a defined one.
  EXPECT_EQ(Render({{"x", "{{define \"content\"}}c{{end}}"}, {"content", "  "}}, "content", Data()),
            "c");
}

// A function from the map wins over the builtin of the same name, so len gives "mine" and not 4. A
// piped value arrives as an argument, which is why twice finds .S in a[0].
TEST(TemplateSyntax, FunctionMapOverridesBuiltins) {
  FuncMap funcs;
  funcs["len"] = [](Args) -> Result { return "mine"; };
  funcs["twice"] = [](Args a) -> Result { return Print(a[0]) + Print(a[0]); };
  EXPECT_EQ(Render({{"t", "{{len .S}} {{.S | twice}}"}}, "t", Data(), funcs), "mine texttext");
}

TEST(TemplateSyntax, ParsedSetRendersOnManyThreads) {
  // The threads share this Set with no execution before them, so the first Execute calls can
  // overlap as well as the later ones. Each thread writes to its own string; data is read by all
  // of them and changed by none.
  Set set;
  ASSERT_TRUE(set.Parse("t", "{{range .Peers}}<b>{{.Name}}</b>{{end}}"));
  Value data = Data();
  std::vector<std::thread> threads;
  // Atomic because four threads may count a failure at once. The assertion itself waits until they
  // are joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        if (!set.Execute(out, "t", data) || out != "<b>alpha</b><b>beta</b>") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(TemplateSyntax, StreamsToAWriter) {
  Set set;
  // The 3000 items make 31890 bytes: 7 bytes of tags each plus 10890 digits. That must reach the
  // writer in more than one piece, in order and with nothing lost.
  ASSERT_TRUE(set.Parse("t", "{{range 3000}}<i>{{.}}</i>{{end}}"));
  std::string got;
  int pieces = 0;
  Writer w = [&](std::string_view s) {
    got += s;
    ++pieces;
    return true;
  };
  ASSERT_TRUE(set.Execute(w, "t", Value()));
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(got.starts_with("<i>0</i><i>1</i>"));
  EXPECT_TRUE(got.ends_with("<i>2999</i>"));
  // A writer that returns false, as one would when its reader has gone, must make Execute fail and
  // not count as success.
  Writer refuse = [](std::string_view) { return false; };
  EXPECT_FALSE(set.Execute(refuse, "t", Value()));
}

// Lines are counted from 1 in the template text, so an {{end}} after two line breaks is reported
// at t:3. Numbers outside the range of a double are refused at both ends: 1e400 is too large and
// 1e-400 too small, although 5e-324 still parses. Defining "a" twice within one text is an error,
// unlike a redefinition by a later Parse.
TEST(TemplateErrors, ParseMessagesNameTemplateAndLine) {
  const Case cases[] = {
      {"a\n\n{{end}}", "template: t:3: unexpected {{end}}"},
      {"{{if .X}}", "template: t:1: unexpected EOF"},
      {"{{.X", "template: t:1: unclosed action"},
      {"x\n{{$y}}", "template: t:2: undefined variable \"$y\""},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{\"a\" | .X | 3}}", "template: t:1: non executable command in pipeline stage 3"},
      {"{{template .X}}", "template: t:1: unexpected \".X\" in template clause"},
      {"{{range $a, $b, $c := .}}{{end}}", "template: t:1: range can only initialize variables"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{1x}}", "template: t:1: illegal number syntax: \"1x\""},
      {"{{1e400}}", "template: t:1: illegal number syntax: \"1e400\""},  // beyond a double
      {"{{1e-400}}", "template: t:1: illegal number syntax: \"1e-400\""},
      {"{{1.5.2}}", "template: t:1: illegal number syntax: \"1.5.2\""},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
       "template: t:1: multiple definition of template \"a\""},
      {"{{% }}", "template: t:1: unrecognized character in action: \"%\""},
  };
  for (const auto& c : cases) {
    Set set;
    auto r = set.Parse("t", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().reason, c.want) << c.text;
  }
}

// The EXEC: prefix shows that these texts parse: an unknown function or template is found when the
// action is reached. The message quotes the failing expression, and the error of a called function
// is wrapped in "error calling" with its name.
TEST(TemplateErrors, ExecutionStopsAndKeepsWhatWasWritten) {
  FuncMap funcs;
  // Stands for a function that fails, so the case can follow its reason into the final message.
  funcs["pprint"] = [](Args) -> Result { return lib::Fail("json: unsupported value: NaN"); };
  const Case cases[] = {
      {"ok {{nofunc 1}} never",
       "ok EXEC: template: t:1: executing \"t\" at <nofunc 1>: function \"nofunc\" not defined"},
      {"a\n{{.S.Len}}",
       "a\nEXEC: template: t:2: executing \"t\" at <.S.Len>: can't evaluate field Len in type "
       "text"},
      {"{{.Auth.Missing}}",
       "EXEC: template: t:1: executing \"t\" at <.Auth.Missing>: can't evaluate field Missing in "
       "type record"},
      {"{{.Nil.X}}",
       "EXEC: template: t:1: executing \"t\" at <.Nil.X>: nil pointer evaluating null.X"},
      {"<p>{{pprint .}}</p>",
       "<p>EXEC: template: t:1: executing \"t\" at <pprint .>: error calling pprint: json: "
       "unsupported value: NaN"},
      {"{{index .Peers 5}}",
       "EXEC: template: t:1: executing \"t\" at <index .Peers 5>: error calling index: index out "
       "of range: 5"},
      {"{{template \"nope\"}}", "EXEC: template: t:1: no such template \"nope\""},
      {"{{range .S}}{{end}}",
       "EXEC: template: t:1: executing \"t\" at <.S>: range can't iterate over text"},
      {"{{.S 1}}",
       "EXEC: template: t:1: executing \"t\" at <.S 1>: can't give argument to non-function .S"},
      {"{{lt .S 1}}",
       "EXEC: template: t:1: executing \"t\" at <lt .S 1>: error calling lt: incompatible types "
       "for comparison"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Render({{"t", c.text}}, "t", Data(), funcs), c.want) << c.text;
}

// A template that calls itself without end must stop with an error under the default limits. The
// step limit is separate from depth: a flat loop of 100000 rounds nests hardly at all, yet has to
// stop when 1000 steps are allowed.
TEST(TemplateErrors, RecursionIsBounded) {
  EXPECT_EQ(Render1("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}").substr(0, 5),
            "EXEC:");
  Set set;
  set.SetLimits({.maxDepth = 100, .maxSteps = 1000});
  ASSERT_TRUE(set.Parse("t", "{{range 100000}}x{{end}}"));
  std::string out;
  auto r = set.Execute(out, "t", Value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().reason.find("too many steps"), std::string::npos);
}

// Deep templates end with an error, never a stack overflow, on a thread with
// the server's 256 KiB stack.
TEST(TemplateErrors, DeepNestingFitsASmallThreadStack) {
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  // Builds d0 to d399, each calling the next inside an {{if}}, with d400 added below as a plain x.
  // No template calls itself, so this case shows that the limit counts actual depth and does not
  // depend on finding a cycle.
  std::string chain;
  for (int i = 0; i < 400; ++i) {
    // fmt prints one brace for each doubled pair, so four braces here become the two that open or
    // close an action.
    chain += fmt::format(
        "{{{{define \"d{}\"}}}}{{{{if 1}}}}{{{{template \"d{}\"}}}}{{{{end}}}}{{{{end}}}}", i,
        i + 1);
  }
  // The cases lie on both sides of the parse limit: 99 nested blocks or parentheses render, 101
  // blocks are refused by the parser. The got field is filled by the small thread and read after
  // the join.
  struct Deep {
    std::string text, want;
    std::string got{};
  } cases[] = {
      {repeat("{{if 1}}", 99) + "x" + repeat("{{end}}", 99), "x"},
      {"{{" + repeat("(print ", 99) + "1" + repeat(")", 99) + "}}", "1"},
      {repeat("{{if 1}}", 101) + repeat("{{end}}", 101), "PARSE: template: t:1: nesting too deep"},
      {"{{define \"r\"}}{{if 1}}{{with 1}}{{range 1}}<b>{{template "
       "\"r\"}}</b>{{end}}{{end}}{{end}}{{end}}"
       "{{template \"r\"}}",
       "template nesting too deep"},
      {chain + "{{define \"d400\"}}x{{end}}{{template \"d0\"}}", "template nesting too deep"},
  };
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; the cases reach it through arg instead.
  auto run = [](void* arg) -> void* {
    for (auto& c : *static_cast<std::span<Deep>*>(arg)) c.got = Render1(c.text);
    return nullptr;
  };
  std::span<Deep> all(cases);
  // A pthread is used because std::thread offers no way to set the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &all), 0);
  // The join must come before the results are read and before this function returns, as the thread
  // works on cases and all, which live on this stack.
  pthread_join(thread, nullptr);
  // A search and not an exact match, since a failing case may have written some <b> tags first and
  // its message also carries a position.
  for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got;
}

// The refused text must leave no trace: "u" is still unknown to the Set afterwards, so executing
// it fails too.
TEST(TemplateErrors, ParseAfterExecuteIsRefused) {
  Set set;
  ASSERT_TRUE(set.Parse("t", "x"));
  std::string out;
  ASSERT_TRUE(set.Execute(out, "t", Value()));
  EXPECT_FALSE(set.Parse("u", "y"));
  EXPECT_FALSE(set.Execute(out, "u", Value()));
}

// Doubles print with the fewest digits that read back to the same value, as 0.1 + 0.2 shows, and
// take an exponent from 1e6 upwards and below 0.0001. An empty list or string is false, but a
// record without fields and an unset time are true.
TEST(TemplateValues, PrintTruthAndJSON) {
  EXPECT_EQ(Print(Value(1e6)), "1e+06");
  EXPECT_EQ(Print(Value(123456.0)), "123456");
  EXPECT_EQ(Print(Value(0.0001)), "0.0001");
  EXPECT_EQ(Print(Value(0.00001)), "1e-05");
  EXPECT_EQ(Print(Value(1234567.0)), "1.234567e+06");
  EXPECT_EQ(Print(Value(999999.5)), "999999.5");
  EXPECT_EQ(Print(Value(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(Print(Value(-1e21)), "-1e+21");
  EXPECT_EQ(Print(Value(0.0)), "0");
  EXPECT_EQ(Print(Value(List{1, "a", nullptr})), "[1 a <nil>]");
  EXPECT_EQ(Print(Value(Map{{"k", true}})), "map[k:true]");
  EXPECT_EQ(Print(Value(lib::Time::FromUnixUTC(0))), "1970-01-01 00:00:00 +0000");
  EXPECT_FALSE(Value(List{}).Truth());
  EXPECT_FALSE(Value("").Truth());
  EXPECT_TRUE(Value(Record{}).Truth());
  EXPECT_TRUE(Value(lib::Time()).Truth());
  // Field order is kept, B before A. The 5000 ns become .000005, and the offset of 3600 s moves
  // midnight to 01:00:00 with +01:00.
  auto j = ToJSON(Value(Record{{"B", 1}, {"A", List{lib::Time(0, 5000, 3600)}}}));
  ASSERT_TRUE(j);
  EXPECT_EQ(boost::json::serialize(*j), R"({"B":1,"A":["1970-01-01T01:00:00.000005+01:00"]})");
  // A function has no JSON form, so the conversion reports failure.
  EXPECT_FALSE(ToJSON(Value(Function([](Args) -> Result { return 1; }))));
}

}  // namespace
}  // namespace lib::tmpl

namespace lib::tmpl {
namespace {

// The value becomes the dot of the whole template, in place of the shared Data().
struct EscapeCase {
  std::string text;
  Value value;
  std::string want;
};

// Each hostile value must come out inert where it lands; trusted values pass
// only where their trust applies.
TEST(TemplateEscaping, HostileValuesComeOutInert) {
  const std::string script = "<script>alert(1)</script>";
  // ZgotmplZ is the harmless word put where a value is refused; in a URL it follows a #. Trust is
  // bound to its place: HTML passes inside <p>, but is escaped in <textarea> and in an attribute.
  // A URL value skips the scheme filter and is still normalised, so ok() becomes ok%28%29. The
  // filter applies at the start of a URL, which is why "javascript:x" after /peer/ stays as path
  // text. In onclick two layers apply: the value is first quoted as a script string, then its
  // quotes are escaped for the attribute.
  const EscapeCase cases[] = {
      // element text and RCDATA
      {"<p>{{.}}</p>", script, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", HTML{"<b>bold</b>"}, "<p><b>bold</b></p>"},
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", HTML{"</textarea><b>"},
       "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
      {"<p>{{.}}</p>",
       "Gr\xc3\xbc\xc3\x9f"
       "e & 'x'",
       "<p>Gr\xc3\xbc\xc3\x9f"
       "e &amp; &#39;x&#39;</p>"},
      // attribute values
      {"<input value=\"{{.}}\">", "\" onmouseover=\"alert(1)",
       "<input value=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<input value='{{.}}'>", "' onfocus='x", "<input value='&#39; onfocus=&#39;x'>"},
      {"<input value={{.}}>", "a onmouseover=alert(1)",
       "<input value=a&#32;onmouseover&#61;alert(1)>"},
      {"<input value={{.}}>", "", "<input value=ZgotmplZ>"},
      {"<p title=\"{{.}}\">", HTML{"<b>"}, "<p title=\"&lt;b&gt;\">"},
      // URLs: scheme filter at the start, normalised path, escaped query
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JaVaScRiPt:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href={{.}}>", "data:text/html,<script>", "<a href=#ZgotmplZ>"},
      {"<form action=\"{{.}}\">", "vbscript:x", "<form action=\"#ZgotmplZ\">"},
      {"<div data-url=\"{{.}}\">", "javascript:x", "<div data-url=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "https://ex.com/a b?q=\"1\"",
       "<a href=\"https://ex.com/a%20b?q=%221%22\">"},
      {"<a href=\"{{.}}\">", "mailto:me@ex.com", "<a href=\"mailto:me@ex.com\">"},
      {"<a href=\"{{.}}\">", URL{"javascript:ok()"}, "<a href=\"javascript:ok%28%29\">"},
      {"<a href=\"/peer/{{.}}\">", "javascript:x\" y", "<a href=\"/peer/javascript:x%22%20y\">"},
      {"<a href=\"/s?q={{.}}\">", "a&b c\"\xc3\xbc", "<a href=\"/s?q=a%26b%20c%22%c3%bc\">"},
      {"<img srcset=\"{{.}}\">", "javascript:x 1x", "<img srcset=\"#ZgotmplZ\">"},
      {"<img srcset=\"{{.}}\">", "/a.png 1x, /b\".png 2x",
       "<img srcset=\"/a.png 1x, /b%22.png 2x\">"},
      // script elements and event handlers
      {"<script>var x = {{.}};</script>", "</script><b>",
       "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
      {"<script>var x = {{.}};</script>", List{1, "a", true},
       "<script>var x = [1,\"a\",true];</script>"},
      {"<script>f({{.}})</script>", 5, "<script>f( 5 )</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"; alert(1); //",
       "<script>var s = \"\\u0022; alert(1); \\/\\/\";</script>"},
      {"<script>var s = '{{.}}';</script>", "'</script>\xe2\x80\xa8",
       "<script>var s = '\\u0027\\u003c\\/script\\u003e\\u2028';</script>"},
      {"<script>var r = /{{.}}/;</script>", ".*", "<script>var r = /\\.\\*/;</script>"},
      {"<script>var t = `{{.}}`;</script>", "${alert(1)}`",
       "<script>var t = `\\u0024{alert(1)}\\u0060`;</script>"},
      {"<button onclick=\"f({{.}})\">", "');alert(1)//",
       "<button onclick=\"f(&#34;&#39;);alert(1)//&#34;)\">"},
      {"<script>// {{.}}\nx</script>", script, "<script>// \nx</script>"},
      // style elements and attributes
      {"<style>p { color: {{.}} }</style>", "red", "<style>p { color: red }</style>"},
      {"<style>p { color: {{.}} }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{.}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "1px; background: url(x)", "<p style=\"width: ZgotmplZ\">"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "\"</style>",
       "<style>p { font-family: \"\\22\\3c\\2fstyle\\3e \" }</style>"},
      {"<p style=\"background: url({{.}})\">", "javascript:x",
       "<p style=\"background: url(#ZgotmplZ)\">"},
      // attribute names from values
      {"<input {{.}}=\"x\">", "onclick", "<input ZgotmplZ=\"x\">"},
      {"<input {{.}}>", "disabled", "<input disabled>"},
      {"<a {{.}}=\"x\">", "href", "<a ZgotmplZ=\"x\">"},
      {"<input {{.}}>", "x onclick=alert(1)", "<input ZgotmplZ>"},
      // script and style written with character references are followed as such
      {"<button onclick=\"alert(&quot;{{.}}&quot;)\">", ");evil(",
       "<button onclick=\"alert(&quot;);evil(&quot;)\">"},
      {"<a onclick='f(&#39;{{.}}&#39;)'>", "'", "<a onclick='f(&#39;\\u0027&#39;)'>"},
      // element names from values
      {"<{{.}} class=\"x\">", "img src=x onerror=alert(1)", "<ZgotmplZ class=\"x\">"},
      {"<{{.}}>", "script", "<ZgotmplZ>"},
      {"<{{.}}></{{.}}>", "Section", "<section></section>"},
      {"<h{{.}}>", 2, "<h2>"},
      // comments in the template never reach the output
      {"a<!-- secret {{.}} -->b", "v", "ab"},
      // a template called from an attribute is escaped for the attribute
      {"{{define \"v\"}}{{.}}{{end}}<a title=\"{{template \"v\" .}}\" href=\"{{template \"v\" "
       ".}}\">",
       "javascript:\"x\"", "<a title=\"javascript:&#34;x&#34;\" href=\"#ZgotmplZ\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render1(c.text, c.value), c.want) << c.text;
}

// The escaper must know the context at every point whichever way the data goes. After {{if
// .}}x{{end}} in a script, a slash divides if x was written and opens a regexp if not, so the
// template is refused. The same holds for a URL that may or may not have reached its query.
TEST(TemplateEscaping, AmbiguousContextsAreRefused) {
  const Case cases[] = {
      {"{{if .}}<a href=\"{{end}}x", "{{if}} branches end in different contexts"},
      {"<a href=\"{{.}}", "ends in a non-text context"},
      {"{{range .}}<p title=\"{{end}}\">", "{{range}} branches end in different contexts"},
      {"<a href=\"{{if .}}?{{end}}{{.}}\">", "ambiguous context within a URL"},
      {"<script>{{if .}}x{{end}}/{{.}}</script>", "could start a division or regexp"},
      {"<a \"{{.}}\">", "bad character in attribute name"},
      {"{{define \"r\"}}{{if .}}a{{template \"r\" .}}{{end}}/{{end}}<script>{{template \"r\" "
       "1}}</script>",
       "cannot compute output context"},
  };
  for (const auto& c : cases) {
    std::string got = Render1(c.text, Value(1));
    // The message has to stand at the very start: the refusal comes before any output, even where
    // plain text such as <a href= precedes the doubtful spot.
    EXPECT_TRUE(got.starts_with("EXEC: template: ")) << c.text << " -> " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
}

}  // namespace
}  // namespace lib::tmpl
