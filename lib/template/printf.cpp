// printf for templates: the verbs and flags templates use, with fmt's
// "%!verb(kind=value)" texts for mismatches instead of failing.
#include <fmt/format.h>

#include "lib/template/builtins.h"

namespace lib::tmpl {
namespace {

// Limit for both width and precision. It is tested after each digit, so n is at most 1000000
// before the next multiplication and 10000009 after it, which fits an int.
constexpr int kMaxWidth = 1000000;

// What one directive asks for. A width or precision of -1 means none was written, which differs
// from 0: "%.f" sets precision 0, "%f" leaves it at -1.
struct Directive {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1, precision = -1;
  char verb = 0;
};

// Reads flags, width, precision and verb after a '%'; false on an oversized number.
bool ReadDirective(std::string_view f, size_t& i, Directive& s, std::string& out) {
  // Flags may come in any order and repeat. A '0' here is a flag, so "%05d" gives zero and width
  // 5, while the zero in "%10d" belongs to the number.
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == '-')
      s.minus = true;
    else if (c == '+')
      s.plus = true;
    else if (c == ' ')
      s.space = true;
    else if (c == '#')
      s.sharp = true;
    else if (c == '0')
      s.zero = true;
    else
      break;
  }
  // Without a digit at i this succeeds and leaves n as it was, which is how a missing width stays
  // -1 and a bare '.' keeps precision 0.
  auto number = [&](int& n) {
    if (i >= f.size() || f[i] < '0' || f[i] > '9') return true;
    n = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      n = n * 10 + (f[i++] - '0');
      if (n > kMaxWidth) return false;
    }
    return true;
  };
  // On failure i stands behind the digit that broke the limit, and Sprintf goes on from there:
  // "%10000000d" prints "%!(BADWIDTH)d" and uses up no argument.
  if (!number(s.width)) return out.append("%!(BADWIDTH)"), false;
  if (i < f.size() && f[i] == '.') {
    ++i;
    s.precision = 0;
    if (!number(s.precision)) return out.append("%!(BADPREC)"), false;
  }
  if (i >= f.size()) return out.append("%!(NOVERB)"), false;
  s.verb = f[i++];
  return true;
}

// Width counts bytes and is filled with spaces; the zero flag has no effect here. The size test
// comes before the subtraction, which is unsigned and would wrap for a body longer than the width.
void Pad(std::string& out, std::string_view body, const Directive& s) {
  size_t n = s.width > 0 && static_cast<size_t>(s.width) > body.size() ? s.width - body.size() : 0;
  if (!s.minus) out.append(n, ' ');
  out.append(body);
  if (s.minus) out.append(n, ' ');
}

// Builds a fmt pattern in the order fmt's grammar demands: alignment, sign, '#', '0', width,
// precision, type. "%+08.3f" becomes "{:+08.3f}". Plus wins over space, and minus over zero.
// Integers pass precision = false because fmt rejects a precision for them.
std::string NumberPattern(const Directive& s, char type, bool precision) {
  std::string pattern = "{:";
  if (s.minus) pattern += '<';
  if (s.plus)
    pattern += '+';
  else if (s.space)
    pattern += ' ';
  if (s.sharp) pattern += '#';
  if (s.zero && !s.minus) pattern += '0';
  if (s.width > 0) pattern += std::to_string(s.width);
  if (precision && s.precision >= 0) pattern += "." + std::to_string(s.precision);
  pattern += type;
  return pattern + "}";
}

// fmt rejects a few flag combinations by throwing; they print as a bad pattern.
template <typename T>
void Fmt(std::string& out, const std::string& pattern, T v) {
  try {
    // The text is complete before it is appended, so a throw leaves no half-written number in out.
    out += fmt::format(fmt::runtime(pattern), v);
  } catch (const fmt::format_error&) {
    out += "%!(BADSPEC)";
  }
}

void BadVerb(std::string& out, const Directive& s, const Value& v) {
  out.append("%!").push_back(s.verb);
  out.append("(").append(KindName(v.kind())).append("=");
  AppendPrint(out, v, true);
  out.append(")");
}

