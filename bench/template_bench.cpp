// Parsing and rendering a layout plus page pair of console size: a navigation
// bar, a form of a dozen fields and a table of 50 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/template/template.h"

namespace {

using namespace lib::tmpl;

// The page text supplies "title", "content" and "scripts". "content" has no default body here, so
// it has to come from another text in the same set. "head" is not defined there and keeps its
// empty default.
const char* kLayout = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no">
  <title>{{block "title" .}}Tarnvel{{end}}</title>
  <link rel="stylesheet" href="/css/bootstrap.min.css">
  <link rel="stylesheet" href="/css/bootstrap-icons.css">
  <link rel="icon" type="image/png" href="/images/tarnvel-16.png" sizes="16x16">
  {{block "head" .}}{{end}}
</head>
<body class="d-flex flex-column min-vh-100">
  <!-- navigation -->
  <nav class="navbar navbar-expand-md navbar-dark bg-dark">
    <a class="navbar-brand" href="/"><img src="/images/tarnvel.svg" alt="Tarnvel" class="logo"> Tarnvel App</a>
    <ul class="navbar-nav ms-auto">
      <li class="nav-item"><a class="nav-link" href="/network">Network</a></li>
      <li class="nav-item"><a class="nav-link" href="/wgstatus">Status</a></li>
      <li class="nav-item"><a class="nav-link" href="/wglog">Syslog</a></li>
      <li class="nav-item"><a class="nav-link" href="/readme">Read Me</a></li>
      {{if .Auth.IsAuth}}<li class="nav-item"><a class="nav-link" href="/logout">Logout</a></li>
      {{else}}<li class="nav-item"><a class="nav-link" href="/login">Login</a></li>{{end}}
    </ul>
  </nav>
  <div class="container content flex-grow-1">{{template "content" .}}</div>
  <footer class="footer"><small class="text-muted">tarnvel v{{.Version}}<br class="d-sm-none"> b{{.Build}}</small></footer>
  <script src="/js/bootstrap.bundle.min.js"></script>
  {{block "scripts" .}}{{end}}
</body>
</html>
)";

// Inside range the dot is the current item, so the cache is reached from the root as $.WgCache and
// looked up by the peer's public key. The byte counts go through human, which Funcs supplies under
// that name.
const char* kPage = R"({{define "title"}}Peer{{end}}
{{define "content"}}
{{- $cfg := .Config -}}
<form method="post" action="/peer/{{.Peer.ID}}">
  <input type="hidden" name="id" value="{{.Peer.ID}}">
  {{range .Fields}}
  <div class="row mb-2">
    <label class="col-sm-3 col-form-label" for="{{.Name}}">{{.Label}}
      {{if .Hint}}<i class="bi bi-info-circle" data-bs-toggle="tooltip" title="{{.Hint}}"></i>{{end}}</label>
    <div class="col-sm-9"><input class="form-control" id="{{.Name}}" name="{{.Name}}" value="{{.Value}}"
      placeholder="{{.Placeholder}}" {{if .Required}}required{{end}}></div>
  </div>
  {{end}}
  <button class="btn btn-primary" name="action" value="save">Save</button>
</form>
<table class="table">
{{range $i, $p := .Peers}}
  <tr class="{{if not $p.Enabled}}text-muted{{end}}">
    <td><a href="/peer/{{$p.ID}}"><i class="bi bi-laptop"></i> {{$p.Name}}</a></td>
    <td title="{{$p.PublicKey}}">{{$p.Address}}</td>
    {{with index $.WgCache $p.PublicKey}}
    <td><i class="bi bi-download"></i> {{human .TransmitBytes}}</td>
    <td><i class="bi bi-upload"></i> {{human .ReceiveBytes}}</td>
    {{end}}
  </tr>
{{end}}
</table>
{{end}}
{{define "scripts"}}<script>var peer = {{.Peer.ID}};</script>{{end}}
)";

FuncMap Funcs() {
  FuncMap f;
  f["human"] = [](Args a) -> Result {
    // The emptiness test comes before a[0], so a call without arguments and one whose first
    // argument yields no integer end in the same error. Further arguments are ignored, and nothing
    // is scaled: 14000 becomes "14000 B".
    const int64_t* n = a.empty() ? nullptr : a[0].AsInt();
    if (!n) return lib::Fail("human needs a byte count");
    return fmt::format("{} B", *n);
  };
  return f;
}

