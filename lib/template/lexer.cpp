/*
 * Cuts a template source into tokens in one pass. Run alternates between LexText, which emits the
 * text before the next {{, and LexAction, which emits the words of that action up to its }}. They
 * share the cursor pos_, and trimNext_ carries a right trim marker from a closed action into the
 * text after it. Emit counts the newlines of what it emits, so code that skips source without
 * emitting must add them to line_ itself. A failure appends an Error token and sets failed_, which
 * ends the loops.
 */
#include "lib/template/lexer.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/template/value.h"

namespace lib::tmpl {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, so names in UTF-8 stay in one piece.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only whole words match, so ending stays an identifier.
Tok KeywordOf(std::string_view w) {
  struct Entry {
    std::string_view word;
    Tok tok;
  };
  static constexpr Entry kWords[] = {
      {"block", Tok::Block},   {"break", Tok::Break}, {"continue", Tok::Continue},
      {"define", Tok::Define}, {"else", Tok::Else},   {"end", Tok::EndKw},
      {"if", Tok::If},         {"range", Tok::Range}, {"template", Tok::Template},
      {"with", Tok::With},     {"true", Tok::Bool},   {"false", Tok::Bool},
      {"nil", Tok::Nil}};
  for (const auto& e : kWords) {
    if (e.word == w) return e.tok;
  }
  return Tok::Identifier;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) { tokens_.reserve(src.size() / 8 + 4); }

  Lexed Run() {
    while (pos_ <= src_.size() && !failed_) {
      if (!LexText()) break;
      LexAction();
    }
    if (!failed_) Emit(Tok::End, pos_, pos_);
    return {std::move(tokens_), std::move(error_)};
  }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool trimNext_ = false;  // the last action ended with a right trim marker
  bool failed_ = false;
  std::vector<Token> tokens_;
  std::string error_;

  void Emit(Tok t, size_t from, size_t to) {
    tokens_.push_back({t, src_.substr(from, to - from), line_});
    line_ += static_cast<int>(std::count(src_.begin() + from, src_.begin() + to, '\n'));
  }
  void Fail(std::string message) {
    error_ = std::move(message);
    tokens_.push_back({Tok::Error, {}, line_});
    failed_ = true;
  }

  // Text up to the next action; false at the end of input.
  bool LexText() {
    size_t start = pos_;
    if (trimNext_) {
      while (start < src_.size() && IsSpace(src_[start])) ++start;
      line_ += static_cast<int>(std::count(src_.begin() + pos_, src_.begin() + start, '\n'));
      trimNext_ = false;
    }
    size_t left = src_.find(kLeft, start);
    size_t end = left == std::string_view::npos ? src_.size() : left;
    size_t textEnd = end;
    // The marker needs white space after the dash, so {{-3}} is the number -3 while {{- 3}} trims
    // the text before it.
    bool trimLeft = left != std::string_view::npos && left + 3 < src_.size() &&
                    src_[left + 2] == '-' && IsSpace(src_[left + 3]);
    if (trimLeft) {
      while (textEnd > start && IsSpace(src_[textEnd - 1])) --textEnd;
    }
    if (textEnd > start) Emit(Tok::Text, start, textEnd);
    line_ += static_cast<int>(std::count(src_.begin() + textEnd, src_.begin() + end, '\n'));
    pos_ = end;
    if (left == std::string_view::npos) {
      pos_ = src_.size();
      return false;
    }
    // For {{- .A}} that is four characters, which puts pos_ on the dot.
    pos_ = left + 2 + (trimLeft ? 2 : 0);
    return true;
  }

  // p may equal the source length but not pass it, as substr throws beyond the end. The closing
  // marker needs white space before the dash and is matched together with it as four characters.
  bool AtRight(size_t p, bool& trim) const {
    if (src_.substr(p, 4) == " -}}" || src_.substr(p, 4) == "\t-}}" ||
        src_.substr(p, 4) == "\n-}}" || src_.substr(p, 4) == "\r-}}") {
      trim = true;
      return true;
    }
    trim = false;
    return src_.substr(p, 2) == kRight;
  }

  void CloseAction(size_t p, bool trim) {
    size_t end = p + 2 + (trim ? 2 : 0);
    Emit(Tok::Right, p, end);
    pos_ = end;
    trimNext_ = trim;
  }

  void LexComment() {
    size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return Fail("unclosed comment");
    line_ += static_cast<int>(std::count(src_.begin() + pos_, src_.begin() + close, '\n'));
    size_t p = close + 2;
    bool trim = false;
    if (!AtRight(p, trim)) return Fail("comment ends before closing delimiter");
    // The trim marker's first character may be a newline, hence the p + 1.
    line_ += static_cast<int>(std::count(src_.begin() + close, src_.begin() + p + 1, '\n'));
    pos_ = p + 2 + (trim ? 2 : 0);
    trimNext_ = trim;
  }