// n is the number held in v; v itself is needed for the mismatch text alone. Precision is ignored
// for integers.
void FormatInt(std::string& out, const Directive& s, int64_t n, const Value& v) {
  switch (s.verb) {
    case 'd':
    case 'v': Fmt(out, NumberPattern(s, 'd', false), n); return;
    case 'x':
    case 'X':
    case 'o':
    case 'b': Fmt(out, NumberPattern(s, s.verb, false), n); return;
    case 'c': {
      std::string body;
      AppendRune(body, n);
      return Pad(out, body, s);
    }
    case 'q': {
      std::string body = "'";
      AppendRune(body, n);
      return Pad(out, body + "'", s);
    }
    default: BadVerb(out, s, v);
  }
}

void FormatFloat(std::string& out, const Directive& s, double d, const Value& v) {
  switch (s.verb) {
    case 'v':
      // Without a precision the value prints as Print gives it, with just width and minus applied.
      // With one, 'v' acts as 'g': "%.3v" of 3.14159 gives 3.14.
      if (s.precision < 0) return Pad(out, Print(v), s);
      [[fallthrough]];
    case 'g':
    case 'G':
      if (s.precision < 0) return Pad(out, Print(v), s);
      Fmt(out, NumberPattern(s, s.verb == 'v' ? 'g' : s.verb, true), d);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      Directive t = s;
      if (t.precision < 0) t.precision = 6;
      Fmt(out, NumberPattern(t, s.verb, true), d);
      return;
    }
    default: BadVerb(out, s, v);
  }
}

void FormatText(std::string& out, const Directive& s, std::string_view t, const Value& v) {
  switch (s.verb) {
    case 's':
    case 'v': {
      // Precision cuts text to that many bytes: "%.3s" of "abcdef" gives "abc".
      if (s.precision >= 0 && static_cast<size_t>(s.precision) < t.size())
        t = t.substr(0, s.precision);
      return Pad(out, t, s);
    }
    case 'q': return Pad(out, Quote(t), s);
    case 'x':
    case 'X': {
      std::string body;
      const char* digits = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // The byte must be unsigned: a negative char would shift to a negative index into digits.
      // "Hi" becomes "4869".
      for (unsigned char c : t) body.append({digits[c >> 4], digits[c & 15]});
      return Pad(out, body, s);
    }
    default: BadVerb(out, s, v);
  }
}

void FormatOne(std::string& out, const Directive& s, const Value& v) {
  if (auto* n = v.AsInt()) return FormatInt(out, s, *n, v);
  if (auto* d = v.AsFloat()) return FormatFloat(out, s, *d, v);
  if (auto* t = v.Text()) return FormatText(out, s, *t, v);
  if (auto* b = v.AsBool(); b && (s.verb == 't' || s.verb == 'v')) {
    return Pad(out, *b ? "true" : "false", s);
  }
  // A bool gets here when its verb was neither 't' nor 'v', so it falls through to BadVerb even
  // for 's'. Kinds without a formatter of their own accept both 'v' and 's'.
  if (s.verb == 'v' || (s.verb == 's' && !v.AsBool())) {
    std::string body;
    AppendPrint(body, v, true);
    return Pad(out, body, s);
  }
  BadVerb(out, s, v);
}

}  // namespace

std::string Sprintf(std::string_view f, Args args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    out.append(f.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    if (i < f.size() && f[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Directive s;
    // The error text is already in out and next has not moved, so the following directive still
    // gets this argument.
    if (!ReadDirective(f, i, s, out)) continue;
    if (next >= args.size()) {
      out.append("%!").append(1, s.verb).append("(MISSING)");
      continue;
    }
    FormatOne(out, s, args[next++]);
  }
  // Arguments left over are listed with their kinds after the finished text, separated by commas.
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(KindName(args[k].kind())).append("=");
      AppendPrint(out, args[k], true);
    }
    out.append(")");
  }
  return out;
}

}  // namespace lib::tmpl
