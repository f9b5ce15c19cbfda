/*
 * Follows template text through HTML, JavaScript, CSS and URLs the way a browser reads them, to
 * learn where each value lands and which escapers it needs. AfterText feeds a text to StepText
 * until it is used up; StepText deals with end tags and the ends of attribute values and leaves
 * the rest to Transition, which picks a function by state. AfterValue does the same job for a
 * value standing between two texts: it pushes the escapers and returns the context that follows.
 * Context is passed by value and nothing is shared between calls. An error is itself a context,
 * and it ends the walk.
 */
#include "lib/template/transition.h"

#include <algorithm>
#include <array>
#include <vector>

#include "lib/template/attr_kind.h"
#include "lib/text/text.h"

namespace lib::tmpl {
namespace {

// Result of one step. n may be 0 if c changes, as when TAfterName hands a '>' on to TTag; callers
// treat 0 bytes with an unchanged context as an error, since they would loop forever.
struct Step {
  Context c;
  size_t n;  // bytes consumed
};

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// Bytes from 0x80 up are parts of UTF-8 characters and count as identifier parts, so the end of a
// word such as "éin" is not mistaken for the keyword "in".
bool IsJSIdentPart(char c) {
  return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string Lower(std::string_view s) { return lib::text::LowerASCII(std::string(s)); }

size_t EatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpaceByte(s[i])) ++i;
  return i;
}

// Starts from a default Context, so delimiter, URL part and JS context are dropped. That suits
// moves between tags and content; steps inside an attribute value change a copy of c instead and
// so keep its delimiter.
Context Make(State s, Element e = Element::None, AttrKind a = AttrKind::Plain) {
  Context c;
  c.state = s;
  c.element = e;
  c.attr = a;
  return c;
}

// A tag name at s[i]: its end and the element whose content is special.
std::pair<size_t, Element> EatTagName(std::string_view s, size_t i) {
  // An unchanged position tells the caller that no name starts here.
  if (i >= s.size() || !IsAlpha(s[i])) return {i, Element::None};
  size_t j = i + 1;
  while (j < s.size()) {
    if (IsAlnum(s[j])) {
      // A ':' or '-' belongs to the name just when a letter or digit follows, so "my-tag" is read
      // whole, while "a-" ends after the "a".
      ++j;
    } else if ((s[j] == ':' || s[j] == '-') && j + 1 < s.size() && IsAlnum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  std::string name = Lower(s.substr(i, j - i));
  Element e = name == "script"     ? Element::Script
              : name == "style"    ? Element::Style
              : name == "textarea" ? Element::Textarea
              : name == "title"    ? Element::Title
                                   : Element::None;
  return {j, e};
}

// The end of an attribute name starting at s[i], or npos for a character
// no attribute name may hold.
size_t EatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (IsSpaceByte(c) || c == '=' || c == '>') return j;
    // npos is kept apart from a plain end: quotes and '<' make the name invalid, while white
    // space, '=' and '>' finish it.
    if (c == '\'' || c == '"' || c == '<') return std::string_view::npos;
  }
  return s.size();
}

State ContentState(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

Step TText(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos) return {c, s.size()};
    // The text stops right after '<', so a value may supply the element name. TTagName decides
    // once more text is seen.
    if (i + 1 == s.size()) return {Make(State::TagName), s.size()};
    // This test must precede the tag name test, which would find no letter after '<' and pass the
    // comment by as text.
    if (s.substr(i, 4) == "<!--") return {Make(State::HTMLCmt), i + 4};
    size_t j = i + 1;
    bool end = s[j] == '/';
    if (end) {
      if (j + 1 == s.size()) return {Make(State::TagName), s.size()};
      ++j;
    }
    auto [tagEnd, element] = EatTagName(s, j);
    // An end tag carries no element, so "</script>" leads back to plain text, while "<script>"
    // keeps its element for TTag to choose the content state.
    if (tagEnd != j) return {Make(State::Tag, end ? Element::None : element), tagEnd};
    // No name follows, as in "a < b", so the '<' is text and the search goes on behind it.
    k = j;
  }
}

// Text after a value that began an element name: the rest of the name, then
// the tag; a "<" followed by no name was only text.
Step TTagName(Context, std::string_view s) {
  if (s.empty() || !(IsAlnum(s[0]) || s[0] == ':' || s[0] == '-')) return {Make(State::Text), 0};
  size_t j = 0;
  while (j < s.size() && (IsAlnum(s[j]) || s[j] == ':' || s[j] == '-')) ++j;
  return {Make(State::Tag), j};
}