Value PageData() {
  List peers, fields;
  Map cache;
  // The zero record has the same two fields as a real entry, so the names read in the page's with
  // block exist in both.
  cache.zero = Record{{"ReceiveBytes", 0}, {"TransmitBytes", 0}};
  for (int i = 0; i < 50; ++i) {
    // One k, 42 digits and = make 44 characters, the length of a WireGuard public key in base64.
    // The same string must serve as PublicKey and as the cache key.
    std::string key = fmt::format("k{:042}=", i);
    // The angle brackets in the name need escaping in HTML. Peers 0, 3, 6 and so on, 17 of the 50,
    // are disabled, so both outcomes of the row's class test occur.
    peers.push_back(Record{{"ID", fmt::format("id{:018}", i)},
                           {"Name", fmt::format("peer <{}>", i)},
                           {"Address", fmt::format("10.6.0.{}/32", i + 2)},
                           {"PublicKey", key},
                           {"Enabled", i % 3 != 0}});
    // The 25 odd-numbered peers get an entry: peer 7 has 7000 bytes received and 14000 sent, while
    // peer 8 has none.
    if (i % 2) cache.Set(key, Record{{"ReceiveBytes", i * 1000}, {"TransmitBytes", i * 2000}});
  }
  for (int i = 0; i < 12; ++i) {
    // The quotes and the ampersand in Value need escaping inside an attribute. Fields 0, 4 and 8
    // have a hint and 0 to 2 are required, so each if in the form goes both ways.
    fields.push_back(Record{{"Name", fmt::format("field{}", i)},
                            {"Label", fmt::format("Field {}", i)},
                            {"Value", fmt::format("value \"{}\" & more", i)},
                            {"Placeholder", "e.g. 51820"},
                            {"Hint", i % 4 == 0 ? "A hint for this field." : ""},
                            {"Required", i < 3}});
  }
  // The texts find these keys by name, so a rename must be made in both places. IsAuth being true
  // selects the Logout link.
  return Map{{"Auth", Record{{"IsAuth", true}}},
             {"Version", "0.1.3"},
             {"Build", "240213.1011\n"},
             {"Peer", Record{{"ID", "abcdefghij0123456789"}}},
             {"Config", Record{}},
             {"Peers", std::move(peers)},
             {"Fields", std::move(fields)},
             {"WgCache", std::move(cache)}};
}

// What a page request costs: a fresh set, both texts parsed, one render.
void BM_ParseAndRender(benchmark::State& state) {
  // Built ahead of the loop, so its cost stays out of the timing.
  Value data = PageData();
  size_t bytes = 0;
  for (auto _ : state) {
    Set set(Funcs());
    // Both texts go into one set because the layout calls "content", which the page defines.
    if (!set.Parse("layout", kLayout) || !set.Parse("peer", kPage)) state.SkipWithError("parse");
    std::string out;
    if (!set.Execute(out, "layout", data)) state.SkipWithError("execute");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // kIsRate divides the count by the measured time: 2000 iterations in 0.5 s show as 4000. The
  // page size below has no flag and is shown as it is.
  state.counters["renders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["page bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ParseAndRender);

// Rendering alone, with the parsed and escaped set kept.
void BM_Render(benchmark::State& state) {
  Value data = PageData();
  // With parsing done here, the loop times Execute and the growth of a new output string.
  Set set(Funcs());
  if (!set.Parse("layout", kLayout) || !set.Parse("peer", kPage)) state.SkipWithError("parse");
  for (auto _ : state) {
    std::string out;
    if (!set.Execute(out, "layout", data)) state.SkipWithError("execute");
    benchmark::DoNotOptimize(out);
  }
  state.counters["renders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Render);

// Building the page data a handler hands over.
void BM_BuildData(benchmark::State& state) {
  // The temporary dies within its iteration, so freeing the data is timed along with building it.
  for (auto _ : state) benchmark::DoNotOptimize(PageData());
}
BENCHMARK(BM_BuildData);

}  // namespace
