// Renders escaped templates: walks an annotated tree with a data value and
// writes text and escaped values to an output. Reads only immutable trees,
// so any number of renders may run at once over one set.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/template/escape.h"

namespace lib::tmpl {

// Receives rendered text in pieces; returns false to stop the render.
using Writer = std::function<bool(std::string_view)>;

struct Limits {
  int maxDepth = 100;     // nested {{template}} calls
  uint64_t maxSteps = 0;  // nodes visited per render; 0 is no limit
};

// Collects output in a string, or in a buffer passed to a writer in pieces.
class Output {
 public:
  explicit Output(std::string& s) : buf_(s) {}
  explicit Output(const Writer& w) : buf_(own_), writer_(&w) {}
  std::string& buffer() { return buf_; }
  // Hands buffered text to the writer once enough has gathered (all of it
  // when `all`); false when the writer refuses it.
  bool Flush(bool all);

 private:
  std::string own_;
  std::string& buf_;
  const Writer* writer_ = nullptr;
};

// Fails with "template: NAME:LINE: executing "NAME" at <ACTION>: reason";
// what was written before the failure stays in the output.
lib::Result<void> Render(const Compiled& entry, const Value& data, Output& out, const Limits& limits);

}  // namespace lib::tmpl
