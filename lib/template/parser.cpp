/*
 * Turns template text into trees by recursive descent over the token list from Lex. Run loops over
 * the top level, and controls and definitions call ItemList for their bodies, which comes back
 * through TextOrAction and Action to nested controls. A list ends when TextOrAction returns null
 * for an else or end marker; that token waits in lastControl_, where the caller checks that it
 * fits. Expressions go down from Pipeline through ParseCommand and Operand to Term. Position,
 * variables in scope and depth counters are shared by these methods, and an error unwinds them by
 * exception to Run.
 */
#include "lib/template/parser.h"

#include <fmt/format.h>

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "lib/template/lexer.h"

namespace lib::tmpl {
namespace {

// Bounds the recursion, and so the stack, that one template text can demand.
constexpr int kMaxNesting = 100;  // nested controls and parentheses

// Reads exactly `count` digits and moves `i` only on success. from_chars stops quietly at the
// first character that is no digit of the base, so the end pointer is compared: "4g" read as two
// hex digits fails.
bool ReadDigits(std::string_view s, size_t& i, int count, int base, uint32_t& value) {
  if (i + count > s.size()) return false;
  auto r = std::from_chars(s.data() + i, s.data() + i + count, value, base);
  if (r.ptr != s.data() + i + count) return false;
  i += count;
  return true;
}

// The text of a quoted literal with its escapes resolved; false when malformed.
bool Unquote(std::string_view lit, std::string& out) {
  // The literal must still have both its quotes. Raw text is taken as it stands, while the other
  // branch appends, so `out` must come in empty.
  if (lit.front() == '`') {
    out.assign(lit.substr(1, lit.size() - 2));
    return true;
  }
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (++i >= s.size()) return false;
    char c = s[i++];
    uint32_t v = 0;
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\':
      case '\'':
      case '"': out.push_back(c); break;
      case 'x':
        if (!ReadDigits(s, i, 2, 16, v)) return false;
        out.push_back(static_cast<char>(v));
        break;
      case 'u':
      case 'U':
        if (!ReadDigits(s, i, c == 'u' ? 4 : 8, 16, v)) return false;
        // Values past the last code point and UTF-16 surrogate halves have no valid UTF-8 form.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        AppendRune(out, v);
        break;
      default:
        // Other characters must begin three octal digits, so the one already consumed is given
        // back first. \101 gives 65, the letter A; \400 gives 256, which doesn't fit a byte and
        // fails, as does \q.
        --i;
        if (!ReadDigits(s, i, 3, 8, v) || v > 255) return false;
        out.push_back(static_cast<char>(v));
    }
  }
  return true;
}

// A decimal fraction or exponent literal without its sign (NUL-terminated),
// correctly rounded; nothing when malformed or beyond a double's range. The C
// library's reader in the "C" locale, since the C++ library's floating-point
// reader would bring in libm, which nothing else of the program needs.
std::optional<double> ParseDecimal(std::string_view body) {
  static const locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
  // strtod would also take leading blanks, a sign, "inf" or "nan", so the first character must be
  // a digit or a point.
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double d = c != nullptr ? ::strtod_l(body.data(), &end, c) : std::strtod(body.data(), &end);
  if (end != body.data() + body.size()) return std::nullopt;
  // ERANGE is also set for tiny results that are still representable as subnormals; only a
  // collapse to zero or an overflow to infinity is refused.
  if (errno == ERANGE && (d == 0 || std::isinf(d))) return std::nullopt;
  return d;
}