Step TTag(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // The element stays in the context after '>' because StepText needs it to look for the matching
  // end tag.
  if (s[i] == '>') return {Make(ContentState(c.element), c.element), i + 1};
  size_t j = EatAttrName(s, i);
  if (j == std::string_view::npos)
    return {ErrorContext("bad character in attribute name"), s.size()};
  // '=' is what gets here: it ends a name at once, and '>' and white space were handled above.
  if (j == i) return {ErrorContext("expected space, attr name, or end of tag"), s.size()};
  std::string name = Lower(s.substr(i, j - i));
  // On a script element, type decides whether the content is script at all, so it has its own
  // kind; StepText checks it when the value ends.
  AttrKind attr =
      c.element == Element::Script && name == "type" ? AttrKind::ScriptType : AttrKindOf(name);
  // A name that touches the end of the text may be continued by a value, hence AttrName. One that
  // ended earlier goes to AfterName. In both cases the kind comes from the part seen here.
  return {Make(j == s.size() ? State::AttrName : State::AfterName, c.element, attr), j};
}

Step TAttrName(Context c, std::string_view s) {
  size_t i = EatAttrName(s, 0);
  if (i == std::string_view::npos)
    return {ErrorContext("bad character in attribute name"), s.size()};
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

Step TAfterName(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    // The character is not consumed: in "checked>" the '>' is left for TTag.
    c.state = State::Tag;  // a valueless attribute
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

// Skips white space after '=' and opens the value. With no quote i stays on the first character,
// which already belongs to the value. At the end of the text the state is kept, since a quote may
// still follow.
Step TBeforeValue(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::SpaceOrTagEnd;
  if (s[i] == '\'')
    d = Delim::SingleQuote, ++i;
  else if (s[i] == '"')
    d = Delim::DoubleQuote, ++i;
  c.state = AttrStartState(c.attr);
  c.delim = d;
  return {c, i};
}

Step THTMLCmt(Context c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  // A default Context resumes after the comment, with nothing carried over from before it.
  return {Context{}, i + 3};
}

// Tracks how far a URL has got, which decides the escaping of a later value. "/a?x=" moves to
// QueryOrFrag, "/a" to PreQuery, and white space alone changes nothing. A later "/b" does not move
// QueryOrFrag back.
Step TURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.urlPart = URLPart::QueryOrFrag;
  } else if (EatWhiteSpace(s, 0) != s.size() && c.urlPart == URLPart::None) {
    c.urlPart = URLPart::PreQuery;
  }
  return {c, s.size()};
}

bool IsRegexpPreceder(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "break", "case",       "continue", "delete", "do",  "else",   "finally",
      "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

// Whether a '/' after s starts a regular expression or is a division.
JSCtx NextJSCtx(std::string_view s, JSCtx preceding) {
  size_t n = s.size();
  while (n > 0 && IsSpaceByte(s[n - 1])) --n;
  // Nothing but white space says nothing new, so the earlier answer stands.
  if (n == 0) return preceding;
  char c = s[n - 1];
  switch (c) {
    case '+':
    case '-': {
      // The length of the run tells the operators apart: "x++" has two signs and ends an operand,
      // so '/' divides; "x+" or "x+++" has an odd sign left that awaits an operand.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return (n - start) % 2 == 1 ? JSCtx::Regexp : JSCtx::DivOp;
    }
    // "1." is a number, so '/' divides; a dot without a digit before it is taken as punctuation.
    case '.': return n != 1 && IsDigit(s[n - 2]) ? JSCtx::DivOp : JSCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}': return JSCtx::Regexp;
    default: break;
  }
  // Takes the last word: after "return" a regular expression can start, after "total" a division.
  // For ')' and ']' the word is empty, which also means division.
  size_t j = n;
  while (j > 0 && IsJSIdentPart(s[j - 1])) --j;
  return IsRegexpPreceder(s.substr(j, n - j)) ? JSCtx::Regexp : JSCtx::DivOp;
}

