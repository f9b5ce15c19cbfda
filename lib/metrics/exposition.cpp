/*
 * Builds the metrics text in one growing string. Family writes the header lines and keeps the name
 * that each later Sample prints, so it must come first. Only help texts and label values are
 * escaped; names and types are appended as given.
 */
#include "lib/metrics/exposition.h"

#include "lib/json/writer.h"

namespace lib::metrics {

namespace {

std::string Escape(std::string_view text, bool quote) {
  std::string valid = lib::json::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    // Without this, a label value ending in a backslash would escape its own closing quote.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  // A copy, since the caller's view may be gone when Sample runs.
  name_ = std::string(name);
  out_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Sample(const Labels& labels, int64_t value) {
  out_ += name_;
  for (size_t i = 0; i < labels.size(); ++i) {
    // One label a with value x and the number 3 give name{a="x"} 3.
    out_.append(i == 0 ? "{" : ",").append(labels[i].first).append("=\"");
    out_.append(EscapeLabelValue(labels[i].second)).append("\"");
  }
  if (!labels.empty()) out_ += '}';
  out_.append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace lib::metrics
