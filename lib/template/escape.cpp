/*
 * Walks a template from element text onward, tracking the HTML context at each point and writing
 * into the nodes what rendering needs. Entry starts the walk. Escape makes one Compiled per pair
 * of template and start context and records it in the memo before walking the body, so that
 * recursion ends. List and Walk thread a Context through the nodes, each node starting where the
 * one before it ended. The first failure stays in error_ while Error contexts unwind the walk, and
 * Entry then takes this run's memo entries back out.
 */
#include "lib/template/escape.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/template/join.h"
#include "lib/template/transition.h"

namespace lib::tmpl {
namespace {

// Nested lists (bodies of controls and called templates) followed at most:
// keeps the walk within a small thread stack.
constexpr int kMaxNesting = 300;

class Analysis {
 public:
  Analysis(TreeMap& trees, EscapeStore& store) : trees_(trees), store_(store) {}

  lib::Result<const Compiled*> Entry(std::string_view name) {
    auto it = trees_.find(name);
    if (it == trees_.end())
      return lib::Fail(fmt::format("template: {} is undefined", Quote(name)));
    Compiled* c = Escape(it->second, Context{});
    if (!error_.empty()) return Rollback();
    // A called template may end inside a tag or attribute, since its caller carries on from there;
    // the entry has no caller and must end in text.
    if (c->end.state != State::Text) {
      error_ = fmt::format("template: {}: ends in a non-text context: {}", name, c->end.String());
      return Rollback();
    }
    return c;
  }

 private:
  TreeMap& trees_;
  EscapeStore& store_;
  // Memo keys made by this run, so that Rollback leaves the entries of earlier, successful runs
  // alone.
  std::vector<std::pair<const Tree*, uint64_t>> added_;
  std::vector<std::string_view> names_;      // templates being walked, innermost last
  std::vector<std::vector<Context>> loops_;  // contexts at {{break}} and {{continue}} per range
  std::vector<Compiled*> inProgress_;
  std::vector<Compiled*> reentered_;  // met again while being walked: their end was guessed
  bool dry_ = false;  // a second pass over a loop body: check contexts, change nothing
  int nesting_ = 0;
  std::string error_;

  std::unexpected<lib::Error> Rollback() {
    // The Compiled objects stay in the deque, so targets already written into nodes still point at
    // live objects.
    for (const auto& key : added_) store_.memo.erase(key);
    return lib::Fail(error_);
  }

  [[gnu::noinline]] Context Fail(const Node& n, const std::string& message) {
    if (error_.empty()) {
      error_ =
          fmt::format("template: {}:{}: {}", names_.empty() ? "" : names_.back(), n.line, message);
    }
    return ErrorContext("failed");
  }

  Compiled* Escape(Tree& tree, Context start) {
    auto key = std::make_pair(static_cast<const Tree*>(&tree), start.Key());
    if (auto it = store_.memo.find(key); it != store_.memo.end()) {
      // An entry still in progress holds only a guessed end, so it is noted here and checked once
      // its real end is known.
      for (Compiled* p : inProgress_) {
        if (p == it->second) reentered_.push_back(p);
      }
      return it->second;
    }
    // A deque keeps its elements in place as it grows, so c, the memo's pointers and the views in
    // names_ survive nested calls that add more.
    Compiled& c = store_.compiled.emplace_back();
    c.name = tree.name;
    c.start = c.end = start;  // the guess a recursive call sees
    if (start == Context{}) {
      c.root = tree.root.get();
    } else {
      // A node has room for one chain and one target, so a further context needs nodes of its own.
      c.own = CloneTree(*tree.root);
      c.root = c.own.get();
    }
    store_.memo[key] = &c;
    added_.push_back(key);
    inProgress_.push_back(&c);
    names_.push_back(c.name);
    // A callee first met during a dry pass is new and still needs its annotations, so the flag is
    // off for its body.
    bool dry = std::exchange(dry_, false);
    Context end = List(start, *c.root);
    bool guessed = std::find(reentered_.begin(), reentered_.end(), &c) != reentered_.end();
    // The recursive call was taken to end where it started. If the body really ends elsewhere,
    // what follows that call was analysed in the wrong context, so the template is refused.
    if (guessed && !(end == start) && end.state != State::Error) {
      end = Fail(*c.root,
                 fmt::format("cannot compute output context for template {}", Quote(c.name)));
    }
    c.end = end;
    dry_ = dry;
    names_.pop_back();
    inProgress_.pop_back();
    return &c;
  }

