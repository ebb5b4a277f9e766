/*
 * Renders a compiled template by walking its tree: render_program builds a Renderer, and run makes
 * it this thread's running render, fills the top-level variables from the context map and the
 * environment's functions, and executes the body into the caller's string. exec handles statements
 * and eval expressions; both count steps and nesting against the Options limits, and an error
 * takes the line of the innermost node that reports one. Scopes are Frames chained by parent
 * pointers and kept in a stack of live frames with serial numbers, so macros and callers that
 * outlive their frame can tell. capture redirects output to build macro results and block values,
 * and break/continue travel in flow_ up to exec_for.
 */
#include "lib/jinja/render.h"

#include <atomic>

#include <fmt/format.h>

#include "lib/jinja/ops.h"

namespace jinja {
namespace {

using namespace ast;

// Declared ahead so that t_running can point to it before the class body.
class Renderer;

// Variables of one scope: a loop iteration, a macro call or a call block's
// body. The template's top level lives in Renderer::root_.
struct Frame {
  // Next scope that lookup tries; for a macro call this is the defining frame if still live, else
  // null, which falls through to the top level.
  Frame* parent = nullptr;
  // Set by with_frame from a counter, so a new Frame at a reused stack address can be told from
  // the old one.
  uint64_t serial = 0;
  // Few names per scope, so a linear search is used.
  std::vector<std::pair<Symbol, Value>> vars;

  // Searches this frame only; lookup walks the parents.
  Value* find(Symbol s) {
    for (auto& [k, v] : vars)
      if (k == s) return &v;
    return nullptr;
  }
  void set(Symbol s, Value v) {
    // Rebinding overwrites the existing entry, so each symbol appears at most once.
    if (Value* p = find(s))
      *p = std::move(v);
    else
      vars.emplace_back(s, std::move(v));
  }
};

// Exposes an environment function as a callable value; holds a pointer to the environment's entry,
// not a copy.
class NativeFunction final : public Callable {
 public:
  NativeFunction(const Function* fn, std::string_view name) : fn_(fn), name_(name) {}
  Result<Value> call(State& state, const Args& args) const override { return (*fn_)(state, args); }
  std::string_view name() const override { return name_; }

 private:
  const Function* fn_;
  std::string name_;
};

// A macro closes over the frame it was defined in while that frame lives;
// afterwards it sees the template's top level only.
// Macros and callers belong to the render that made them: they point into its
// program and frames, so they check that this render is the one running.
class MacroValue final : public Callable {
 public:
  // Records the frame's serial at definition time so that a later call can check that this very
  // frame is still live; a top-level definition has no frame and serial 0.
  MacroValue(uint64_t owner, const MacroStmt* def, Frame* frame)
      : owner_(owner), def_(def), frame_(frame), serial_(frame ? frame->serial : 0) {}
  Result<Value> call(State& state, const Args& args) const override;
  std::string_view name() const override { return def_->name; }

  // Id of the render that made it, checked by owning_render.
  uint64_t owner_;
  const MacroStmt* def_;
  Frame* frame_;
  uint64_t serial_;
};

// `caller` inside a macro invoked by a call block: renders the block's body.
class CallerValue final : public Callable {
 public:
  CallerValue(uint64_t owner, const CallBlockStmt* def, Frame* frame)
      : owner_(owner), def_(def), frame_(frame), serial_(frame ? frame->serial : 0) {}
  Result<Value> call(State& state, const Args& args) const override;
  std::string_view name() const override { return "caller"; }

  uint64_t owner_;
  const CallBlockStmt* def_;
  Frame* frame_;
  uint64_t serial_;
};

// The `loop` variable: exec_for moves index0 before each pass and every attribute is computed from
// it and the item list.
class LoopObject final : public Object {
 public:
  explicit LoopObject(std::vector<Value> items) : items_(std::move(items)) {}

  const std::vector<Value>& items() const { return items_; }
  size_t index0 = 0;

  Value get_attr(std::string_view name) const override {
    const size_t n = items_.size();
    const auto i = static_cast<int64_t>(index0);
    // With 3 items and index0 1: index 2, revindex 2, revindex0 1, first and last false.
    if (name == "index") return Value(i + 1);
    if (name == "index0") return Value(i);
    if (name == "revindex") return Value(static_cast<int64_t>(n) - i);
    if (name == "revindex0") return Value(static_cast<int64_t>(n) - i - 1);
    if (name == "first") return Value(index0 == 0);
    if (name == "last") return Value(index0 + 1 == n);
    if (name == "length") return Value(static_cast<int64_t>(n));
    if (name == "previtem") return index0 > 0 ? items_[index0 - 1] : Value();
    if (name == "nextitem") return index0 + 1 < n ? items_[index0 + 1] : Value();
    // Nesting is not tracked, so depth is fixed at 1.
    if (name == "depth") return Value(int64_t{1});
    if (name == "depth0") return Value(int64_t{0});
    // Unknown attributes give undefined, not an error.
    return Value();
  }