// A number literal: an integer unless it has a fraction or an exponent.
std::optional<Value> ParseNumber(std::string_view text) {
  std::string t;
  for (char c : text) {
    if (c != '_') t.push_back(c);
  }
  // True for either sign, since both must be cut from the body; `minus` alone decides the value.
  bool neg = !t.empty() && (t[0] == '-' || t[0] == '+');
  std::string_view body = std::string_view(t).substr(neg ? 1 : 0);
  bool minus = neg && t[0] == '-';
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8;
  if (base != 10) body.remove_prefix(2);
  // Only base 10 can be a fraction here, because e is a digit in hex: 0x1e is the integer 30,
  // while 1e3 is a double.
  bool isFloat = base == 10 && body.find_first_of(".eE") != std::string_view::npos;
  if (isFloat) {
    auto d = ParseDecimal(body);
    if (!d) return std::nullopt;
    return Value(minus ? -*d : *d);
  }
  // A leading zero means octal, so 010 is 8 and 08 fails. A lone 0 stays decimal, and 01.5 has
  // already been handled as a fraction.
  if (base == 10 && body.size() > 1 && body[0] == '0') base = 8;
  uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (body.empty() || r.ec != std::errc() || r.ptr != body.data() + body.size())
    return std::nullopt;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  if (u > (minus ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
  // The negation is done unsigned, where it wraps without undefined behavior: for the lowest
  // int64, u is 2^63, 0 - u is 2^63 again, and the cast gives the minimum.
  return Value(minus ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u));
}

// A character constant as its code point.
std::optional<Value> ParseChar(std::string_view text) {
  std::string s;
  if (!Unquote(text, s) || s.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return Value(static_cast<int64_t>(c));
  // The lead byte tells the length of the UTF-8 sequence, which must be the whole literal, so 'ab'
  // fails. For é, the bytes C3 A9 give length 2; the mask 0x1F leaves 3, and 3 * 64 + 0x29 is 233.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len != static_cast<int>(s.size())) return std::nullopt;
  uint32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return Value(static_cast<int64_t>(r));
}

struct Failure {};  // unwinds a failed parse to ParseText; never leaves this file

// Good for one Run: the position isn't reset and the trees are moved out at the end. `name` and
// `funcs` are only referred to, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view name, std::shared_ptr<const std::string> source, const FuncLookup& funcs)
      : name_(name), source_(std::move(source)), funcs_(funcs) {}

  lib::Result<std::vector<Tree>> Run() {
    lexed_ = Lex(*source_);
    // Copies of the final token let the parser step past it and back safely.
    for (int i = 0; i < 4; ++i) lexed_.tokens.push_back(lexed_.tokens.back());
    try {
      NodePtr root = std::make_unique<Node>(NodeKind::List);
      while (Peek().type != Tok::End) {
        // A define is recognized only here, at the top level. Inside a control or another
        // definition it reaches Pipeline, which rejects the keyword.
        if (Peek().type == Tok::Left && PeekAfterLeft() == Tok::Define) {
          Next();
          NextNonSpace();
          ParseDefinition();
          continue;
        }
        NodePtr n = TextOrAction();
        // A null node at this level is an end or else with nothing open to close.
        if (!n) Fail(lastControl_.line, "unexpected " + Describe(lastControl_));
        root->nodes.push_back(std::move(n));
      }
      // The text's own body is added last, after its defines and blocks, so it is subject to the
      // duplicate rule in Add like them.
      Add(Tree{std::string(name_), std::move(root), source_});
    } catch (const Failure&) {
      return lib::Fail(error_);
    }
    return std::move(trees_);
  }

 private:
  std::string_view name_;
  std::shared_ptr<const std::string> source_;
  const FuncLookup& funcs_;
  Lexed lexed_;
  size_t pos_ = 0;
  // Names in scope, innermost last. Scopes end by cutting the vector back to an earlier size or by
  // restoring a saved one.
  std::vector<std::string_view> vars_{"$"};
  // Enclosing ranges whose body is being parsed; break and continue need at least one.
  int rangeDepth_ = 0;
  int nesting_ = 0;
  Token lastControl_{};  // the {{else}} or {{end}} that closed the last list
  std::vector<Tree> trees_;
  std::string error_;

  [[noreturn]] void Fail(int line, const std::string& message) {
    error_ = fmt::format("template: {}:{}: {}", name_, line, message);
    throw Failure{};
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::Error) Fail(t.line, lexed_.error);
    Fail(t.line, fmt::format("unexpected {} in {}", Describe(t), context));
  }

  const Token& Peek() const { return lexed_.tokens[pos_]; }
  // Returned references stay valid for the whole parse, since the token vector doesn't grow after
  // Run has padded it; callers hold on to them across nested parses.
  const Token& Next() {
    const Token& t = lexed_.tokens[pos_];
    if (pos_ + 1 < lexed_.tokens.size()) ++pos_;
    return t;
  }
  // Unlike Peek, this moves the position past the spaces. Code that must tell `.A.B` from `.A .B`
  // has to use Peek.
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::Space) ++pos_;
    return Peek();
  }
  const Token& NextNonSpace() {
    PeekNonSpace();
    return Next();
  }
  // Expects the current token to be the left delimiter and moves nothing. The scan ends because
  // the final token is never a space.
  Tok PeekAfterLeft() const {
    size_t p = pos_ + 1;
    while (lexed_.tokens[p].type == Tok::Space) ++p;
    return lexed_.tokens[p].type;
  }
  void Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
  }

  // Counts one level for as long as it lives. When the constructor throws, the destructor doesn't
  // run and the count stays raised, which doesn't matter because the parse ends there.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser, int line) : p(parser) {
      if (++p.nesting_ > kMaxNesting) p.Fail(line, "nesting too deep");
    }
    ~Nest() { --p.nesting_; }
  };

  // Adds a tree of this text; a second non-empty definition of a name fails.
  void Add(Tree tree) {
    for (auto& t : trees_) {
      if (t.name != tree.name) continue;
      // An empty tree gives way to whatever comes later, and a later empty tree leaves a non-empty
      // one in place. Order therefore matters only between two empty trees, and two non-empty ones
      // are an error.
      if (IsEmptyTree(*t.root)) {
        t = std::move(tree);
      } else if (!IsEmptyTree(*tree.root)) {
        Fail(lastControl_.line,
             fmt::format("multiple definition of template {}", Quote(tree.name)));
      }
      return;
    }
    trees_.push_back(std::move(tree));
  }

  std::string TemplateName(const Token& t, std::string_view context) {
    std::string name;
    if ((t.type != Tok::String && t.type != Tok::RawString) || !Unquote(t.text, name)) {
      Unexpected(t, context);
    }
    return name;
  }

  void ParseDefinition() {
    const Token& t = NextNonSpace();
    std::string name = TemplateName(t, "define clause");
    Expect(Tok::Right, "define clause");
    // The body starts with only `$` in scope, because it is a template of its own and can't see
    // variables declared around it. The range depth needs no such saving, as it is zero at the top
    // level.
    auto saved = std::exchange(vars_, {"$"});
    NodePtr body = ItemList();
    if (lastControl_.type != Tok::EndKw) Unexpected(lastControl_, "define clause");
    vars_ = std::move(saved);
    Add(Tree{std::move(name), std::move(body), source_});
  }

  // Nodes up to the {{end}} or {{else}} that closes them (left in lastControl_).
  NodePtr ItemList() {
    // Reaching the end of input here is an error, since a list must be closed by a marker; Run has
    // its own loop for the top level, where it isn't.
    auto list = std::make_unique<Node>(NodeKind::List, Peek().line);
    while (PeekNonSpace().type != Tok::End) {
      NodePtr n = TextOrAction();
      if (!n) return list;  // the closing {{end}} or {{else}}
      list->nodes.push_back(std::move(n));
    }
    Fail(Peek().line, "unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    if (t.type == Tok::Text) {
      auto n = std::make_unique<Node>(NodeKind::Text, t.line);
      n->raw = n->text = t.text;
      return n;
    }
    if (t.type == Tok::Left) return Action();
    Unexpected(t, "input");
  }

  // {{end}} and {{else}} close a list: no node, the token kept in lastControl_.
  NodePtr Marker(const Token& t) {
    lastControl_ = t;
    return nullptr;
  }

  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::Block: return BlockControl(t);
      case Tok::Break:
      case Tok::Continue: return LoopControl(t);
      case Tok::Else: {
        Tok after = PeekNonSpace().type;
        // For `else if` and `else with` the keyword is left unread, so that Control can see it and
        // chain; a plain else must close at once.
        if (after != Tok::If && after != Tok::With) Expect(Tok::Right, "else");
        return Marker(t);
      }
      case Tok::EndKw: Expect(Tok::Right, "end"); return Marker(t);
      case Tok::If: return Control(NodeKind::If, "if", t.line);
      case Tok::Range: return Control(NodeKind::Range, "range", t.line);
      case Tok::With: return Control(NodeKind::With, "with", t.line);
      case Tok::Template: return TemplateControl(t);
      default: break;
    }
    // The token belongs to the expression, so it is given back for Pipeline to read as its first.
    --pos_;
    auto n = std::make_unique<Node>(NodeKind::Action, t.line);
    n->pipe = Pipeline("command", Tok::Right);
    return n;
  }

  NodePtr LoopControl(const Token& t) {
    bool isBreak = t.type == Tok::Break;
    Expect(Tok::Right, isBreak ? "break" : "continue");
    if (rangeDepth_ == 0) Fail(t.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", t.text));
    return std::make_unique<Node>(isBreak ? NodeKind::Break : NodeKind::Continue, t.line);
  }

  NodePtr Control(NodeKind kind, std::string_view context, int line) {
    Nest nest(*this, line);
    // Taken before the pipeline, so a variable declared there is known in both branches and gone
    // after the end.
    size_t varMark = vars_.size();
    auto n = std::make_unique<Node>(kind, line);
    n->pipe = Pipeline(context, Tok::Right);
    // Raised only for the body: the pipeline is already parsed, and a break in the else branch
    // belongs to an outer range, if there is one.
    if (kind == NodeKind::Range) ++rangeDepth_;
    n->list = ItemList();
    if (kind == NodeKind::Range) --rangeDepth_;
    if (lastControl_.type == Tok::Else) {
      // An if chains only with if and a with only with with. A range has no chained form and gets
      // End, which the test below excludes, so that an else at the end of input isn't taken for a
      // chain.
      Tok chained = kind == NodeKind::If ? Tok::If : kind == NodeKind::With ? Tok::With : Tok::End;
      if (PeekNonSpace().type == chained && chained != Tok::End) {
        // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}} sharing one end.
        int elseLine = NextNonSpace().line;
        n->elseList = std::make_unique<Node>(NodeKind::List, elseLine);
        // The inner call consumes the shared end, so this level doesn't look for one. Each link
        // nests one deeper: an if with 99 `else if` branches uses all 100 levels.
        n->elseList->nodes.push_back(Control(kind, context, elseLine));
      } else {
        n->elseList = ItemList();
        if (lastControl_.type != Tok::EndKw) Unexpected(lastControl_, context);
      }
    }
    vars_.resize(varMark);
    return n;
  }

  NodePtr TemplateControl(const Token& t) {
    auto n = std::make_unique<Node>(NodeKind::Template, t.line);
    n->name = TemplateName(NextNonSpace(), "template clause");
    // Without an argument the node's pipe stays unset.
    if (PeekNonSpace().type != Tok::Right) {
      n->pipe = Pipeline("template clause", Tok::Right);
    } else {
      Next();
    }
    return n;
  }

  NodePtr BlockControl(const Token& t) {
    Nest nest(*this, t.line);
    auto n = std::make_unique<Node>(NodeKind::Template, t.line);
    n->name = TemplateName(NextNonSpace(), "block clause");
    // Parsed before the scope is swapped, so the argument may use the surrounding variables
    // although the body can't.
    n->pipe = Pipeline("block clause", Tok::Right);
    auto saved = std::exchange(vars_, {"$"});
    // The body becomes a separate tree, so a range around the block must not make a break inside
    // it legal.
    int savedRange = std::exchange(rangeDepth_, 0);
    NodePtr body = ItemList();
    if (lastControl_.type != Tok::EndKw) Unexpected(lastControl_, "block clause");
    vars_ = std::move(saved);
    rangeDepth_ = savedRange;
    Add(Tree{n->name, std::move(body), source_});
    return n;
  }

  std::shared_ptr<Pipe> Pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_shared<Pipe>();
    const Token& first = PeekNonSpace();
    pipe->line = first.line;
    // Token texts are views into the source, so subtracting pointers gives offsets. The recorded
    // source runs from the first token up to the closing one: for `(len .A)` it is `len .A`.
    size_t start = static_cast<size_t>(first.text.data() - source_->data());
    Declarations(*pipe, context);
    while (true) {
      const Token& t = NextNonSpace();
      // Consumes the closing token. A closer of the other kind, as in `{{.A)}}`, falls through to
      // the error.
      if (t.type == end) {
        pipe->source =
            std::string_view(*source_).substr(start, t.text.data() - source_->data() - start);
        CheckPipeline(*pipe, context, t.line);
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::Char:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LParen:
          --pos_;
          pipe->cmds.push_back(ParseCommand());
          break;
        default: Unexpected(t, context);
      }
    }
  }

  // $x := / $x = / $i, $e := at the start of a pipeline.
  void Declarations(Pipe& pipe, std::string_view context) {
    while (PeekNonSpace().type == Tok::Variable) {
      size_t mark = pos_;
      const Token& v = Next();
      const Token& after = PeekNonSpace();
      if (after.type == Tok::Declare || after.type == Tok::Assign) {
        pipe.assign = after.type == Tok::Assign;
        Next();
        if (pipe.assign && !Declared(v.text))
          Fail(v.line, fmt::format("undefined variable {}", Quote(v.text)));
        pipe.decls.push_back(v.text);
        vars_.push_back(v.text);
        return;
      }
      if (after.type == Tok::Comma) {
        Next();
        pipe.decls.push_back(v.text);
        vars_.push_back(v.text);
        // Two names at most, and only in range. In `$i, $e := .L` the first pass stores $i and
        // goes on, and the second meets := and returns; a comma after $e finds two names stored
        // and fails.
        if (context == "range" && pipe.decls.size() < 2 && PeekNonSpace().type == Tok::Variable)
          continue;
        if (context == "range") Fail(v.line, "range can only initialize variables");
        Fail(v.line, fmt::format("too many declarations in {}", context));
      }
      // Looking ahead went past the variable and the space after it; both must come back, since
      // ParseCommand separates operands by that space.
      pos_ = mark;  // an operand, not a declaration
      return;
    }
  }

  bool Declared(std::string_view var) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == var) return true;
    }
    return false;
  }

  void CheckPipeline(const Pipe& pipe, std::string_view context, int line) {
    if (pipe.cmds.empty()) Fail(line, fmt::format("missing value for {}", context));
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      // ParseCommand never returns a command without operands, so args[0] exists. A first stage
      // may be a plain value, but in `1 | 2` the second can't take input, and the message counts
      // it as stage 2.
      ArgKind k = pipe.cmds[i].args[0].kind;
      if (k == ArgKind::Literal || k == ArgKind::Dot || k == ArgKind::Nil) {
        Fail(line, fmt::format("non executable command in pipeline stage {}", i + 1));
      }
    }
  }

  Command ParseCommand() {
    Command cmd;
    while (true) {
      PeekNonSpace();
      if (auto arg = Operand()) cmd.args.push_back(std::move(*arg));
      const Token& t = Next();
      // A space may be followed by another operand or by nothing, so the loop tries again.
      // Operands that touch, such as `"a""b"`, end up in the error below.
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::Right || t.type == Tok::RParen) {
        // The closer is left for Pipeline, which knows which kind it expects; a pipe sign is
        // consumed, as it only separates commands.
        --pos_;
      } else if (t.type != Tok::Pipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd.args.empty()) Fail(Peek().line, "empty command");
    return cmd;
  }

  std::optional<Arg> Operand() {
    std::optional<Arg> arg = Term();
    // Only a field that touches the term belongs to it: `$x.A` is one operand and `$x .A` two.
    if (!arg || Peek().type != Tok::Field) return arg;
    // Kept now, because wrapping the term in a chain below replaces `arg` with one that has no
    // source yet.
    const char* begin = arg->source.data();
    if (arg->kind == ArgKind::Literal || arg->kind == ArgKind::Nil || arg->kind == ArgKind::Dot) {
      Fail(Peek().line, fmt::format("unexpected . after term {}", Quote(arg->source)));
    }
    // Fields of a computed value need a pipeline that yields it. A parenthesized one is reused,
    // and a bare function name is wrapped in a pipeline of one command.
    if (arg->kind == ArgKind::Function || arg->kind == ArgKind::Pipe) {
      Arg chain{.kind = ArgKind::Chain};
      if (arg->kind == ArgKind::Pipe) {
        chain.pipe = std::move(arg->pipe);
      } else {
        chain.pipe = std::make_unique<Pipe>();
        chain.pipe->line = Peek().line;
        chain.pipe->source = arg->source;
        Command c;
        c.args.push_back(std::move(*arg));
        chain.pipe->cmds.push_back(std::move(c));
      }
      arg = std::move(chain);
    }
    const char* end = begin;
    while (Peek().type == Tok::Field) {
      const Token& f = Next();
      arg->fields.push_back(f.text.substr(1));
      end = f.text.data() + f.text.size();
    }
    // The term and its fields are adjacent in the text, so one view covers the whole operand.
    arg->source = std::string_view(begin, end - begin);
    return arg;
  }

  std::optional<Arg> Term() {
    const Token& t = NextNonSpace();
    Arg a{.kind = ArgKind::Literal};
    a.source = t.text;
    switch (t.type) {
      case Tok::Identifier:
        a.kind = ArgKind::Function;
        a.name = t.text;
        // An unknown name gives a null function and is no parse error; an undeclared variable, in
        // contrast, fails at once.
        a.func = funcs_(t.text, a.builtin);
        return a;
      case Tok::Dot: a.kind = ArgKind::Dot; return a;
      case Tok::Nil: a.kind = ArgKind::Nil; return a;
      case Tok::Variable:
        if (!Declared(t.text)) Fail(t.line, fmt::format("undefined variable {}", Quote(t.text)));
        a.kind = ArgKind::Variable;
        a.name = t.text;
        return a;
      case Tok::Field:
        a.kind = ArgKind::Field;
        a.fields.push_back(t.text.substr(1));
        return a;
      case Tok::Bool: a.literal = t.text == "true"; return a;
      case Tok::Number:
      case Tok::Char: {
        auto v = t.type == Tok::Number ? ParseNumber(t.text) : ParseChar(t.text);
        if (!v) Fail(t.line, fmt::format("illegal number syntax: {}", Quote(t.text)));
        a.literal = std::move(*v);
        return a;
      }
      case Tok::String:
      case Tok::RawString: {
        std::string s;
        if (!Unquote(t.text, s)) Fail(t.line, "invalid syntax");
        a.literal = std::move(s);
        return a;
      }
      case Tok::LParen: {
        Nest nest(*this, t.line);
        a.kind = ArgKind::Pipe;
        auto p = Pipeline("parenthesized pipeline", Tok::RParen);
        a.pipe = std::make_unique<Pipe>(std::move(*p));
        // Pipeline has just consumed the closing parenthesis, so it is the token before the
        // current position; the source then includes both parentheses.
        const Token& close = lexed_.tokens[pos_ - 1];
        a.source = std::string_view(t.text.data(), close.text.data() + 1 - t.text.data());
        return a;
      }
      // Not an operand: the token goes back and the caller decides whether it may stand there.
      default: --pos_; return std::nullopt;
    }
  }
};

}  // namespace

lib::Result<std::vector<Tree>> ParseText(std::string_view name,
                                         std::shared_ptr<const std::string> source,
                                         const FuncLookup& funcs) {
  return Parser(name, std::move(source), funcs).Run();
}

}  // namespace lib::tmpl
