// Page rendering. Until the template engine is in, pages answer 501.
#include "handlers/render.h"

#include "config/settings.h"

namespace handlers {

void renderTemplate(lib::http::ResponseWriter& w, std::string_view templateName, PageData data) {
  data["Version"] = std::string(config::Version);
  data["Build"] = std::string(config::Build);
  lib::http::Error(w, std::string(templateName) + ": this page is not available yet", 501);
}

std::any AuthData(const utils::Auth& a) { return a; }
std::any ConfigData(const config::Config& c) { return c; }

}  // namespace handlers