  Result<Value> call_method(State&, std::string_view name, const Args& args) override {
    if (name == "cycle") {
      if (args.positional.empty()) return fail(ErrorKind::MissingArgument, "loop.cycle() needs at least one value");
      // Chooses by position modulo the number of values: on the fifth pass (index0 4) with three
      // values it returns the second.
      return args.positional[index0 % args.positional.size()];
    }
    return fail(ErrorKind::UnknownMethod, fmt::format("loop has no method named {}", name));
  }

  void render(std::string& out) const override {
    out += fmt::format("<LoopContext {}/{}>", index0 + 1, items_.size());
  }
  void visit_values(ValueVisitor& visitor) const override {
    for (const Value& v : items_) visitor.visit(v);
  }
  // Swapping with an empty vector frees the storage, not just the elements.
  void drop_values() override { std::vector<Value>().swap(items_); }
  const char* type_name() const override { return "LoopContext"; }

 private:
  std::vector<Value> items_;
};

// Arguments evaluated for one call, stored inline for the common small case.
class ArgStore {
 public:
  void push(Value v) {
    if (npos_ < kInline) {
      pos_inline_[npos_++] = std::move(v);
      return;
    }
    if (pos_heap_.empty()) pos_heap_.assign(pos_inline_, pos_inline_ + kInline);
    pos_heap_.push_back(std::move(v));
    ++npos_;
  }
  void push_kw(std::string_view name, Value v) { kw_.push_back(Kwarg{name, std::move(v)}); }
  // Returns views into this store, so the Args are valid only while the store lives and no more
  // pushes happen.
  Args args() const {
    std::span<const Value> pos = pos_heap_.empty() ? std::span<const Value>(pos_inline_, npos_)
                                                   : std::span<const Value>(pos_heap_);
    return Args{pos, kw_};
  }

 private:
  static constexpr size_t kInline = 4;
  Value pos_inline_[kInline];
  size_t npos_ = 0;
  std::vector<Value> pos_heap_;
  std::vector<Kwarg> kw_;
};

// Set by break and continue; exec_body stops its body when it is not Normal and exec_for resets
// it.
enum class Flow : uint8_t { Normal, Break, Continue };

template <class T>
Result<T> at_line(Result<T> r, uint32_t line) {
  // Fills the line only when none is set, so the innermost node's line survives as the error
  // travels outward.
  if (!r && r.error().line == 0) r.error().line = line;
  return r;
}

[[gnu::noinline, gnu::cold]] std::unexpected<Error> error_at(uint32_t line, ErrorKind kind, std::string detail) {
  Error e(kind, std::move(detail));
  e.line = line;
  return std::unexpected<Error>(std::move(e));
}

// "message.tool_calls" for messages about undefined values.
bool describe(const Expr* e, std::string& out) {
  switch (e->kind) {
    case ExprKind::Name: out += static_cast<const NameExpr*>(e)->name; return true;
    case ExprKind::GetAttr: {
      auto* g = static_cast<const GetAttrExpr*>(e);
      if (!describe(g->obj, out)) return false;
      out += '.';
      out += g->name;
      return true;
    }
    case ExprKind::GetItem: {
      auto* g = static_cast<const GetItemExpr*>(e);
      if (!describe(g->obj, out) || g->index->kind != ExprKind::Const) return false;
      out += '[';
      repr_value(out, static_cast<const ConstExpr*>(g->index)->value);
      out += ']';
      return true;
    }
    case ExprKind::Call: {
      if (!describe(static_cast<const CallExpr*>(e)->callee, out)) return false;
      out += "()";
      return true;
    }
    default: return false;
  }
}

[[gnu::noinline, gnu::cold]] std::unexpected<Error> undefined_error(const Expr* e) {
  std::string path;
  if (describe(e, path)) return error_at(e->line, ErrorKind::UndefinedError, fmt::format("'{}' is undefined", path));
  return error_at(e->line, ErrorKind::UndefinedError, "the value is undefined");
}

// Shared by all threads; pre-increment means no render gets id 0.
std::atomic<uint64_t> g_render_ids{0};
// The render running on this thread; run restores the previous one afterwards, so a render started
// inside another on the same thread hands control back.
thread_local Renderer* t_running = nullptr;

class Renderer final : public State {
 public:
  // Keeps only a reference to the program, so the caller's shared_ptr must hold it for the whole
  // render.
  Renderer(const Environment& env, const std::shared_ptr<const Program>& program)
      : env_(env), opt_(env.options()), prog_(*program), id_(++g_render_ids) {}

  uint64_t id() const { return id_; }

  Result<void> run(const Value& context, std::string& out) {
    Renderer* outer = t_running;
    t_running = this;
    auto r = run_body(context, out);
    t_running = outer;
    return r;
  }

