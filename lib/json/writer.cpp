/*
 * Turns a Boost.JSON value into text by recursion: Write starts AppendValue at depth 0, and the
 * array and object helpers call back into it one level deeper for their contents. All of them
 * append to one string. A false return travels up through every level with its message in error,
 * and Write then drops the partial text. String escaping and ToValidUTF8 both rely on
 * ValidSequenceLength, so they agree on which bytes are invalid.
 */
#include "lib/json/writer.h"

#include <fmt/format.h>

#include <cmath>

namespace lib::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF included).
size_t ValidSequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only, and the lead byte narrows them: after E0 it must
  // be at least A0, so the overlong E0 80 80 fails, and after ED at most 9F, so the surrogate ED
  // A0 80 fails.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // need counts the bytes after the lead, so i + need is the last index read. A sequence cut off
  // by the end gives 0: for E2 80 at i = 0, 0 + 2 >= 2.
  if (i + need >= s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k <= need; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return need + 1;
}

void AppendNewline(std::string& out, const std::string& indent, int depth) {
  out.push_back('\n');
  for (int d = 0; d < depth; ++d) out.append(indent);
}

// Declared ahead because it and the two container helpers call each other.
bool AppendValue(std::string& out, const boost::json::value& v, const WriteOptions& o,
                 int depth, std::string& error);

bool AppendObject(std::string& out, const boost::json::object& obj, const WriteOptions& o,
                  int depth, std::string& error) {
  out.push_back('{');
  if (obj.empty()) {
    out.push_back('}');
    return true;
  }
  bool first = true;
  for (const auto& member : obj) {
    if (!first) out.push_back(',');
    first = false;
    if (!o.indent.empty()) AppendNewline(out, o.indent, depth + 1);
    AppendString(out, member.key(), o.escapeHTML);
    out.append(o.indent.empty() ? ":" : ": ");
    if (!AppendValue(out, member.value(), o, depth + 1, error)) return false;
  }
  // Back at the container's own depth, so the closing brace lines up with the line that opened it.
  // An empty object returned earlier and stays "{}" even with an indent.
  if (!o.indent.empty()) AppendNewline(out, o.indent, depth);
  out.push_back('}');
  return true;
}

bool AppendArray(std::string& out, const boost::json::array& arr, const WriteOptions& o,
                 int depth, std::string& error) {
  out.push_back('[');
  if (arr.empty()) {
    out.push_back(']');
    return true;
  }
  bool first = true;
  for (const auto& element : arr) {
    if (!first) out.push_back(',');
    first = false;
    if (!o.indent.empty()) AppendNewline(out, o.indent, depth + 1);
    if (!AppendValue(out, element, o, depth + 1, error)) return false;
  }
  if (!o.indent.empty()) AppendNewline(out, o.indent, depth);
  out.push_back(']');
  return true;
}

// Integers have their own kinds and never come here, so this is the only place where writing can
// fail.
bool AppendDouble(std::string& out, double d, std::string& error) {
  if (!std::isfinite(d)) {
    error = fmt::format("json: unsupported value: {}", d);
    return false;
  }
  out.append(fmt::format("{}", d));
  return true;
}

bool AppendValue(std::string& out, const boost::json::value& v, const WriteOptions& o,
                 int depth, std::string& error) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return true;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return true;
    case boost::json::kind::int64: out.append(fmt::format("{}", v.get_int64())); return true;
    case boost::json::kind::uint64: out.append(fmt::format("{}", v.get_uint64())); return true;
    case boost::json::kind::double_: return AppendDouble(out, v.get_double(), error);
    case boost::json::kind::string: AppendString(out, v.get_string(), o.escapeHTML); return true;
    case boost::json::kind::array: return AppendArray(out, v.get_array(), o, depth, error);
    case boost::json::kind::object: return AppendObject(out, v.get_object(), o, depth, error);
  }
  return true;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are escaped whatever escapeHTML says.
    if (seq == "\xE2\x80\xA8") {
      out.append("\\u2028");
    } else if (seq == "\xE2\x80\xA9") {
      out.append("\\u2029");
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Only a first estimate: each invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

lib::Result<std::string> Write(const boost::json::value& v, const WriteOptions& options) {
  std::string out;
  std::string error;
  if (!AppendValue(out, v, options, 0, error)) return lib::Fail(error);
  return out;
}

}  // namespace lib::json