Step TJS(Context c, std::string_view s) {
  size_t i = s.find_first_of("\"'`/");
  c.jsCtx = NextJSCtx(s.substr(0, i == std::string_view::npos ? s.size() : i), c.jsCtx);
  if (i == std::string_view::npos) return {c, s.size()};
  switch (s[i]) {
    case '"': c.state = State::JSDqStr, c.jsCtx = JSCtx::Regexp; break;
    case '\'': c.state = State::JSSqStr, c.jsCtx = JSCtx::Regexp; break;
    case '`': c.state = State::JSTmplLit, c.jsCtx = JSCtx::Regexp; break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt, ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt, ++i;
      } else if (c.jsCtx == JSCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.jsCtx == JSCtx::DivOp) {
        // The division operator is consumed and an operand must follow, so a further '/' would
        // start a regular expression.
        c.jsCtx = JSCtx::Regexp;
      } else {
        return {ErrorContext("'/' could start a division or regexp"), s.size()};
      }
      break;
  }
  return {c, i + 1};
}

// Quoted strings, template literals and regular expressions of JavaScript.
Step TJSDelimited(Context c, std::string_view s) {
  // The characters to stop at depend on the state; the default suits double quotes. '[' and ']'
  // are listed for regular expressions alone, so inCharset stays false in the other literals.
  std::string_view specials = "\\\"";
  if (c.state == State::JSSqStr) specials = "\\'";
  if (c.state == State::JSRegexp) specials = "\\/[]";
  if (c.state == State::JSTmplLit) specials = "\\`$";
  bool inCharset = false;
  for (size_t k = 0;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    char ch = s[i];
    if (ch == '\\') {
      // Skips the escaped character too, so \" does not end the string. A backslash at the very
      // end would escape the first character of a value, hence the error.
      if (++i == s.size())
        return {ErrorContext("unfinished escape sequence in JS string"), s.size()};
    } else if (ch == '[') {
      // Inside a character class '/' is ordinary: in /[/]/ the third slash ends the expression,
      // not the second.
      inCharset = true;
    } else if (ch == ']') {
      inCharset = false;
    } else if (ch == '$') {
      if (i + 1 < s.size() && s[i + 1] == '{') {
        return {ErrorContext("${ in a JS template literal is not supported"), s.size()};
      }
    } else if (!inCharset) {
      c.state = State::JS;
      // A finished literal is an operand, so a '/' after it divides.
      c.jsCtx = JSCtx::DivOp;
      return {c, i + 1};
    }
    k = i + 1;
  }
  // The flag lives in this call alone, so a class still open at the end of the text could not be
  // followed into the next one.
  if (inCharset) return {ErrorContext("unfinished JS regexp charset"), s.size()};
  return {c, s.size()};
}

Step TBlockCmt(Context c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  // Resumes the language the comment stood in; the other fields of the context are untouched.
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {c, i + 2};
}

Step TLineCmt(Context c, std::string_view s) {
  bool js = c.state == State::JSLineCmt;
  size_t i = s.find_first_of(js ? "\n\r" : "\n\f\r");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = js ? State::JS : State::CSS;
  // The line break is left unconsumed for the next state to read as white space.
  return {c, i};
}

// Matches without regard to case and requires a word boundary in front: "URL" and ":url" match,
// "my-url" does not.
bool EndsWithCSSKeyword(std::string_view s, std::string_view kw) {
  if (s.size() < kw.size() || !lib::text::EqualFoldASCII(s.substr(s.size() - kw.size()), kw)) return false;
  if (s.size() == kw.size()) return true;
  char before = s[s.size() - kw.size() - 1];
  return !(IsAlnum(before) || before == '-' || before == '_' ||
           static_cast<unsigned char>(before) >= 0x80);
}

Step TCSS(Context c, std::string_view s) {
  for (size_t k = 0;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        // White space between the keyword and '(' is dropped before the comparison.
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsSpaceByte(p.back())) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          size_t j = EatWhiteSpace(s, i + 1);
          // The comma expression sets the state before c is copied into the result. The quote is
          // consumed as well, so the URL starts at its first character.
          if (j < s.size() && s[j] == '"') return {(c.state = State::CSSDqURL, c), j + 1};
          if (j < s.size() && s[j] == '\'') return {(c.state = State::CSSSqURL, c), j + 1};
          // An unquoted URL begins after the white space. That must be skipped here, because white
          // space ends this state in TCSSStr.
          c.state = State::CSSURL;
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '/') return {(c.state = State::CSSLineCmt, c), i + 2};
        if (i + 1 < s.size() && s[i + 1] == '*') return {(c.state = State::CSSBlockCmt, c), i + 2};
        break;
      case '"': return {(c.state = State::CSSDqStr, c), i + 1};
      case '\'': return {(c.state = State::CSSSqStr, c), i + 1};
    }
    // A '(' without url before it, or a lone '/', is ordinary CSS, so the scan moves past it.
    k = i + 1;
  }
}