  Result<void> run_body(const Value& context, std::string& out) {
    // One undefined slot per symbol the program uses, and one slot per string literal.
    root_.assign(prog_.symbols.size(), Value());
    consts_.resize(prog_.string_constants);
    // Only string keys that the program names are copied; other context entries are dropped.
    if (context.is_map()) {
      for (const auto& [k, v] : context.object<MapObject>()->entries()) {
        if (!k.is_string()) continue;
        auto it = prog_.symbol_ids.find(k.str());
        if (it != prog_.symbol_ids.end()) root_[it->second] = v;
      }
    } else if (!context.is_undefined() && !context.is_none()) {
      return fail(ErrorKind::InvalidOperation, "the render context must be a map");
    }
    // Functions fill only names still undefined, so a context entry with the same name takes
    // precedence.
    for (const auto& [name, fn] : env_.functions()) {
      auto it = prog_.symbol_ids.find(name);
      if (it != prog_.symbol_ids.end() && root_[it->second].is_undefined())
        root_[it->second] = make_callable(new NativeFunction(&fn, name));
    }
    // Output is appended to the caller's string, never cleared.
    out_ = &out;
    auto r = exec_body(prog_.body);
    if (!r) {
      Error e = std::move(r.error());
      if (e.name.empty()) e.name = prog_.name;
      return std::unexpected(std::move(e));
    }
    return {};
  }

  // ---- State ----
  Result<void> charge(uint64_t n) override {
    steps_ += n;
    if (steps_ > opt_.max_steps)
      return fail(ErrorKind::LimitExceeded, fmt::format("the render took more than {} steps", opt_.max_steps));
    return {};
  }
  Result<void> check_size(size_t n) override {
    if (n > opt_.max_size)
      return fail(ErrorKind::LimitExceeded, fmt::format("a value would exceed the size limit of {}", opt_.max_size));
    return {};
  }
  // Looks filters up by name at call time; filter nodes in the tree use the function resolved in
  // them instead.
  Result<Value> apply_filter(std::string_view name, const Value& value, const Args& args) override {
    auto it = env_.filters().find(std::string(name));
    if (it == env_.filters().end()) return fail(ErrorKind::UnknownFilter, fmt::format("no filter named '{}'", name));
    if (auto r = charge(1); !r) return std::unexpected(r.error());
    return it->second(*this, value, args);
  }
  Result<bool> apply_test(std::string_view name, const Value& value, const Args& args) override {
    auto it = env_.tests().find(std::string(name));
    if (it == env_.tests().end()) return fail(ErrorKind::UnknownTest, fmt::format("no test named '{}'", name));
    if (auto r = charge(1); !r) return std::unexpected(r.error());
    return it->second(*this, value, args);
  }
  Result<Value> call(const Value& callee, const Args& args) override {
    if (!callee.is_callable())
      return fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", type_name(callee)));
    return callee.object<Callable>()->call(*this, args);
  }

  // ---- macros ----
  Result<Value> call_macro(const MacroValue& m, const Args& args) {
    const MacroStmt& def = *m.def_;
    // More positional arguments than parameters is an error; fewer leaves the rest to keywords,
    // defaults or undefined.
    if (args.positional.size() > def.params.size())
      return fail(ErrorKind::TooManyArguments, fmt::format("macro '{}' takes not more than {} argument(s)", def.name,
                                                           def.params.size()));
    // Pointers into `args`, so nothing is copied until the frame is filled.
    std::vector<const Value*> bound(def.params.size(), nullptr);
    for (size_t i = 0; i < args.positional.size(); ++i) bound[i] = &args.positional[i];
    const Value* caller = nullptr;
    for (const Kwarg& kw : args.kwargs) {
      // `caller` is not a parameter: a call block passes it and it is bound under its own symbol.
      if (kw.name == "caller") {
        caller = &kw.value;
        continue;
      }
      size_t i = 0;
      while (i < def.params.size() && def.params[i].name != kw.name) ++i;
      if (i == def.params.size())
        return fail(ErrorKind::TooManyArguments, fmt::format("macro '{}' takes no keyword argument '{}'", def.name, kw.name));
      // A keyword naming a parameter already given positionally is rejected.
      if (bound[i])
        return fail(ErrorKind::InvalidOperation, fmt::format("macro '{}' got multiple values for argument '{}'", def.name, kw.name));
      bound[i] = &kw.value;
    }
    Frame f;
    // Closure rule: the defining frame is the parent only while it is live with the same serial;
    // otherwise names resolve in the new frame and then the top level.
    f.parent = live(m.frame_, m.serial_) ? m.frame_ : nullptr;
    return with_frame(f, [&]() -> Result<Value> {
      for (size_t i = 0; i < def.params.size(); ++i) {
        const Param& p = def.params[i];
        if (bound[i]) {
          f.set(p.sym, *bound[i]);
        } else if (p.default_value) {
          // Defaults are evaluated at call time inside the new frame, so a default can use
          // parameters bound before it.
          auto v = eval(p.default_value);
          if (!v) return std::unexpected(v.error());
          f.set(p.sym, std::move(*v));
        } else {
          // A parameter with no value and no default becomes undefined instead of raising an
          // error.
          f.set(p.sym, Value());
        }
      }
      if (caller) f.set(prog_.sym_caller, *caller);
      // A macro's result is its rendered text as a string value.
      return capture(def.body);
    });
  }

