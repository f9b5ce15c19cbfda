// The Prometheus text exposition format (version 0.0.4), written: a family's
// HELP and TYPE lines, then its samples, each a name, labels and a value.
// Label values and help texts are escaped as the format asks (backslash,
// line feed and, in labels, the double quote) and made valid UTF-8, so no
// outside text (a peer's name) can end a line, a label or the answer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label names (fixed by the program) and their values, in the order written.
using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // Starts a family: name is a valid metric name (a counter's ends in
  // "_total", as its samples are named), type "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family begun last.
  void Sample(const Labels& labels, int64_t value);
  void Sample(int64_t value) { Sample({}, value); }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string name_;  // the sample name of the family begun last
};

// A label value as the format writes it between its quotes.
std::string EscapeLabelValue(std::string_view value);
// A help text as the format writes it after the name.
std::string EscapeHelp(std::string_view help);

}  // namespace lib::metrics