Step TCSSStr(Context c, std::string_view s) {
  std::string_view endAndEsc = "\\\"";
  if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) endAndEsc = "\\'";
  // An unquoted URL has no closing quote; white space or ')' ends it.
  if (c.state == State::CSSURL) endAndEsc = "\\\t\n\f\r )";
  for (size_t k = 0;;) {
    size_t i = s.find_first_of(endAndEsc, k);
    // Plain strings are tracked as URLs too, because AfterValue chooses escapers for them by URL
    // part.
    if (i == std::string_view::npos) return {TURL(c, s.substr(k)).c, s.size()};
    if (s[i] == '\\') {
      if (++i == s.size())
        return {ErrorContext("unfinished escape sequence in CSS string"), s.size()};
    } else {
      c.state = State::CSS;
      return {c, i + 1};
    }
    // Feeds the piece up to and including the escaped character to TURL, so a '?' or '#' before a
    // later value is not missed.
    c = TURL(c, s.substr(k, i + 1 - k)).c;
    k = i + 1;
  }
}

// Dispatches by state alone. Limits such as an end tag or a closing quote are applied by StepText
// beforehand, which is why the default case can take all the text it is given.
Step Transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::Text: return TText(c, s);
    case State::Tag: return TTag(c, s);
    case State::TagName: return TTagName(c, s);
    case State::AttrName: return TAttrName(c, s);
    case State::AfterName: return TAfterName(c, s);
    case State::BeforeValue: return TBeforeValue(c, s);
    case State::HTMLCmt: return THTMLCmt(c, s);
    case State::URL: return TURL(c, s);
    case State::JS: return TJS(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSTmplLit:
    case State::JSRegexp: return TJSDelimited(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt: return TBlockCmt(c, s);
    case State::JSLineCmt:
    case State::CSSLineCmt: return TLineCmt(c, s);
    case State::CSS: return TCSS(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL: return TCSSStr(c, s);
    default: return {c, s.size()};  // RCDATA, Attr, Srcset, Dead, Error
  }
}

// Expects an element other than None: whatever is not one of the first three is taken for title.
std::string_view TagOf(Element e) {
  return e == Element::Script     ? "script"
         : e == Element::Style    ? "style"
         : e == Element::Textarea ? "textarea"
                                  : "title";
}

// Where "</script", "</style" ... ends the element's special content, or npos.
size_t FindEndTag(std::string_view s, Element e) {
  std::string_view tag = TagOf(e);
  for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    size_t end = i + 2 + tag.size();
    if (end > s.size() || !lib::text::EqualFoldASCII(s.substr(i + 2, tag.size()), tag)) continue;
    // The name must end here, so "</scripts" does not count while "</SCRIPT>" does. The end of the
    // text counts as an end too.
    if (end == s.size() || IsSpaceByte(s[end]) || s[end] == '>' || s[end] == '/') return i;
  }
  return std::string_view::npos;
}

bool IsJSType(std::string_view mime) {
  // Parameters, case and outer white space are dropped before the lookup: " Text/JavaScript;
  // charset=utf-8" is compared as "text/javascript".
  std::string m = Lower(mime.substr(0, mime.find(';')));
  size_t b = m.find_first_not_of(" \t\n\f\r");
  m = b == std::string::npos ? "" : m.substr(b, m.find_last_not_of(" \t\n\f\r") - b + 1);
  static constexpr std::string_view kTypes[] = {"",
                                                "application/ecmascript",
                                                "application/javascript",
                                                "application/json",
                                                "application/ld+json",
                                                "application/x-ecmascript",
                                                "application/x-javascript",
                                                "module",
                                                "text/ecmascript",
                                                "text/javascript",
                                                "text/javascript1.0",
                                                "text/javascript1.1",
                                                "text/javascript1.2",
                                                "text/javascript1.3",
                                                "text/javascript1.4",
                                                "text/javascript1.5",
                                                "text/jscript",
                                                "text/livescript",
                                                "text/x-ecmascript",
                                                "text/x-javascript"};
  return std::find(std::begin(kTypes), std::end(kTypes), m) != std::end(kTypes);
}