  Result<Value> call_caller(const CallerValue& c, const Args& args) {
    const CallBlockStmt& def = *c.def_;
    // A call block at the top level has no frame and may always be called; one inside a scope
    // fails once that scope has ended.
    if (!live(c.frame_, c.serial_) && c.frame_)
      return fail(ErrorKind::InvalidOperation, "caller() used after its call block ended");
    if (args.positional.size() > def.caller_params.size())
      return fail(ErrorKind::TooManyArguments,
                  fmt::format("caller() takes not more than {} argument(s)", def.caller_params.size()));
    Frame f;
    f.parent = c.frame_;
    return with_frame(f, [&]() -> Result<Value> {
      for (size_t i = 0; i < def.caller_params.size(); ++i) {
        const Param& p = def.caller_params[i];
        const Value* given = i < args.positional.size() ? &args.positional[i] : nullptr;
        // A keyword overrides a positional value for the same parameter; keywords that match no
        // parameter are ignored.
        for (const Kwarg& kw : args.kwargs)
          if (kw.name == p.name) given = &kw.value;
        if (given) {
          f.set(p.sym, *given);
        } else if (p.default_value) {
          auto v = eval(p.default_value);
          if (!v) return std::unexpected(v.error());
          f.set(p.sym, std::move(*v));
        } else {
          f.set(p.sym, Value());
        }
      }
      return capture(def.body);
    });
  }


 private:
  // ---- scopes ----
  bool live(const Frame* f, uint64_t serial) const {
    if (!f) return false;
    for (const Frame* l : live_)
      if (l == f && l->serial == serial) return true;
    return false;
  }

  // Fails before pushing when too many frames are live; otherwise frame_ and live_ are restored
  // however the body returns.
  template <class F>
  auto with_frame(Frame& f, F&& body) -> decltype(body()) {
    if (live_.size() >= opt_.max_depth)
      return fail(ErrorKind::LimitExceeded, fmt::format("calls are nested deeper than {} levels", opt_.max_depth));
    f.serial = ++serial_;
    Frame* saved = frame_;
    frame_ = &f;
    live_.push_back(&f);
    auto r = body();
    live_.pop_back();
    frame_ = saved;
    return r;
  }

  // Renders `body` into a new string.
  Result<Value> capture(const Body& body) {
    std::string buf;
    std::string* saved = out_;
    Flow saved_flow = flow_;
    out_ = &buf;
    auto r = exec_body(body);
    out_ = saved;
    flow_ = saved_flow;
    if (!r) return std::unexpected(r.error());
    return Value(std::move(buf));
  }

  // Innermost frame outward, then the top level, whose slots default to undefined.
  Value lookup(Symbol s) const {
    for (Frame* f = frame_; f; f = f->parent)
      if (Value* v = f->find(s)) return *v;
    return root_[s];
  }
  // Writes only to the innermost frame, so a set inside a loop does not change the outer variable.
  void assign(Symbol s, Value v) {
    if (frame_)
      frame_->set(s, std::move(v));
    else
      root_[s] = std::move(v);
  }

  // Raises the nesting count for a node and lowers it on every return path.
  struct Depth {
    explicit Depth(uint32_t& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    uint32_t& d_;
  };
  // Every statement and expression costs one step; depth is checked after Depth has already
  // counted this node, so with a limit of 100 the 101st nested node fails.
  Result<void> enter(uint32_t line) {
    if (depth_ > opt_.max_depth || ++steps_ > opt_.max_steps) [[unlikely]]
      return limit_error(line);
    return {};
  }
  [[gnu::noinline, gnu::cold]] std::unexpected<Error> limit_error(uint32_t line) {
    if (depth_ > opt_.max_depth)
      return error_at(line, ErrorKind::LimitExceeded,
                      fmt::format("evaluation is nested deeper than {} levels", opt_.max_depth));
    return error_at(line, ErrorKind::LimitExceeded, fmt::format("the render took more than {} steps", opt_.max_steps));
  }

  // Checked after each write, so the output can pass the limit by one write before the error.
  Result<void> check_output(uint32_t line) {
    if (out_->size() > opt_.max_size)
      return error_at(line, ErrorKind::LimitExceeded, fmt::format("the output exceeds {} bytes", opt_.max_size));
    return {};
  }

  // ---- statements ----
  Result<void> exec_body(const Body& body) {
    for (const Stmt* s : body) {
      if (auto r = exec(s); !r) return r;
      // Leaves flow_ set so the enclosing loop sees the break or continue.
      if (flow_ != Flow::Normal) return {};
    }
    return {};
  }

