// The parse tree of one named template: the node kinds the parser builds,
// the executor walks and the escaper annotates with the escaping chosen for
// each position. Pipelines are immutable once parsed and shared between
// copies of a tree; nodes carry the per-context annotations.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/template/escapers.h"
#include "lib/template/value.h"

namespace lib::tmpl {

struct Pipe;
struct Compiled;

enum class ArgKind : uint8_t { Dot, Nil, Literal, Field, Variable, Function, Pipe, Chain };

enum class Builtin : uint8_t { None, And, Or };  // built-ins whose arguments are lazy

// One operand of a command.
struct Arg {
  ArgKind kind = ArgKind::Literal;
  std::string_view name{};                 // Variable: "$x"; Function: its name
  std::vector<std::string_view> fields{};  // Field, Variable, Chain: the field chain
  Value literal{};                         // Literal
  std::unique_ptr<Pipe> pipe{};            // Pipe, Chain
  const Function* func = nullptr;          // Function, when known at parse time
  Builtin builtin = Builtin::None;
  std::string_view source{};  // for messages
};

struct Command {
  std::vector<Arg> args;
};

struct Pipe {
  int line = 0;
  bool assign = false;                  // $x = ... rather than $x := ...
  std::vector<std::string_view> decls;  // declared or assigned variables
  std::vector<Command> cmds;
  std::string_view source;
};

enum class NodeKind : uint8_t { List, Text, Action, If, With, Range, Template, Break, Continue };

struct Node {
  NodeKind kind;
  int line = 0;
  std::vector<std::unique_ptr<Node>> nodes;  // List
  std::string_view raw;                      // Text: as written
  std::string_view text;                     // Text: as output (comments removed)
  std::shared_ptr<const Pipe> pipe;          // Action, If, With, Range, Template (may be null)
  std::unique_ptr<Node> list, elseList;      // If, With, Range
  std::string name;                          // Template: the called template
  const Compiled* target = nullptr;          // Template: the callee escaped for this position
  EscaperChain escapers;                     // Action

  explicit Node(NodeKind k, int l = 0) : kind(k), line(l) {}
};

using NodePtr = std::unique_ptr<Node>;

// A copy of the structure without escaping annotations, for another context.
NodePtr CloneTree(const Node& n);

// A named template as parsed.
struct Tree {
  std::string name;
  NodePtr root;                               // a List
  std::shared_ptr<const std::string> source;  // keeps the views in the nodes alive
};

// Only white space and comments: such a definition never replaces another.
bool IsEmptyTree(const Node& n);

}  // namespace lib::tmpl
