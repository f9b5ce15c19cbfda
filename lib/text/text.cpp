/*
 * Trims, splits, escapes and compares text byte by byte, independent of the locale. The trimming
 * and list functions return views into the caller's text, which must outlive them, while the
 * others build new strings. SplitList takes its trimming as a function, and ListItems filters what
 * SplitList returns.
 */
#include "lib/text/text.h"

namespace lib::text {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Length of the white-space character starting s (0 if none).
size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // White space beyond ASCII is matched as whole UTF-8 sequences, so a stray 0x85 or 0xA0 byte
  // does not count.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Length of the white-space character ending s (0 if none).
size_t SpaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail: for " a" with n = 2 the start is a space of length 1,
    // which is not at the end.
    if (SpaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsControl(char c) {
  // As a signed char, UTF-8 bytes from 0x80 on would be negative and pass for control characters.
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      // A literal plus goes to the branch below and becomes "%2B", so it stays distinct from a
      // blank: "a b+c" gives "a+b%2Bc".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 15]);
    }
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitList(std::string_view list, Trim trim) {
  std::vector<std::string_view> items;
  for (;;) {
    size_t comma = list.find(',');
    items.push_back(trim(list.substr(0, comma)));
    // The end is tested after the push, so text after the last comma counts as an item even when
    // empty: "a," gives {"a", ""}.
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> ListItems(std::string_view list, Trim trim) {
  std::vector<std::string_view> items = SplitList(list, trim);
  // Items are already trimmed here, so those of blanks alone go too.
  std::erase_if(items, [](std::string_view item) { return item.empty(); });
  return items;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so different sizes settle it at once. Bytes
  // outside ASCII must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Tabs and line breaks are dropped without a blank in their place: "a", tab, "b" becomes "ab".
std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!IsControl(c)) out.push_back(c);
  }
  return out;
}

}  // namespace lib::text
