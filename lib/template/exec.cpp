/*
 * Renders an analysed template: Run walks the node tree with a current value, dot, and appends
 * text and escaped values to the Output's buffer, which goes to the writer in chunks. Walk
 * enforces the step and nesting limits and Step picks the handler. Each returns a Flow, by which a
 * break, a continue or a failure travels up to the loop or caller that deals with it. Pipes are
 * evaluated by EvalPipe and its helpers, which return false on failure. Variables live on one
 * stack that is cut back when a block ends.
 */
#include "lib/template/exec.h"

#include <fmt/format.h>

namespace lib::tmpl {

namespace {
constexpr size_t kFlushAt = 8192;
// Nested nodes walked at most: keeps a render within a small thread stack.
constexpr int kMaxNesting = 300;
}  // namespace

bool Output::Flush(bool all) {
  // With no writer the text just gathers in the buffer. With one, up to kFlushAt - 1 bytes may
  // wait until a call with all set.
  if (!writer_ || buf_.empty() || (!all && buf_.size() < kFlushAt)) return true;
  bool ok = (*writer_)(buf_);
  buf_.clear();
  return ok;
}

namespace {

// A value in the caller's data, by reference, or one made during the render.
// What is reached from a reference is a reference; from a made value, a copy,
// so nothing ever points into a value that dies before it.
class Held {
 public:
  Held() = default;
  explicit Held(Value v) : own_(std::move(v)) {}
  static Held Ref(const Value* v) {
    Held h;
    h.ref_ = v;
    return h;
  }
  const Value& get() const { return ref_ ? *ref_ : own_; }
  Held Derived(const Value& part) const { return ref_ ? Ref(&part) : Held(part); }

 private:
  // When set, this wins over own_. It points into the caller's data or at a literal in the tree,
  // and both must outlive the render.
  const Value* ref_ = nullptr;
  Value own_;
};

enum class Flow { Normal, Break, Continue, Fail };

class Executor {
 public:
  Executor(Output& out, const Limits& limits) : out_(out), limits_(limits) {}

  lib::Result<void> Run(const Compiled& entry, const Value& data) {
    // Set before the walk, since Fail reads current_->name for its message.
    current_ = &entry;
    Held dot = Held::Ref(&data);
    vars_.push_back({"$", dot});
    Flow f = Walk(*entry.root, dot);
    // The flush runs after a failed walk as well, so the writer gets the text made before the
    // failure; the walk's own error is then kept.
    if (!out_.Flush(true) && f != Flow::Fail) {
      f = Fail(nullptr, entry.root->line, "the output refused the text");
    }
    if (f == Flow::Fail) return lib::Fail(error_);
    return {};
  }

 private:
  struct Var {
    std::string_view name;
    Held value;
  };

  Output& out_;
  const Limits& limits_;
  uint64_t steps_ = 0;
  int depth_ = 0;    // nested template calls
  int nesting_ = 0;  // nested nodes
  std::vector<Var> vars_;
  const Compiled* current_ = nullptr;
  std::string error_;

  [[gnu::noinline]] Flow Fail(const Pipe* pipe, int line, std::string_view message) {
    if (pipe) {
      error_ = fmt::format("template: {}:{}: executing {} at <{}>: {}", current_->name, line,
                           Quote(current_->name), pipe->source, message);
    } else {
      error_ = fmt::format("template: {}:{}: executing {}: {}", current_->name, line,
                           Quote(current_->name), message);
    }
    return Flow::Fail;
  }
  [[gnu::noinline]] bool FailB(const Pipe& pipe, std::string_view message) {
    // Callers turn false into Flow::Fail without another message, so this one stays.
    Fail(&pipe, pipe.line, message);
    return false;
  }

  Flow Walk(const Node& n, const Held& dot) {
    // Zero means no limit. Nodes are counted across calls and loop rounds: with maxSteps at 1000,
    // the 1001st node fails.
    if (limits_.maxSteps && ++steps_ > limits_.maxSteps)
      return Fail(nullptr, n.line, "too many steps");
    if (nesting_ >= kMaxNesting) return Fail(nullptr, n.line, "template nesting too deep");
    ++nesting_;
    Flow f = Step(n, dot);
    --nesting_;
    return f;
  }

