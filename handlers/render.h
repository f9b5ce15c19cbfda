// Page rendering: the layout and a page template, filled from the page data.
#pragma once
#include <any>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "lib/http/message.h"
#include "utils/session.h"

namespace handlers {

// Text keys to the values a page shows.
using PageData = std::map<std::string, std::any>;

// Renders the page template templateName inside the layout into w; adds
// "Version" and "Build" to data. Failures are logged.
void renderTemplate(lib::http::ResponseWriter& w, std::string_view templateName, PageData data);

// The records as page values.
std::any AuthData(const utils::Auth& a);
std::any ConfigData(const config::Config& c);

}  // namespace handlers
