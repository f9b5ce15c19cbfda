/*
 * Copies a tree node by node, with pipelines shared and raw text still viewing the same source,
 * and tests whether a tree holds only white space.
 */
#include "lib/template/tree.h"

namespace lib::tmpl {

NodePtr CloneTree(const Node& n) {
  auto c = std::make_unique<Node>(n.kind, n.line);
  c->nodes.reserve(n.nodes.size());
  for (const auto& child : n.nodes) c->nodes.push_back(CloneTree(*child));
  c->raw = n.raw;
  // Starts over from the raw text, because n.text may already lack comments removed for its own
  // context.
  c->text = n.raw;
  c->pipe = n.pipe;
  if (n.list) c->list = CloneTree(*n.list);
  if (n.elseList) c->elseList = CloneTree(*n.elseList);
  c->name = n.name;
  return c;
}

bool IsEmptyTree(const Node& n) {
  switch (n.kind) {
    case NodeKind::List:
      for (const auto& child : n.nodes) {
        if (!IsEmptyTree(*child)) return false;
      }
      return true;
    case NodeKind::Text: return n.raw.find_first_not_of(" \t\r\n") == std::string_view::npos;
    default: return false;
  }
}

}  // namespace lib::tmpl
