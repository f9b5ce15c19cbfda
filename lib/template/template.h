// A set of HTML templates in the Go text/template dialect with contextual
// auto-escaping: every value is escaped for where it lands (element text,
// attribute, URL, script, style), decided once per position.
//
//   lib::tmpl::Set set(funcs);                 // function map over the built-ins
//   set.Parse("layout", layoutText);           // each text in order: a later
//   set.Parse("network", pageText);            //   define or block replaces an earlier one
//   std::string html;
//   auto ok = set.Execute(html, "layout", data);   // or a Writer for streaming
//
// Parsing must finish before the first Execute (later Parse calls fail);
// from then on the set is read-only and Execute may run on many threads.
// Errors are texts: "template: NAME:LINE: ..." for parse errors; an execution
// error stops the output where it happened and keeps what was written.
#pragma once
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/template/exec.h"
#include "lib/template/value.h"

namespace lib::tmpl {

class Set {
 public:
  // `funcs` is laid over the built-in functions (and, or, not, eq, ne, lt, le,
  // gt, ge, index, len, call, print, printf, println, html, js, urlquery).
  explicit Set(FuncMap funcs = {});
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Parses `text`: its body becomes the template `name`, each define or block
  // in it a template of its own name. A failed parse changes nothing.
  lib::Result<void> Parse(std::string_view name, std::string_view text);

  bool Has(std::string_view name) const;

  // Renders the template `name` with `data` as dot.
  lib::Result<void> Execute(std::string& out, std::string_view name, const Value& data) const;
  lib::Result<void> Execute(const Writer& out, std::string_view name, const Value& data) const;

  // Bounds for templates that are not trusted to end quickly.
  void SetLimits(Limits limits) { limits_ = limits; }

 private:
  lib::Result<const Compiled*> Entry(std::string_view name) const;
  lib::Result<void> Run(Output& out, std::string_view name, const Value& data) const;

  FuncMap funcs_;
  bool userAnd_ = false, userOr_ = false;  // and/or replaced: no lazy evaluation
  Limits limits_;
  TreeMap trees_;
  // The first Execute seals the set: one slot per template, fixed from then
  // on. A slot is filled under mu_ by the first render of that template and
  // read without a lock after.
  mutable std::mutex mu_;
  mutable EscapeStore store_;
  mutable std::map<std::string, std::atomic<const Compiled*>, std::less<>> entries_;
  mutable std::atomic<bool> sealed_{false};
};

}  // namespace lib::tmpl