// Attribute text as the browser reads it: character references decoded, so
// that script, style and URLs written with &quot; and the like are followed.
std::string DecodeEntities(std::string_view s) {
  struct Named {
    std::string_view name;
    char c;
    bool legacy;  // also read without the semicolon
  };
  static constexpr Named kNamed[] = {
      {"quot", '"', true},    {"QUOT", '"', true},     {"amp", '&', true},
      {"AMP", '&', true},     {"lt", '<', true},       {"LT", '<', true},
      {"gt", '>', true},      {"GT", '>', true},       {"apos", '\'', false},
      {"grave", '`', false},  {"bsol", '\\', false},   {"sol", '/', false},
      {"lpar", '(', false},   {"rpar", ')', false},    {"lsqb", '[', false},
      {"rsqb", ']', false},   {"lcub", '{', false},    {"rcub", '}', false},
      {"semi", ';', false},   {"colon", ':', false},   {"comma", ',', false},
      {"period", '.', false}, {"excl", '!', false},    {"quest", '?', false},
      {"equals", '=', false}, {"num", '#', false},     {"dollar", '$', false},
      {"percnt", '%', false}, {"plus", '+', false},    {"ast", '*', false},
      {"Tab", '\t', false},   {"NewLine", '\n', false}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t p = hex ? 2 : 1;
      int64_t v = 0;
      size_t digits = 0;
      for (; p < rest.size() &&
             (hex ? std::isxdigit(static_cast<unsigned char>(rest[p])) : IsDigit(rest[p]));
           ++p, ++digits) {
        // Stops adding once v is beyond the Unicode range, so a long run of digits cannot
        // overflow, yet the loop still consumes every digit.
        if (v <= 0x10FFFF)
          v = v * (hex ? 16 : 10) +
              (IsDigit(rest[p]) ? rest[p] - '0' : (std::tolower(rest[p]) - 'a' + 10));
      }
      if (digits > 0) {
        AppendRune(out, v == 0 ? 0xFFFD : v);
        // Counts the '&', the '#' with its digits, and the semicolon if present: "&#39;" gives 1 +
        // 3 + 1 = 5 bytes.
        i += 1 + p + (p < rest.size() && rest[p] == ';');
        continue;
      }
    }
    bool matched = false;
    for (const auto& n : kNamed) {
      if (!rest.starts_with(n.name)) continue;
      bool semi = rest.size() > n.name.size() && rest[n.name.size()] == ';';
      if (!semi && !n.legacy) continue;
      out.push_back(n.c);
      // Moves behind the whole reference, so its result is not decoded again: "&amp;lt;" becomes
      // "&lt;", not "<".
      i += 1 + n.name.size() + semi;
      matched = true;
      break;
    }
    // An '&' that starts no known reference is copied as it is.
    if (!matched) out.push_back(s[i++]);
  }
  return out;
}

// One step through text: up to a special end tag, or out of an attribute value.
Step StepText(Context c, std::string_view s) {
  // Outside an attribute value the element's end tag has priority over the inner language:
  // "</script" ends the script even in the middle of a JS string, as it does in a browser.
  if (c.delim == Delim::None) {
    if (c.element != Element::None) {
      size_t p = FindEndTag(s, c.element);
      if (p == 0) return {Make(State::Tag), 2 + TagOf(c.element).size()};  // "</script" read
      // Cuts the text before the end tag, so the inner state cannot run past it; the next call
      // finds it at position 0.
      if (p != std::string_view::npos) return Transition(c, s.substr(0, p));
    }
    return Transition(c, s);
  }
  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  // The value ends at its delimiter in the raw text, before decoding, so a &quot; inside does not
  // close it.
  size_t i = std::min(s.find_first_of(ends), s.size());
  if (c.delim == Delim::SpaceOrTagEnd &&
      s.substr(0, i).find_first_of("\"'<=`") != std::string_view::npos) {
    return {ErrorContext("bad character in unquoted attribute value"), s.size()};
  }
  if (i == s.size()) {
    std::string decoded = DecodeEntities(s);
    // The decoded text can differ in length from s, so its steps are counted on their own and the
    // result reports all of s as consumed.
    for (std::string_view u = decoded; !u.empty();) {  // the value goes on past this text
      Step st = Transition(c, u);
      if (st.n == 0 && st.c == c) return {ErrorContext("no progress in attribute value"), s.size()};
      c = st.c;
      u = u.substr(st.n);
    }
    return {c, s.size()};
  }
  Element element = c.element;
  if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
      !IsJSType(s.substr(0, i))) {
    element = Element::None;  // <script type="text/template">: not script
  }
  // A closing quote is consumed; after an unquoted value the space or '>' is left for TTag. The
  // inner state is dropped, since the next attribute starts afresh.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  return {Make(State::Tag, element), i};
}

}  // namespace

