// The request router: routes tried in registration order, the first whose
// pattern matches the whole path wins. A pattern is a literal path with
// variables in braces; "{name}" matches one non-empty path segment, or the part
// of it before a literal suffix ("{fn}.png"), never a "/". A sub-router is one
// route of its parent that matches only when one of its own routes matches,
// and wraps its handlers in its middleware. Paths are matched decoded, after a
// path not in clean form has been answered with 301 to the cleaned path.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message.h"

namespace lib::http {

using Middleware = std::function<Handler(Handler)>;

// A compiled pattern: one entry per path segment.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  // Whether path matches whole; the variables go to vars.
  bool Match(std::string_view path, std::map<std::string, std::string>& vars) const;

 private:
  struct Segment {
    std::string literal;  // the whole segment, or the text before the variable
    std::string var;      // empty: a literal segment
    std::string suffix;   // literal text after the variable
  };
  std::vector<Segment> segments_;
};

class Router {
 public:
  // Exact path pattern.
  void Handle(std::string_view pattern, Handler h);
  // Every path that starts with prefix.
  void HandlePrefix(std::string_view prefix, Handler h);
  // A sub-router on prefix; the patterns given to it are relative to prefix.
  Router& Sub(std::string_view prefix);
  void Use(Middleware m);

  // Cleans the path (301 when it was not clean), then serves the first match;
  // "404 page not found" when nothing matches.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

  // The handler of the first matching route, middleware applied, with the
  // variables in vars; empty when nothing matches. The path is used as given.
  Handler Match(std::string_view path, std::map<std::string, std::string>& vars) const;

 private:
  struct Route {
    std::unique_ptr<Pattern> pattern;  // exact routes
    std::string prefix;                // prefix routes
    Handler handler;
    std::unique_ptr<Router> sub;
  };
  std::string base_;  // prefix of a sub-router, without trailing slash
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
};

}  // namespace lib::http