  Result<void> exec(const Stmt* s) {
    Depth d(depth_);
    if (auto r = enter(s->line); !r) return r;
    switch (s->kind) {
      case StmtKind::Text:
        out_->append(static_cast<const TextStmt*>(s)->text);
        return check_output(s->line);
      case StmtKind::Emit: {
        auto v = eval(static_cast<const EmitStmt*>(s)->expr);
        if (!v) return std::unexpected(v.error());
        render_value(*out_, *v);
        return check_output(s->line);
      }
      case StmtKind::If: {
        auto* st = static_cast<const IfStmt*>(s);
        for (const auto& [test, body] : st->branches) {
          auto t = eval(test);
          if (!t) return std::unexpected(t.error());
          // Only the first truthy branch runs; `otherwise` runs when none is.
          if (t->truthy()) return exec_body(body);
        }
        return exec_body(st->otherwise);
      }
      case StmtKind::For: return exec_for(static_cast<const ForStmt*>(s));
      case StmtKind::Set: {
        auto* st = static_cast<const SetStmt*>(s);
        auto v = eval(st->value);
        if (!v) return std::unexpected(v.error());
        return assign_target(st->target, std::move(*v), s->line);
      }
      case StmtKind::SetBlock: {
        auto* st = static_cast<const SetBlockStmt*>(s);
        // The body is rendered to a string, passed through the filters, then assigned.
        auto v = capture(st->body);
        if (!v) return std::unexpected(v.error());
        auto f = apply_chain(st->filters, std::move(*v));
        if (!f) return std::unexpected(f.error());
        return assign_target(st->target, std::move(*f), s->line);
      }
      case StmtKind::Macro: {
        auto* st = static_cast<const MacroStmt*>(s);
        // The macro closes over the current frame, for example a loop's frame, until that frame
        // ends.
        assign(st->sym, make_callable(new MacroValue(id_, st, frame_)));
        return {};
      }
      case StmtKind::CallBlock: {
        auto* st = static_cast<const CallBlockStmt*>(s);
        // The call block's body reaches the called macro as the keyword argument `caller`.
        Value caller = make_callable(new CallerValue(id_, st, frame_));
        auto v = eval_call(st->call, &caller);
        if (!v) return std::unexpected(v.error());
        render_value(*out_, *v);
        return check_output(s->line);
      }
      case StmtKind::FilterBlock: {
        auto* st = static_cast<const FilterBlockStmt*>(s);
        auto v = capture(st->body);
        if (!v) return std::unexpected(v.error());
        auto f = apply_chain(st->filters, std::move(*v));
        if (!f) return std::unexpected(f.error());
        render_value(*out_, *f);
        return check_output(s->line);
      }
      // Only sets the flag; exec_body and exec_for do the unwinding.
      case StmtKind::Break: flow_ = Flow::Break; return {};
      case StmtKind::Continue: flow_ = Flow::Continue; return {};
    }
    return {};
  }

  Result<Value> apply_chain(const std::vector<FilterExpr*>& filters, Value v) {
    // Filters apply left to right, each taking the previous result.
    for (const FilterExpr* f : filters) {
      auto r = apply_filter_node(f, v);
      if (!r) return r;
      v = std::move(*r);
    }
    return v;
  }

  Result<void> bind_target(Frame* f, const Target& t, const Value& v, uint32_t line) {
    // With a frame, names go straight into it (loop targets); otherwise through assign to the
    // current scope.
    auto put = [&](size_t i, Value x) {
      if (f)
        f->set(t.names[i], std::move(x));
      else
        assign(t.names[i], std::move(x));
    };
    if (!t.unpack) {
      put(0, v);
      return {};
    }
    auto items = iterate_value(v);
    if (!items) return at_line(Result<void>(std::unexpected(items.error())), line);
    // The count must match exactly: `for a, b in [[1, 2, 3]]` fails with "expected 2 values to
    // unpack, got 3".
    if (items->size() != t.names.size())
      return error_at(line, ErrorKind::CannotUnpack,
                      fmt::format("expected {} values to unpack, got {}", t.names.size(), items->size()));
    for (size_t i = 0; i < items->size(); ++i) put(i, std::move((*items)[i]));
    return {};
  }

  Result<void> assign_target(const Target& t, Value v, uint32_t line) {
    // `set ns.attr = value` changes the namespace map itself instead of rebinding a name, so the
    // change is seen outside the loop frame that made it.
    if (!t.attr.empty()) {
      Value ns = lookup(t.names[0]);
      if (!ns.is_map() || !ns.object<MapObject>()->is_namespace)
        return error_at(line, ErrorKind::InvalidOperation,
                        fmt::format("cannot assign attribute '{}' on '{}', which is not a namespace", t.attr, t.spelled[0]));
      ns.object<MapObject>()->set(Value(t.attr), std::move(v));
      return {};
    }
    return bind_target(nullptr, t, v, line);
  }

