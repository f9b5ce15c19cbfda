// Splits a template text into tokens: text between actions, the action
// delimiters with their trim markers applied, and the words inside actions.
// Comments vanish here. Token texts are views into the source text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib::tmpl {

enum class Tok : uint8_t {
  Error,  // see Lexed::error
  End,    // end of input
  Text,
  Left,   // {{
  Right,  // }}
  Space,
  Identifier,
  Field,      // .Name
  Dot,        // .
  Variable,   // $ or $name
  String,     // "..." with escapes
  RawString,  // `...`
  Char,       // 'x'
  Number,
  Bool,
  Nil,
  Pipe,
  LParen,
  RParen,
  Declare,  // :=
  Assign,   // =
  Comma,
  // keywords
  Block,
  Break,
  Continue,
  Define,
  Else,
  EndKw,
  If,
  Range,
  Template,
  With,
};

struct Token {
  Tok type;
  std::string_view text;
  int line;
};

struct Lexed {
  std::vector<Token> tokens;  // ends with one End or one Error token
  std::string error;          // the message of the Error token
};
Lexed Lex(std::string_view src);

std::string Describe(const Token& t);  // for messages: {{end}}, "x", <.Name>, EOF ...

}  // namespace lib::tmpl
