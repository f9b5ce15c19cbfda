// Page rendering: the layout and one page template, parsed once per page
// (for every request in "dev" builds).
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "config/settings.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "internal/tunnel/expiry.h"
#include "lib/fs/file.h"
#include "lib/http/message.h"
#include "lib/log/log.h"
#include "lib/template/template.h"

namespace handlers {

namespace tmpl = lib::tmpl;

namespace {

constexpr std::string_view kLayout = "layout";
constexpr std::string_view kExtension = ".html";

// The text of a template: from disk in "dev" builds, else built in.
lib::Result<std::string> TemplateText(std::string_view name) {
  std::string path = "handlers/" + std::string(name) + std::string(kExtension);
  if (config::Mode == "dev") {
    auto disk = lib::fs::ReadFileText(path);
    if (!disk) return lib::Fail(disk.error());
    return *disk;
  }
  auto text = TemplateFs.Open(path);
  if (!text) return lib::Fail("open " + path + ": file does not exist");
  return std::string(*text);
}

lib::Result<void> ParseInto(tmpl::Set& set, std::string_view name) {
  auto text = TemplateText(name);
  if (!text) return lib::Fail(text.error());
  if (auto parsed = set.Parse(name, *text); !parsed) return lib::Fail(parsed.error());
  return {};
}

// A parsed page and the size of its last rendering: the next one starts in a
// buffer that big, so it grows without copies, and a small page takes a small
// block (a fixed large one is mapped and unmapped by the allocator on every
// render, which on a busy console costs more than the rendering).
struct Page {
  explicit Page(tmpl::FuncMap funcs) : set(std::move(funcs)) {}
  tmpl::Set set;
  mutable std::atomic<size_t> lastSize{0};
};
using ParsedPage = std::shared_ptr<const Page>;

lib::Result<ParsedPage> ParsePage(std::string_view name) {
  auto page = std::make_shared<Page>(getFuncMap());
  for (std::string_view n : {kLayout, name}) {
    if (auto ok = ParseInto(page->set, n); !ok) return lib::Fail(ok.error());
  }
  return page;
}

// The layout with the page: built-in templates never change, so each page is
// parsed once and its set shared by every connection (a parsed set is
// read-only and renders on many threads at once). "dev" builds parse the
// files on disk for every request, so an edit shows at once. A page that
// fails to parse is not kept: only built-in pages fill the table.
lib::Result<ParsedPage> PageSet(std::string_view name) {
  if (config::Mode == "dev") return ParsePage(name);
  static std::mutex mu;
  static std::map<std::string, ParsedPage, std::less<>> parsed;
  std::lock_guard lock(mu);
  if (auto it = parsed.find(name); it != parsed.end()) return it->second;
  auto page = ParsePage(name);
  if (page) parsed.emplace(std::string(name), *page);
  return page;
}

}  // namespace

namespace {

void AddBuildData(PageData& data) {
  data.Set("Version", std::string(config::Version));
  data.Set("Build", std::string(config::Build));
  data.Set("AssetVersion", AssetVersion);
  data.Set("FontCSSURL", std::string(config::FontCSSURL));
  data.Set("FontFilesURL", std::string(config::FontFilesURL));
}

// The page in the layout, with the build's values added to data.
lib::Result<std::string> RenderPage(std::string_view templateName, PageData data) {
  AddBuildData(data);
  auto parsed = PageSet(templateName);
  if (!parsed) return lib::Fail(parsed.error());
  const Page& p = **parsed;
  std::string page;
  size_t last = p.lastSize.load(std::memory_order_relaxed);
  page.reserve(last + last / 8);
  if (auto ok = p.set.Execute(page, kLayout, tmpl::Value(std::move(data))); !ok) return lib::Fail(ok.error());
  p.lastSize.store(page.size(), std::memory_order_relaxed);
  return page;
}

void SendPage(lib::http::ResponseWriter& w, int status, std::string page) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.WriteOwned(std::move(page));
}

void RenderFailed(lib::http::ResponseWriter& w, const lib::Error& err) {
  lib::log::Print(err.reason);
  lib::http::ServerError(w, "the page could not be rendered");
}

// Pages rendered once, by page and variant: entries are never replaced or
// dropped, so the bytes a view reads stay put while it sends them.
using RenderedPage = std::shared_ptr<const std::string>;
lib::Result<RenderedPage> RenderedOnce(std::string_view templateName, std::string_view variant,
                                       const std::function<PageData()>& data) {
  static std::mutex mu;
  static std::map<std::string, RenderedPage, std::less<>> rendered;
  std::string key = std::string(templateName) + '\n' + std::string(variant);
  {
    std::lock_guard lock(mu);
    if (auto it = rendered.find(key); it != rendered.end()) return it->second;
  }
  auto page = RenderPage(templateName, data());
  if (!page) return lib::Fail(page.error());
  std::lock_guard lock(mu);
  return rendered.try_emplace(std::move(key), std::make_shared<const std::string>(std::move(*page))).first->second;
}

}  // namespace

