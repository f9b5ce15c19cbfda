/*
 * Finds the handler for a request path. Routes keep their full path, parent prefixes included, so
 * Match hands the same path down to sub-routers and wraps the handler it gets back in middleware
 * on the way out; a parent's middleware therefore runs outside its sub-router's. Nothing here
 * locks, so registration must be over before requests are served from several threads.
 */
#include "lib/http/router.h"

#include "lib/http/url.h"

namespace lib::http {

namespace {

// Empty pieces are kept: "/a/" gives "", "a" and "", so a trailing slash matters to a match.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t slash = path.find('/', i);
    out.push_back(path.substr(i, slash - i));
    if (slash == std::string_view::npos) return out;
    i = slash + 1;
  }
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  for (std::string_view seg : Split(pattern)) {
    size_t open = seg.find('{');
    size_t close = seg.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      segments_.push_back(Segment{std::string(seg), {}, {}});
      continue;
    }
    segments_.push_back(Segment{std::string(seg.substr(0, open)),
                                std::string(seg.substr(open + 1, close - open - 1)),
                                std::string(seg.substr(close + 1))});
  }
}

bool Pattern::Match(std::string_view path, std::map<std::string, std::string>& vars) const {
  std::vector<std::string_view> parts = Split(path);
  if (parts.size() != segments_.size()) return false;
  // Variables are gathered apart, so that a pattern failing at a later segment leaves vars
  // untouched.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = segments_[i];
    std::string_view part = parts[i];
    if (s.var.empty()) {
      if (part != s.literal) return false;
      continue;
    }
    size_t fixed = s.literal.size() + s.suffix.size();
    // The size test refuses an empty variable and keeps literal and suffix from overlapping. For
    // "{fn}.png", "map.png" has 7 characters against 4 fixed, leaving "map".
    if (part.size() <= fixed || !part.starts_with(s.literal) || !part.ends_with(s.suffix)) {
      return false;
    }
    found[s.var] = std::string(part.substr(s.literal.size(), part.size() - fixed));
  }
  // A name already in vars keeps its earlier value.
  vars.merge(found);
  return true;
}

void Router::Handle(std::string_view pattern, Handler h) {
  Route r;
  r.pattern = std::make_unique<Pattern>(base_ + std::string(pattern));
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::HandlePrefix(std::string_view prefix, Handler h) {
  Route r;
  r.prefix = base_ + std::string(prefix);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

Router& Router::Sub(std::string_view prefix) {
  Route r;
  r.sub = std::make_unique<Router>();
  // For "/api/" the base becomes "/api", so a pattern "/x" joins as "/api/x", while the route's
  // prefix keeps its slash.
  r.sub->base_ = TrimTrailingSlashes(base_ + std::string(prefix));
  r.prefix = base_ + std::string(prefix);
  routes_.push_back(std::move(r));
  // The sub-router is held by pointer, so this reference survives later growth of routes_.
  return *routes_.back().sub;
}

void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

Handler Router::Match(std::string_view path, std::map<std::string, std::string>& vars) const {
  for (const Route& route : routes_) {
    Handler h;
    if (route.sub) {
      if (path.starts_with(route.prefix)) h = route.sub->Match(path, vars);
    } else if (route.pattern) {
      if (route.pattern->Match(path, vars)) h = route.handler;
    } else if (path.starts_with(route.prefix)) {
      h = route.handler;
    }
    // A sub-router without a match does not end the search; later routes are still tried.
    if (!h) continue;
    // Wrapping from the last to the first makes the middleware added first the outermost. It
    // happens at each match, so Use also affects routes registered before it.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
    return h;
  }
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    w.header().Set("Location", PathWithQuery(clean, r.rawQuery));
    w.WriteHeader(301);
    return;
  }
  Handler h = Match(r.path, r.vars);
  if (!h) return NotFound(w, r);
  h(w, r);
}

Handler Router::AsHandler() const {
  // Holds a bare pointer to this router, which must outlive the handler.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace lib::http