  Context List(Context c, Node& list) {
    if (nesting_ >= kMaxNesting) return Fail(list, "template nesting too deep");
    ++nesting_;
    for (auto& n : list.nodes) {
      if (c.state == State::Dead || c.state == State::Error) break;
      c = Walk(c, *n);
    }
    --nesting_;
    return c;
  }

  Context Walk(Context c, Node& n) {
    switch (n.kind) {
      case NodeKind::Text: return Text(c, n);
      case NodeKind::Action: return Action(c, n);
      case NodeKind::If: return Branch(c, n, "if");
      case NodeKind::With: return Branch(c, n, "with");
      case NodeKind::Range: return Range(c, n);
      case NodeKind::Template: return Call(c, n);
      case NodeKind::Break:
      // Needs an enclosing range, whose entry is the last in loops_; JoinLoop joins the contexts
      // saved here into the loop's end.
      case NodeKind::Continue: loops_.back().push_back(c); return Context{.state = State::Dead};
      case NodeKind::List: return List(c, n);
    }
    return c;
  }

  [[gnu::noinline]] Context Text(Context c, Node& n) {
    std::string kept;
    bool edited = false;
    Context after = AfterText(c, n.raw, kept, edited);
    if (after.state == State::Error) return Fail(n, after.err);
    if (!dry_)
      n.text = edited ? std::string_view(store_.texts.emplace_back(std::move(kept))) : n.raw;
    return after;
  }

  [[gnu::noinline]] Context Action(Context c, Node& n) {
    if (!n.pipe->decls.empty()) return c;  // a declaration prints nothing
    EscaperChain chain;
    Context after = AfterValue(c, chain);
    if (after.state == State::Error) {
      return Fail(
          n, fmt::format("{{{{{}}}}}: {}", n.pipe->source, after.err ? after.err : "bad context"));
    }
    if (!dry_) n.escapers = chain;
    return after;
  }

  [[gnu::noinline]] Context Joined(const Node& n, Context a, Context b, std::string_view what) {
    Context j = Join(a, b);
    if (j.state == State::Error && error_.empty()) {
      return Fail(n, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what,
                                 a.String(), b.String()));
    }
    return j;
  }

  Context Branch(Context c, Node& n, std::string_view what) {
    Context a = List(c, *n.list);
    // Without an else list the body may be skipped, so the incoming context itself counts as a
    // branch.
    Context b = n.elseList ? List(c, *n.elseList) : c;
    return Joined(n, a, b, what);
  }

  Context JoinLoop(const Node& n, Context c) {
    for (const Context& exit : loops_.back()) c = Joined(n, c, exit, "range");
    loops_.pop_back();
    return c;
  }

  // A loop body may run again from where it ended: a second pass from there
  // must end in the same context.
  Context Range(Context c, Node& n) {
    loops_.emplace_back();
    Context once = JoinLoop(n, List(c, *n.list));
    if (once.state == State::Error) return once;
    loops_.emplace_back();
    // The nodes keep the chains and targets of the first pass; this one only compares contexts.
    bool dry = std::exchange(dry_, true);
    Context twice = JoinLoop(n, List(once, *n.list));
    dry_ = dry;
    Context body = Joined(n, once, twice, "range");
    Context b = n.elseList ? List(c, *n.elseList) : c;
    return Joined(n, body, b, "range");
  }

  [[gnu::noinline]] Context Call(Context c, Node& n) {
    auto it = trees_.find(n.name);
    if (it == trees_.end()) return Fail(n, fmt::format("no such template {}", Quote(n.name)));
    Compiled* callee = Escape(it->second, c);
    if (!dry_) n.target = callee;
    return callee->end;
  }
};

}  // namespace

lib::Result<const Compiled*> EscapeEntry(TreeMap& trees, EscapeStore& store, std::string_view name) {
  return Analysis(trees, store).Entry(name);
}

}  // namespace lib::tmpl
