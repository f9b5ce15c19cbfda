// Page rendering: the layout and a page template from the built-in tree,
// parsed once per page with the function map (from disk and for every request
// in "dev" builds), and the records as the values templates read.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "access/session.h"
#include "config/config.h"
#include "lib/http/message.h"
#include "lib/template/value.h"

namespace handlers {

// Text keys to the values a page shows.
using PageData = lib::tmpl::Map;

// Renders the page template templateName inside the layout into w with
// status; adds "Version", "Build", "AssetVersion" (and the web-font
// addresses) to data. A
// template that cannot be read, parsed or executed is logged and answered
// with a short 500, never an empty or half page.
void renderTemplate(lib::http::ResponseWriter& w, std::string_view templateName, PageData data,
                    int status = 200);

// Renders like renderTemplate (status 200), for a page whose bytes depend on
// nothing but the build and `variant`: built-in builds render each variant
// once and send those bytes to every later view; "dev" builds render every
// time. data is asked for only when the page is rendered.
void renderFixedPage(lib::http::ResponseWriter& w, std::string_view templateName, std::string_view variant,
                     const std::function<PageData()>& data);

// The functions templates may call: timeago, human, humandec, date, recent,
// safehtml, safeurl, escape, pprint, split, join.
lib::tmpl::FuncMap getFuncMap();
lib::tmpl::Value safeHTML(std::string s);
lib::tmpl::Value safeURL(std::string s);

// The records as template values, fields in declared order. The password
// hash is left out of the configuration: no page has a use for it.
lib::tmpl::Value AuthData(const gate::Auth& a);
lib::tmpl::Value PeerData(const config::WgPeer& p);
lib::tmpl::Value ConfigData(const config::Config& c);
// The HTTPS switch, the listener and its certificate, as the server and help pages show them.
lib::tmpl::Value HttpsData(const config::Config& c);
// What the server page shows of metrics: whether they are on.
lib::tmpl::Value MetricsData(const config::Config& c);

}  // namespace handlers