  void LexAction() {
    // A comment is recognised only right after {{ or its trim marker and leaves no token, not even
    // Left.
    if (src_.substr(pos_, 2) == "/*") return LexComment();
    Emit(Tok::Left, pos_, pos_);
    int parens = 0;
    while (!failed_) {
      bool trim = false;
      if (pos_ >= src_.size()) return Fail("unclosed action");
      // Must come before the white space test, or the space that opens a trim close would be taken
      // for a Space token.
      if (AtRight(pos_, trim)) {
        if (parens > 0) return Fail("unclosed left paren");
        return CloseAction(pos_, trim);
      }
      char c = src_[pos_];
      if (IsSpace(c)) {
        // The run stops where a trim close begins: of two spaces before -}} the first becomes
        // Space and the second belongs to Right.
        size_t p = pos_;
        while (p < src_.size() && IsSpace(src_[p]) && !AtRight(p, trim)) ++p;
        Emit(Tok::Space, pos_, p);
        pos_ = p;
      } else if (c == '(') {
        ++parens;
        Single(Tok::LParen);
      } else if (c == ')') {
        if (--parens < 0) return Fail("unexpected right paren");
        Single(Tok::RParen);
      } else if (c == '|') {
        Single(Tok::Pipe);
      } else if (c == ',') {
        Single(Tok::Comma);
      } else if (c == '=') {
        Single(Tok::Assign);
      } else if (c == ':') {
        if (src_.substr(pos_, 2) != ":=") return Fail("expected :=");
        Emit(Tok::Declare, pos_, pos_ + 2);
        pos_ += 2;
      } else if (c == '"' || c == '\'') {
        LexQuoted(c);
      } else if (c == '`') {
        LexRaw();
      } else if (c == '$') {
        Word(Tok::Variable, pos_ + 1);
      } else if (c == '.' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1])) {
        // Tested before the field case, so .5 is a number while .A is a field.
        LexNumber();
      } else if (c == '.') {
        Word(Tok::Field, pos_ + 1);
      } else if (IsDigit(c) || ((c == '+' || c == '-') && pos_ + 1 < src_.size() &&
                                (IsDigit(src_[pos_ + 1]) || src_[pos_ + 1] == '.'))) {
        LexNumber();
      } else if (IsWordChar(c)) {
        size_t p = pos_;
        while (p < src_.size() && IsWordChar(src_[p])) ++p;
        Emit(KeywordOf(src_.substr(pos_, p - pos_)), pos_, p);
        pos_ = p;
      } else {
        return Fail("unrecognized character in action: " + Quote(std::string_view(&c, 1)));
      }
    }
  }

  void Single(Tok t) {
    Emit(t, pos_, pos_ + 1);
    ++pos_;
  }

  // $name, .Name, or a lone $ or . when no word follows.
  void Word(Tok t, size_t p) {
    while (p < src_.size() && IsWordChar(src_[p])) ++p;
    // No word after the dot means the dot itself; a lone $ stays a Variable.
    if (t == Tok::Field && p == pos_ + 1) t = Tok::Dot;
    Emit(t, pos_, p);
    pos_ = p;
  }

  void LexQuoted(char quote) {
    size_t p = pos_ + 1;
    while (true) {
      if (p >= src_.size() || src_[p] == '\n') {
        return Fail(quote == '"' ? "unterminated quoted string"
                                 : "unterminated character constant");
      }
      // Steps over the escaped character so that an escaped quote doesn't close the literal;
      // Unquote judges the escape later. A backslash at the very end carries p past the source,
      // which the test at the top of the loop catches.
      if (src_[p] == '\\') {
        p += 2;
        continue;
      }
      if (src_[p] == quote) break;
      ++p;
    }
    Emit(quote == '"' ? Tok::String : Tok::Char, pos_, p + 1);
    pos_ = p + 1;
  }

  void LexRaw() {
    size_t close = src_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return Fail("unterminated raw quoted string");
    Emit(Tok::RawString, pos_, close + 1);
    pos_ = close + 1;
  }

  // Digits, letters, dots and signs after an exponent; checked when parsed.
  void LexNumber() {
    size_t p = pos_ + 1;
    while (p < src_.size()) {
      char c = src_[p];
      // A sign belongs to the number only after an exponent letter: 1e+5 is one token, while 1+5
      // becomes 1 and +5.
      bool exponentSign = (c == '+' || c == '-') && (src_[p - 1] == 'e' || src_[p - 1] == 'E' ||
                                                     src_[p - 1] == 'p' || src_[p - 1] == 'P');
      if (!IsWordChar(c) && c != '.' && !exponentSign) break;
      ++p;
    }
    Emit(Tok::Number, pos_, p);
    pos_ = p;
  }
};

}  // namespace

Lexed Lex(std::string_view src) { return Lexer(src).Run(); }

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::End: return "EOF";
    case Tok::Error: return "error";
    case Tok::Left: return "{{";
    case Tok::Right: return "}}";
    case Tok::Space: return "space";
    case Tok::Block:
    case Tok::Break:
    case Tok::Continue:
    case Tok::Define:
    case Tok::Else:
    case Tok::EndKw:
    case Tok::If:
    case Tok::Range:
    case Tok::Template:
    // fmt turns each doubled brace into one, so end prints as {{end}}.
    case Tok::With: return fmt::format("{{{{{}}}}}", t.text);
    case Tok::Text: return Quote(t.text.substr(0, 20));
    default: return Quote(t.text);
  }
}

}  // namespace lib::tmpl