  Flow Step(const Node& n, const Held& dot) {
    switch (n.kind) {
      case NodeKind::List:
        for (const auto& child : n.nodes) {
          if (Flow f = Walk(*child, dot); f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeKind::Text: out_.buffer().append(n.text); return Flushed(n);
      case NodeKind::Action: return Action(n, dot);
      case NodeKind::If:
      case NodeKind::With: return Conditional(n, dot);
      case NodeKind::Range: return Range(n, dot);
      case NodeKind::Template: return Call(n, dot);
      case NodeKind::Break: return Flow::Break;
      case NodeKind::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  Flow Flushed(const Node& n) {
    return out_.Flush(false) ? Flow::Normal : Fail(nullptr, n.line, "the output refused the text");
  }

  [[gnu::noinline]] Flow Action(const Node& n, const Held& dot) {
    Held v;
    if (!EvalPipe(*n.pipe, dot, v, true)) return Flow::Fail;
    if (!n.pipe->decls.empty()) return Flow::Normal;
    // EscapeValue prints with no escaping when the chain is empty, so a value without a chain is
    // refused here.
    if (n.escapers.size == 0)
      return Fail(n.pipe.get(), n.line, "no escaping known for this position");
    EscapeValue(v.get(), n.escapers, out_.buffer());
    return Flushed(n);
  }

  [[gnu::noinline]] Flow Conditional(const Node& n, const Held& dot) {
    // Taken before the pipe runs, so a variable declared in the pipe is visible in both branches
    // and gone afterwards.
    size_t mark = vars_.size();
    Held v;
    if (!EvalPipe(*n.pipe, dot, v, true)) return Flow::Fail;
    Flow f = Flow::Normal;
    if (v.get().Truth()) {
      f = Walk(*n.list, n.kind == NodeKind::With ? v : dot);
    } else if (n.elseList) {
      f = Walk(*n.elseList, dot);
    }
    vars_.resize(mark);
    return f;
  }

  [[gnu::noinline]] Flow Range(const Node& n, const Held& dot) {
    Held v;
    if (!EvalPipe(*n.pipe, dot, v, false)) return Flow::Fail;
    const Value& val = v.get();
    size_t mark = vars_.size();
    bool any = false;
    auto iterate = [&](Held key, Held elem) {
      any = true;
      const auto& decls = n.pipe->decls;
      if (decls.size() == 1) vars_.push_back({decls[0], elem});
      if (decls.size() == 2) {
        vars_.push_back({decls[0], std::move(key)});
        vars_.push_back({decls[1], elem});
      }
      Flow f = Walk(*n.list, elem);
      // Also drops what the body declared, so each round starts with the same set of variables.
      vars_.resize(mark);
      return f;
    };
    Flow f = Flow::Normal;
    if (auto* list = val.AsList()) {
      for (size_t i = 0; i < list->size() && f != Flow::Break && f != Flow::Fail; ++i) {
        f = iterate(Held(Value(i)), v.Derived((*list)[i]));
      }
    } else if (auto* map = val.AsMap()) {
      for (auto it = map->items.begin();
           it != map->items.end() && f != Flow::Break && f != Flow::Fail; ++it) {
        f = iterate(Held(Value(it->first)), v.Derived(it->second));
      }
    } else if (auto* count = val.AsInt()) {
      // A count of 3 gives 0, 1, 2; zero or a negative count runs no round and leads to the else
      // list.
      for (int64_t i = 0; i < *count && f != Flow::Break && f != Flow::Fail; ++i) {
        f = iterate(Held(Value(i)), Held(Value(i)));
      }
    } else if (!val.IsNull()) {
      return Fail(n.pipe.get(), n.line,
                  fmt::format("range can't iterate over {}", KindName(val.kind())));
    }
    if (f == Flow::Fail) return f;
    // Null gets here without a round too. A break in the else list belongs to an outer range, so
    // its Flow is passed on, while a break in the body ends as Normal below.
    if (!any && n.elseList) return Walk(*n.elseList, dot);
    return Flow::Normal;
  }

  [[gnu::noinline]] Flow Call(const Node& n, const Held& dot) {
    if (!n.target) return Fail(nullptr, n.line, fmt::format("no such template {}", Quote(n.name)));
    Held d;
    // Evaluated before the variables are swapped, as the argument may use the caller's; with no
    // pipe the callee's dot is an empty Held.
    if (n.pipe && !EvalPipe(*n.pipe, dot, d, true)) return Flow::Fail;
    // The entry itself is not counted: with maxDepth at 2, a third nested call fails.
    if (depth_ >= limits_.maxDepth) {
      return Fail(nullptr, n.line,
                  fmt::format("exceeded maximum template depth ({})", limits_.maxDepth));
    }
    ++depth_;
    // The callee starts with only "$", set to its own dot; the caller's variables come back after
    // the walk.
    std::vector<Var> saved = std::exchange(vars_, {{"$", d}});
    const Compiled* caller = std::exchange(current_, n.target);
    Flow f = Walk(*n.target->root, d);
    vars_ = std::move(saved);
    if (f != Flow::Fail) current_ = caller;
    --depth_;
    // A break or continue does not cross the call into a loop of the caller.
    return f == Flow::Fail ? f : Flow::Normal;
  }

  bool EvalPipe(const Pipe& pipe, const Held& dot, Held& result, bool bindDecls) {
    Held prev;
    for (size_t i = 0; i < pipe.cmds.size(); ++i) {
      Held next;
      // Each command's result becomes the last argument of the next: .X | printf "%d" calls printf
      // with "%d" and then the value of .X.
      if (!EvalCommand(pipe, pipe.cmds[i], dot, i > 0 ? &prev : nullptr, next)) return false;
      prev = std::move(next);
    }
    if (bindDecls) {
      for (auto name : pipe.decls) {
        if (!pipe.assign) {
          vars_.push_back({name, prev});
        } else if (Held* var = Lookup(name)) {
          *var = prev;
        }
      }
    }
    result = std::move(prev);
    return true;
  }

  Held* Lookup(std::string_view name) {
    // Searched from the innermost out, so an inner declaration hides an outer one. The pointer
    // returned holds only until vars_ grows or shrinks.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) return &it->value;
    }
    return nullptr;
  }

  bool EvalCommand(const Pipe& pipe, const Command& cmd, const Held& dot, const Held* final,
                   Held& out) {
    const Arg& first = cmd.args[0];
    std::span<const Arg> rest(cmd.args.data() + 1, cmd.args.size() - 1);
    if (first.kind == ArgKind::Function) return CallFunction(pipe, first, rest, dot, final, out);
    if (first.kind == ArgKind::Nil) return FailB(pipe, "nil is not a command");
    if (!EvalArg(pipe, first, dot, out)) return false;
    if (rest.empty() && !final) return true;
    if (auto* f = out.get().AsFunc(); f && first.kind != ArgKind::Literal) {
      return Invoke(pipe, first.source, *f, rest, dot, final, out);
    }
    return FailB(pipe, fmt::format("can't give argument to non-function {}", first.source));
  }

  bool CallFunction(const Pipe& pipe, const Arg& fn, std::span<const Arg> args, const Held& dot,
                    const Held* final, Held& out) {
    if (fn.builtin != Builtin::None) return Lazy(pipe, fn, args, dot, final, out);
    if (!fn.func) return FailB(pipe, fmt::format("function {} not defined", Quote(fn.name)));
    return Invoke(pipe, fn.name, *fn.func, args, dot, final, out);
  }

  bool Invoke(const Pipe& pipe, std::string_view name, const Function& f, std::span<const Arg> args,
              const Held& dot, const Held* final, Held& out) {
    std::vector<Value> argv;
    argv.reserve(args.size() + 1);
    for (const Arg& a : args) {
      Held h;
      if (!EvalArg(pipe, a, dot, h)) return false;
      argv.push_back(h.get());
    }
    if (final) argv.push_back(final->get());
    Result r = f(argv);
    if (!r) return FailB(pipe, fmt::format("error calling {}: {}", name, r.error().reason));
    // Written last, as f may be a function value held in out itself.
    out = Held(std::move(*r));
    return true;
  }

  // and/or: arguments evaluated only until the answer is known.
  bool Lazy(const Pipe& pipe, const Arg& fn, std::span<const Arg> args, const Held& dot,
            const Held* final, Held& out) {
    if (args.empty() && !final) {
      return FailB(pipe,
                   fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
    }
    bool isAnd = fn.builtin == Builtin::And;
    for (const Arg& a : args) {
      if (!EvalArg(pipe, a, dot, out)) return false;
      // For and, the first false argument is the answer; for or, the first true one. In "and a b
      // c" with a true and b false, out holds b and c is not evaluated.
      if (out.get().Truth() != isAnd) return true;
    }
    // The piped value is already evaluated and comes last, so it is the answer when no other
    // argument settled it.
    if (final) out = *final;
    return true;
  }

  bool EvalArg(const Pipe& pipe, const Arg& a, const Held& dot, Held& out) {
    switch (a.kind) {
      case ArgKind::Dot: out = dot; return true;
      case ArgKind::Nil: out = Held(); return true;
      case ArgKind::Literal: out = Held::Ref(&a.literal); return true;
      case ArgKind::Field: return Fields(pipe, dot, a.fields, out);
      case ArgKind::Variable: {
        Held* v = Lookup(a.name);
        if (!v) return FailB(pipe, fmt::format("undefined variable {}", Quote(a.name)));
        return Fields(pipe, *v, a.fields, out);
      }
      case ArgKind::Function: return CallFunction(pipe, a, {}, dot, nullptr, out);
      case ArgKind::Pipe: return EvalPipe(*a.pipe, dot, out, true);
      case ArgKind::Chain: {
        Held base;
        if (!EvalPipe(*a.pipe, dot, base, true)) return false;
        // base ends with this block: Fields copies the part out if base owns its value, and keeps
        // a reference if base points at outside data.
        return Fields(pipe, base, a.fields, out);
      }
    }
    return false;
  }

  bool Fields(const Pipe& pipe, const Held& base, const std::vector<std::string_view>& fields,
              Held& out) {
    // With no fields the loop is skipped and the value of base comes out, which is how a bare
    // variable is read.
    const Value* cur = &base.get();
    for (auto f : fields) {
      const Value* next = cur->Field(f);
      if (!next) {
        if (cur->IsNull()) return FailB(pipe, fmt::format("nil pointer evaluating null.{}", f));
        return FailB(pipe,
                     fmt::format("can't evaluate field {} in type {}", f, KindName(cur->kind())));
      }
      cur = next;
    }
    Held result = base.Derived(*cur);
    out = std::move(result);
    return true;
  }
};

}  // namespace

lib::Result<void> Render(const Compiled& entry, const Value& data, Output& out, const Limits& limits) {
  return Executor(out, limits).Run(entry, data);
}

}  // namespace lib::tmpl