// Walks s from context c and returns the context behind it. kept receives s without HTML comments,
// but just if edited is true; otherwise it is empty and s stands unchanged. In "a<!--b-->c" the
// ranges [1, 5) and [5, 9) are dropped, which leaves "ac".
Context AfterText(Context c, std::string_view s, std::string& kept, bool& edited) {
  std::vector<std::pair<size_t, size_t>> dropped;  // [from, to) of comments
  for (size_t i = 0; i < s.size() && c.state != State::Error;) {
    Step st = StepText(c, s.substr(i));
    if (st.n == 0 && st.c == c) return ErrorContext("no progress in template text");
    size_t next = i + st.n;
    if (c.state == State::HTMLCmt) {
      dropped.emplace_back(i, next);  // inside a comment: nothing reaches the output
    } else if (st.c.state == State::HTMLCmt) {
      // The step may have passed text before the comment, so just its last four bytes are dropped.
      dropped.emplace_back(next - 4, next);  // the "<!--"
    }
    c = st.c;
    i = next;
  }
  edited = !dropped.empty();
  kept.clear();
  size_t from = 0;
  for (const auto& [a, b] : dropped) {
    kept.append(s.substr(from, a - from));
    from = b;
  }
  if (edited) kept.append(s.substr(from));
  return c;
}

// Chooses the escapers for a value from the context it stands in, the inner language first and the
// attribute last, because a browser undoes the attribute's quoting before it reads the script,
// style or URL inside.
Context AfterValue(Context c, EscaperChain& chain) {
  c = Nudge(c);
  switch (c.state) {
    case State::URL:
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL: {
      bool cssString = c.state == State::CSSDqStr || c.state == State::CSSSqStr;
      // No single escaper fits if it is unclear whether the value stands before or after the '?'.
      if (c.urlPart == URLPart::Unknown)
        return ErrorContext("a value appears in an ambiguous context within a URL");
      if (c.urlPart == URLPart::QueryOrFrag) {
        chain.Push(Esc::URLEscape);
      } else {
        // A value at the start of a URL could set its scheme, so it is filtered before it is
        // normalized. After "/a?x=" the value is escaped as a query part instead.
        if (c.urlPart == URLPart::None) chain.Push(Esc::URLFilter);
        chain.Push(cssString ? Esc::CSSStr : Esc::URLNormalize);
      }
      break;
    }
    // The value acts as an operand, so a '/' in the text behind it is a division.
    case State::JS: chain.Push(Esc::JSVal), c.jsCtx = JSCtx::DivOp; break;
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSTmplLit: chain.Push(Esc::JSStr); break;
    case State::JSRegexp: chain.Push(Esc::JSRegexp); break;
    case State::CSS: chain.Push(Esc::CSSValue); break;
    case State::Text: chain.Push(Esc::HTML); break;
    case State::RCDATA: chain.Push(Esc::RCDATA); break;
    case State::AttrName: chain.Push(Esc::Name); break;
    // Returns early: an element name has no delimiter, and the tag's attributes come next.
    case State::TagName: chain.Push(Esc::ElementName); return Make(State::Tag);
    case State::Srcset: chain.Push(Esc::Srcset); break;
    case State::HTMLCmt:
    case State::JSBlockCmt:
    case State::JSLineCmt:
    case State::CSSBlockCmt:
    // Returns before the attribute escapers below, so a value in a comment gets this escaper
    // alone.
    case State::CSSLineCmt: chain.Push(Esc::Comment); return c;
    // A plain attribute needs no inner escaper; the delimiter decides below.
    case State::Attr: break;
    default: return c;  // Dead, Error
  }
  // Without quotes, white space or '>' in the value would end the attribute, so this case has its
  // own escaper. Outside attributes delim is None and neither is added.
  if (c.delim == Delim::SpaceOrTagEnd)
    chain.Push(Esc::NoSpace);
  else if (c.delim != Delim::None)
    chain.Push(Esc::Attr);
  return c;
}

}  // namespace lib::tmpl