  [[gnu::noinline]] Result<void> exec_for(const ForStmt* s) {
    auto seq = eval(s->iter);
    if (!seq) return std::unexpected(seq.error());
    auto items = at_line(iterate_value(*seq), s->line);
    if (!items) return std::unexpected(items.error());
    Frame f;
    f.parent = frame_;
    // A loop condition (`for x in xs if cond`) runs as a first pass in the same frame, binding
    // each item so the condition can see it; `loop` is not set yet and loop.length counts only
    // kept items.
    if (s->filter) {
      std::vector<Value> kept;
      auto r = with_frame(f, [&]() -> Result<void> {
        for (Value& item : *items) {
          // Bindings from the previous item must not leak into the condition.
          f.vars.clear();
          if (auto b = bind_target(&f, s->target, item, s->line); !b) return b;
          auto keep = eval(s->filter);
          if (!keep) return std::unexpected(keep.error());
          if (keep->truthy()) kept.push_back(std::move(item));
        }
        return {};
      });
      if (!r) return r;
      *items = std::move(kept);
    }
    // The else body runs when nothing is left to iterate, in the outer scope.
    if (items->empty()) return exec_body(s->otherwise);
    // One LoopObject serves every pass; only index0 changes.
    auto* loop = new LoopObject(std::move(*items));
    Value loop_value = make_object(loop);
    return with_frame(f, [&]() -> Result<void> {
      const std::vector<Value>& all = loop->items();
      for (size_t i = 0; i < all.size(); ++i) {
        if (auto c = at_line(charge(1), s->line); !c) return c;
        // Clearing each pass also drops variables set in the previous pass.
        f.vars.clear();
        loop->index0 = i;
        if (auto b = bind_target(&f, s->target, all[i], s->line); !b) return b;
        // Bound after the target, so a target named `loop` is replaced.
        f.set(prog_.sym_loop, loop_value);
        if (auto r = exec_body(s->body); !r) return r;
        // Break ends the loop; continue only resets flow_ and moves on.
        if (flow_ == Flow::Break) {
          flow_ = Flow::Normal;
          break;
        }
        flow_ = Flow::Normal;
      }
      return {};
    });
  }

  // ---- expressions ----
  Result<Value> eval(const Expr* e) {
    Depth d(depth_);
    if (auto r = enter(e->line); !r) return std::unexpected(r.error());
    switch (e->kind) {
      case ExprKind::Const: {
        auto* c = static_cast<const ConstExpr*>(e);
        // Literals without a slot are returned as stored; slotted string literals are built on
        // first use into this render's consts_ and that value is returned afterwards.
        if (c->slot == ConstExpr::kNoSlot) return c->value;
        Value& v = consts_[c->slot];
        if (v.is_undefined()) v = Value(c->value.str());
        return v;
      }
      case ExprKind::Name: return lookup(static_cast<const NameExpr*>(e)->sym);
      case ExprKind::List: return eval_list(e);
      case ExprKind::Dict: return eval_dict(e);
      case ExprKind::Slice: return eval_slice(e);
      case ExprKind::Concat: return eval_concat(e);
      case ExprKind::Neg:
      case ExprKind::Pos: return eval_sign(e);
      case ExprKind::GetAttr: {
        auto* g = static_cast<const GetAttrExpr*>(e);
        auto obj = eval(g->obj);
        if (!obj) return obj;
        // Reading an attribute of an undefined value is an error naming the path: `user.name` with
        // `user` unset gives "'user' is undefined".
        if (obj->is_undefined()) return undefined_error(g->obj);
        return get_attr(*obj, g->name);
      }
      case ExprKind::GetItem: {
        auto* g = static_cast<const GetItemExpr*>(e);
        auto obj = eval(g->obj);
        if (!obj) return obj;
        if (obj->is_undefined()) return undefined_error(g->obj);
        auto key = eval(g->index);
        if (!key) return key;
        return get_item(*obj, *key);
      }
      case ExprKind::Call: return eval_call(static_cast<const CallExpr*>(e), nullptr);
      case ExprKind::Filter: {
        auto* f = static_cast<const FilterExpr*>(e);
        auto v = eval(f->value);
        if (!v) return v;
        return apply_filter_node(f, *v);
      }
      case ExprKind::Test: return eval_test(static_cast<const TestExpr*>(e));
      case ExprKind::Not: {
        auto v = eval(static_cast<const UnaryExpr*>(e)->operand);
        if (!v) return v;
        return Value(!v->truthy());
      }
      case ExprKind::Binary: return eval_binary(static_cast<const BinaryExpr*>(e));
      case ExprKind::And:
      case ExprKind::Or: {
        auto* b = static_cast<const BinaryExpr*>(e);
        auto l = eval(b->left);
        if (!l) return l;
        // Returns the deciding operand itself, not a bool: `x or 'none'` yields x when x is
        // truthy; `and` stops on a falsy left side.
        if (l->truthy() == (e->kind == ExprKind::Or)) return l;
        return eval(b->right);
      }
      case ExprKind::Compare: return eval_compare(static_cast<const CompareExpr*>(e));
      case ExprKind::Cond: {
        auto* c = static_cast<const CondExpr*>(e);
        auto t = eval(c->test);
        if (!t) return t;
        if (t->truthy()) return eval(c->then);
        if (c->otherwise) return eval(c->otherwise);
        // A conditional without else yields undefined.
        return Value();
      }
    }
    return Value();
  }