void renderTemplate(lib::http::ResponseWriter& w, std::string_view templateName, PageData data,
                    int status) {
  auto page = RenderPage(templateName, std::move(data));
  if (!page) return RenderFailed(w, page.error());
  SendPage(w, status, std::move(*page));
}

void renderFixedPage(lib::http::ResponseWriter& w, std::string_view templateName, std::string_view variant,
                     const std::function<PageData()>& data) {
  if (config::Mode == "dev") return renderTemplate(w, templateName, data());
  auto page = RenderedOnce(templateName, variant, data);
  if (!page) return RenderFailed(w, page.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(**page);
}

tmpl::Value safeHTML(std::string s) { return tmpl::HTML{std::move(s)}; }
tmpl::Value safeURL(std::string s) { return tmpl::URL{std::move(s)}; }

tmpl::Value AuthData(const gate::Auth& a) {
  return tmpl::Record{{"Username", a.Username}, {"IsAuth", a.IsAuth}, {"IsAdmin", a.IsAdmin}};
}

tmpl::Value PeerData(const config::WgPeer& p) {
  return tmpl::Record{
      {"ID", p.ID},
      {"Name", p.Name},
      {"Enabled", p.Enabled},
      {"WgInterface", p.WgInterface},
      {"FQDN", p.FQDN},
      {"PublicIP", p.PublicIP},
      {"PrivateKey", p.PrivateKey},
      {"PublicKey", p.PublicKey},
      {"PresharedKey", p.PresharedKey},
      {"DNS", p.DNS},
      {"Address", p.Address},
      {"ListenPort", p.ListenPort},
      {"Endpoint", p.Endpoint},
      {"AllowedIPs", p.AllowedIPs},
      {"PostUp", p.PostUp},
      {"PreDown", p.PreDown},
      {"PersistentKeepalive", p.PersistentKeepalive},
      {"Expires", p.Expires},
      {"Reach", p.Reach},
      {"HomeNetworks", p.HomeNetworks},
      // speed limits
      {"RateDown", p.RateDown},
      {"RateUp", p.RateUp},
      {"Expired", !p.Expires.empty() && tunnel::IsExpired(p, lib::Time::Now())},
      // The data quota.
      {"Quota", p.Quota},
      {"QuotaPeriod", p.QuotaPeriod},
      {"QuotaResetDay", p.QuotaResetDay},
  };
}

tmpl::Value ConfigData(const config::Config& c) {
  tmpl::List peers;
  for (const auto& p : c.WgPeers) peers.push_back(PeerData(p));
  return tmpl::Record{
      {"Username", c.Username},
      {"GUID", c.GUID},
      {"LogLevel", c.LogLevel},
      {"Version", c.Version},
      {"Updated", c.Updated},
      {"NetworkCIDR", c.NetworkCIDR},
      {"NetworkCIDR6", c.NetworkCIDR6},
      {"HttpListen", c.HttpListen},
      {"WgInterface", c.WgInterface},
      {"AutoStart", c.AutoStart},
      {"WgSelf", PeerData(c.WgSelf)},
      {"WgPeers", std::move(peers)},
  };
}

}  // namespace handlers