  [[gnu::noinline]] Result<Value> eval_list(const Expr* e) {
    auto* l = static_cast<const ListExpr*>(e);
    std::vector<Value> items;
    items.reserve(l->items.size());
    for (const Expr* x : l->items) {
      auto v = eval(x);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return make_list(std::move(items), l->tuple);
  }

  [[gnu::noinline]] Result<Value> eval_dict(const Expr* e) {
    auto* dict = static_cast<const DictExpr*>(e);
    auto* m = new MapObject();
    Value out = make_map(m);
    m->reserve(dict->items.size());
    for (const auto& [ke, ve] : dict->items) {
      auto k = eval(ke);
      if (!k) return k;
      auto v = eval(ve);
      if (!v) return v;
      m->set(std::move(*k), std::move(*v));
    }
    return out;
  }

  [[gnu::noinline]] Result<Value> eval_slice(const Expr* e) {
    auto* s = static_cast<const SliceExpr*>(e);
    auto obj = eval(s->obj);
    if (!obj) return obj;
    if (obj->is_undefined()) return undefined_error(s->obj);
    // Bounds left out stay undefined.
    Value bounds[3];
    const Expr* parts[3] = {s->start, s->stop, s->step};
    for (int i = 0; i < 3; ++i) {
      if (!parts[i]) continue;
      auto v = eval(parts[i]);
      if (!v) return v;
      bounds[i] = std::move(*v);
    }
    return at_line(slice_value(*this, *obj, bounds[0], bounds[1], bounds[2]), e->line);
  }

  [[gnu::noinline]] Result<Value> eval_concat(const Expr* e) {
    auto* c = static_cast<const ConcatExpr*>(e);
    std::string out;
    for (const Expr* p : c->parts) {
      auto v = eval(p);
      if (!v) return v;
      // Refuses before appending a string part that would pass the size limit, and checks again
      // after rendering any part.
      if (v->is_string() && out.size() + v->str().size() > opt_.max_size)
        return at_line(Result<Value>(std::unexpected(check_size(out.size() + v->str().size()).error())), e->line);
      render_value(out, *v);
      if (out.size() > opt_.max_size) return at_line(Result<Value>(std::unexpected(check_size(out.size()).error())), e->line);
    }
    return Value(std::move(out));
  }

  [[gnu::noinline]] Result<Value> eval_sign(const Expr* e) {
    auto* u = static_cast<const UnaryExpr*>(e);
    auto v = eval(u->operand);
    if (!v) return v;
    if (v->is_undefined()) return undefined_error(u->operand);
    if (e->kind == ExprKind::Neg) return at_line(negate(*v), e->line);
    if (!v->is_number() && !v->is_bool())
      return error_at(e->line, ErrorKind::InvalidOperation,
                      fmt::format("bad operand type for unary +: '{}'", type_name(*v)));
    // Unary plus turns a bool into an int: +true gives 1.
    if (v->is_bool()) return Value(static_cast<int64_t>(v->as_bool()));
    return v;
  }

  [[gnu::noinline]] Result<Value> eval_test(const TestExpr* t) {
    auto v = eval(t->value);
    if (!v) return v;
    // An unresolved test name fails only when evaluated, after its operand.
    if (!t->fn) return error_at(t->line, ErrorKind::UnknownTest, fmt::format("no test named '{}'", t->name));
    ArgStore st;
    if (auto r = eval_args(t->args, st); !r) return std::unexpected(r.error());
    auto b = at_line((*t->fn)(*this, *v, st.args()), t->line);
    if (!b) return std::unexpected(b.error());
    return Value(*b);
  }

  [[gnu::noinline]] Result<Value> eval_binary(const BinaryExpr* b) {
    auto l = eval(b->left);
    if (!l) return l;
    if (l->is_undefined()) return undefined_error(b->left);
    auto r = eval(b->right);
    if (!r) return r;
    if (r->is_undefined()) return undefined_error(b->right);
    if (b->op == BinOp::Add && r->is_string()) {
      // Chains like 'a' + x + 'b' grow one string instead of copying at each step.
      if (std::string* text = l->unique_string()) {
        if (auto c = at_line(check_size(text->size() + r->str().size()), b->line); !c) return std::unexpected(c.error());
        text->append(r->str());
        return l;
      }
    }
    return at_line(binary_op(*this, b->op, *l, *r), b->line);
  }

  // Chained comparisons evaluate each operand once and stop at the first false link: `1 < x < 5`
  // becomes 1 < x and x < 5.
  [[gnu::noinline]] Result<Value> eval_compare(const CompareExpr* c) {
    auto left = eval(c->first);
    if (!left) return left;
    Value l = std::move(*left);
    const Expr* left_expr = c->first;
    for (const auto& [op, right_expr] : c->rest) {
      auto right = eval(right_expr);
      if (!right) return right;
      bool ok;
      switch (op) {
        case CmpOp::Eq: ok = values_equal(l, *right); break;
        case CmpOp::Ne: ok = !values_equal(l, *right); break;
        // Membership asks the right operand whether it contains the left; equality, inequality and
        // membership accept undefined, ordering does not.
        case CmpOp::In:
        case CmpOp::NotIn: {
          auto r = at_line(contains(*right, l), c->line);
          if (!r) return std::unexpected(r.error());
          ok = op == CmpOp::In ? *r : !*r;
          break;
        }
        default: {
          if (l.is_undefined()) return undefined_error(left_expr);
          if (right->is_undefined()) return undefined_error(right_expr);
          auto r = at_line(compare_values(l, *right), c->line);
          if (!r) return std::unexpected(r.error());
          int k = *r;
          // 2 means unordered (NaN), so every ordering operator is false.
          if (k == 2) {  // unordered (NaN)
            ok = false;
          } else {
            ok = op == CmpOp::Lt ? k < 0 : op == CmpOp::Le ? k <= 0 : op == CmpOp::Gt ? k > 0 : k >= 0;
          }
        }
      }
      if (!ok) return Value(false);
      l = std::move(*right);
      left_expr = right_expr;
    }
    return Value(true);
  }

  Result<void> eval_args(const CallArgs& ca, ArgStore& st) {
    // Positional arguments first, then keywords, each in source order.
    for (const Expr* p : ca.positional) {
      auto v = eval(p);
      if (!v) return std::unexpected(v.error());
      st.push(std::move(*v));
    }
    for (const auto& [name, x] : ca.kwargs) {
      auto v = eval(x);
      if (!v) return std::unexpected(v.error());
      st.push_kw(name, std::move(*v));
    }
    return {};
  }

  [[gnu::noinline]] Result<Value> apply_filter_node(const FilterExpr* f, const Value& input) {
    if (!f->fn) return error_at(f->line, ErrorKind::UnknownFilter, fmt::format("no filter named '{}'", f->name));
    ArgStore st;
    if (auto r = eval_args(f->args, st); !r) return std::unexpected(r.error());
    return at_line((*f->fn)(*this, input, st.args()), f->line);
  }

  [[gnu::noinline]] Result<Value> eval_call(const CallExpr* c, const Value* caller) {
    ArgStore st;
    // For obj.name(...) the object is evaluated once and dispatched by name: a callable map member
    // first, then the object's own method, then the environment's method callback, else an error.
    if (c->callee->kind == ExprKind::GetAttr) {
      auto* g = static_cast<const GetAttrExpr*>(c->callee);
      auto obj = eval(g->obj);
      if (!obj) return obj;
      if (obj->is_undefined()) return undefined_error(g->obj);
      if (auto r = eval_args(c->args, st); !r) return std::unexpected(r.error());
      // `caller` is added after the written arguments.
      if (caller) st.push_kw("caller", *caller);
      if (obj->is_map()) {
        if (const Value* member = obj->object<MapObject>()->find(g->name); member && member->is_callable())
          return at_line(member->object<Callable>()->call(*this, st.args()), c->line);
      }
      if (obj->is_object()) return at_line(obj->object<Object>()->call_method(*this, g->name, st.args()), c->line);
      if (env_.method_callback()) return at_line(env_.method_callback()(*this, *obj, g->name, st.args()), c->line);
      return error_at(c->line, ErrorKind::UnknownMethod,
                      fmt::format("{} has no method named {}", type_name(*obj), g->name));
    }
    auto callee = eval(c->callee);
    if (!callee) return callee;
    if (callee->is_undefined()) return undefined_error(c->callee);
    if (!callee->is_callable())
      return error_at(c->line, ErrorKind::InvalidOperation,
                      fmt::format("'{}' object is not callable", type_name(*callee)));
    if (auto r = eval_args(c->args, st); !r) return std::unexpected(r.error());
    if (caller) st.push_kw("caller", *caller);
    return at_line(callee->object<Callable>()->call(*this, st.args()), c->line);
  }

  const Environment& env_;
  const Options& opt_;
  const Program& prog_;
  // Top-level variables indexed by symbol.
  std::vector<Value> root_;
  std::vector<Value> consts_;  // this render's copies of the string literals
  // Null at the top level, so assign then writes to root_.
  Frame* frame_ = nullptr;
  // Frames currently executing, innermost last; its size bounds call nesting.
  std::vector<Frame*> live_;
  // Only grows, so no two frames in a render share a serial.
  uint64_t serial_ = 0;
  // Where output goes now: the caller's string, or a capture buffer.
  std::string* out_ = nullptr;
  Flow flow_ = Flow::Normal;
  uint64_t steps_ = 0;
  uint32_t depth_ = 0;
  const uint64_t id_;
};

// The running render, if it is the one that made a macro or caller.
Renderer* owning_render(const State& state, uint64_t owner) {
  Renderer* r = t_running;
  if (!r || r->id() != owner || static_cast<const State*>(r) != &state) return nullptr;
  return r;
}

Result<Value> MacroValue::call(State& state, const Args& args) const {
  Renderer* r = owning_render(state, owner_);
  if (!r) return fail(ErrorKind::InvalidOperation, "a macro can only be called during its render");
  return r->call_macro(*this, args);
}

Result<Value> CallerValue::call(State& state, const Args& args) const {
  Renderer* r = owning_render(state, owner_);
  if (!r) return fail(ErrorKind::InvalidOperation, "caller() can only be called during its render");
  return r->call_caller(*this, args);
}

}  // namespace

Result<void> render_program(const Environment& env, const std::shared_ptr<const Program>& program,
                            const Value& context, std::string& out) {
  // Opened first, so that it closes after the renderer has let go of its
  // values: what is left of them then is held by cycles or by the caller.
  CycleScope scope;
  // The renderer lives only for this call.
  Renderer r(env, program);
  return r.run(context, out);
}

}  // namespace jinja
