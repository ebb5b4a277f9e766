/*
 * Builds an ast::Program from template source by recursive descent. compile first stores the
 * normalised source in the Program, so Data, name and operator views stay valid as long as the
 * Program does, then tokenises it and runs a Parser. Parser walks toks_ with pos_. subparse
 * collects a body's statements until a named end tag, and each statement parser calls it again for
 * its own bodies. Expressions descend through precedence levels from conditional expressions down
 * to primaries and postfix forms. Every node is owned by the Program's exprs or stmts vectors, and
 * the tree links them with raw pointers. Three counters are shared: depth_ bounds recursion, soft_
 * allows unknown filters and tests inside if statements and conditional expressions, and
 * loop_depth_ decides whether break and continue are allowed.
 */
#include "lib/jinja/syntax/parser.h"

#include <initializer_list>

#include <fmt/format.h>

#include "lib/jinja/pystr.h"

namespace jinja {
namespace {

using namespace ast;

// Deeper nesting than this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxNesting = 128;

// Used in error messages: structural tokens get a fixed phrase, and the rest show their quoted
// source text.
std::string describe(const Token& t) {
  switch (t.type) {
    case TokenType::Data: return "template data";
    case TokenType::VariableBegin: return "'{{'";
    case TokenType::VariableEnd: return "end of print statement";
    case TokenType::BlockBegin: return "'{%'";
    case TokenType::BlockEnd: return "end of statement block";
    case TokenType::End: return "end of template";
    default: return fmt::format("'{}'", t.text);
  }
}

class Parser {
 public:
  // Token texts point into prog.source, so the Program must already hold the source that was
  // tokenised.
  Parser(std::vector<Token> tokens, Program& prog, const CompileScope& scope)
      : toks_(std::move(tokens)), prog_(prog), scope_(scope) {}

  // subparse with no end names returns successfully only at the End token.
  Result<void> run() {
    auto body = subparse({});
    if (!body) return std::unexpected(body.error());
    if (cur().type != TokenType::End) return error(cur().line, fmt::format("unexpected {}", describe(cur())));
    prog_.body = std::move(*body);
    return {};
  }

 private:
  // ---- token helpers ----
  const Token& cur() const { return toks_[pos_]; }
  // Lookahead is clamped to the last token, which the lexer makes End, so peeking past the end
  // reads End.
  const Token& peek(size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  // Never moves past the last token, so loops that keep calling next() at End stay on End.
  void next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool is_op(std::string_view op) const { return cur().type == TokenType::Operator && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == TokenType::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }

  static std::unexpected<Error> error(uint32_t line, std::string detail, ErrorKind kind = ErrorKind::SyntaxError) {
    Error e(kind, std::move(detail));
    e.line = line;
    return std::unexpected<Error>(std::move(e));
  }
  std::unexpected<Error> expected(std::string_view what) const {
    return error(cur().line, fmt::format("expected {}, got {}", what, describe(cur())));
  }
  Result<void> expect_op(std::string_view op) {
    if (!skip_op(op)) return expected(fmt::format("'{}'", op));
    return {};
  }
  Result<void> expect_name(std::string_view n) {
    if (!skip_name(n)) return expected(fmt::format("'{}'", n));
    return {};
  }
  Result<void> expect_block_end() {
    if (cur().type != TokenType::BlockEnd) return expected("end of statement block");
    next();
    return {};
  }
  Result<std::string> expect_identifier() {
    if (cur().type != TokenType::Name) return expected("a name");
    std::string n(cur().text);
    next();
    return n;
  }

  // The Program takes ownership; the returned raw pointer stays valid for as long as the Program
  // lives.
  template <class T, class... A>
  T* expr(A&&... a) {
    auto p = std::make_unique<T>(std::forward<A>(a)...);
    T* raw = p.get();
    prog_.exprs.push_back(std::move(p));
    return raw;
  }
  // String constants get consecutive slot numbers from prog_.string_constants, so the first string
  // literal gets 0 and the next 1; other constants get kNoSlot.
  ConstExpr* constant(uint32_t line, Value v) {
    uint32_t slot = v.is_string() ? prog_.string_constants++ : ConstExpr::kNoSlot;
    return expr<ConstExpr>(line, std::move(v), slot);
  }

  template <class T, class... A>
  T* stmt(A&&... a) {
    auto p = std::make_unique<T>(std::forward<A>(a)...);
    T* raw = p.get();
    prog_.stmts.push_back(std::move(p));
    return raw;
  }

  // Scoped counter: it increments on entry and decrements on every exit, including early error
  // returns, so depth_ and soft_ stay balanced.
  struct Nest {
    explicit Nest(int& d) : d_(d) { ++d_; }
    ~Nest() { --d_; }
    int& d_;
  };
  Result<void> check_nesting() const {
    // depth_ rises in subparse, parse_condexpr, parse_not and parse_unary, so deep statement or
    // expression nesting both hit this limit.
    if (depth_ > kMaxNesting) return error(cur().line, "template is nested too deeply", ErrorKind::LimitExceeded);
    return {};
  }

  // ---- statements ----

  // Parses template content until a block tag whose first name is in `ends`
  // (left unconsumed, the stream at that name) or the end of the template.
  Result<Body> subparse(std::initializer_list<std::string_view> ends) {
    Nest nest(depth_);
    if (auto r = check_nesting(); !r) return std::unexpected(r.error());
    Body body;
    while (true) {
      const Token& t = cur();
      switch (t.type) {
        case TokenType::Data:
          // The statement keeps a view into the Program's source and does not copy the text.
          body.push_back(stmt<TextStmt>(t.line, t.text));
          next();
          break;
        case TokenType::VariableBegin: {
          uint32_t line = t.line;
          next();
          // A print may hold a bare tuple, so "{{ a, b }}" emits a tuple ListExpr.
          auto e = parse_tuple(true, {}, false);
          if (!e) return std::unexpected(e.error());
          if (cur().type != TokenType::VariableEnd) return expected("end of print statement");
          next();
          body.push_back(stmt<EmitStmt>(line, *e));
          break;
        }
        case TokenType::BlockBegin: {
          next();
          // The "{%" is consumed before the check, so on return cur() is the end name. Callers
          // then consume it with skip_name, expect_name or next().
          if (cur().type == TokenType::Name)
            for (std::string_view e : ends)
              if (cur().text == e) return body;
          auto s = parse_statement();
          if (!s) return std::unexpected(s.error());
          body.push_back(*s);
          break;
        }
        case TokenType::End:
          // Lists the awaited names, for example "expected 'endfor' or 'else'".
          if (ends.size() != 0) {
            std::string names;
            for (std::string_view e : ends) names += fmt::format("{}'{}'", names.empty() ? "" : " or ", e);
            return error(t.line, fmt::format("unexpected end of template, expected {}", names));
          }
          return body;
        default:
          return error(t.line, fmt::format("unexpected {}", describe(t)));
      }
    }
  }

  Result<Stmt*> parse_statement() {
    const Token& t = cur();
    if (t.type != TokenType::Name) return error(t.line, "tag name expected");
    std::string_view n = t.text;
    if (n == "for") return parse_for();
    if (n == "if") return parse_if();
    if (n == "set") return parse_set();
    if (n == "macro") return parse_macro();
    if (n == "call") return parse_call_block();
    if (n == "filter") return parse_filter_block();
    if (n == "break" || n == "continue") {
      // loop_depth_ is raised only inside for bodies and reset to 0 for macro and call bodies, so
      // break cannot escape a macro.
      if (loop_depth_ == 0) return error(t.line, fmt::format("'{}' outside of a loop", n));
      Stmt* s = stmt<SimpleStmt>(n == "break" ? StmtKind::Break : StmtKind::Continue, t.line);
      next();
      if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
      return s;
    }
    // These tags are known but refused with their own message, as opposed to the unknown-tag error
    // below.
    static constexpr std::string_view unsupported[] = {"block", "extends", "include", "import", "from",
                                                       "with", "autoescape", "do", "trans"};
    for (std::string_view u : unsupported)
      if (n == u) return error(t.line, fmt::format("the '{}' tag is not supported", n));
    return error(t.line, fmt::format("unknown tag '{}'", n));
  }

  // Names assigned by `for` and `set`: `a`, `a, b`, `(a, b)`, or `ns.attr`.
  Result<Target> parse_target(bool with_namespace) {
    Target tgt;
    // Namespace assignment "ns.count" needs set's flag and two-token lookahead; it records name ns
    // and attr "count" and consumes the name and the '.'.
    if (with_namespace && cur().type == TokenType::Name && peek().type == TokenType::Operator && peek().text == ".") {
      tgt.spelled.emplace_back(cur().text);
      tgt.names.push_back(prog_.intern(cur().text));
      next();
      next();
      auto attr = expect_identifier();
      if (!attr) return std::unexpected(attr.error());
      tgt.attr = *attr;
      return tgt;
    }
    bool paren = skip_op("(");
    while (true) {
      if (cur().type != TokenType::Name) return expected("a name to assign to");
      std::string_view n = cur().text;
      // Literal constants cannot be assigned to, in either spelling.
      if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None")
        return error(cur().line, fmt::format("cannot assign to '{}'", n));
      tgt.spelled.emplace_back(n);
      tgt.names.push_back(prog_.intern(n));
      next();
      // Any comma turns on unpacking, so "a," is a one-name unpack; a comma followed by a non-name
      // is taken as trailing.
      if (!skip_op(",")) break;
      tgt.unpack = true;
      if (cur().type != TokenType::Name) break;  // trailing comma
    }
    if (paren) {
      if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
      // "(a)" stays a plain assignment, while "(a, b)" unpacks.
      if (tgt.names.size() > 1) tgt.unpack = true;
    }
    return tgt;
  }

  Result<Stmt*> parse_for() {
    auto* s = stmt<ForStmt>(cur().line);
    next();
    auto tgt = parse_target(false);
    if (!tgt) return std::unexpected(tgt.error());
    s->target = std::move(*tgt);
    if (auto r = expect_name("in"); !r) return std::unexpected(r.error());
    // The iterable is parsed without conditional expressions, so a following "if" becomes the loop
    // filter; "recursive" also ends the tuple so it can be reported below.
    auto it = parse_tuple(false, {"recursive"}, false);
    if (!it) return std::unexpected(it.error());
    s->iter = *it;
    if (skip_name("if")) {
      auto f = parse_expression(true);
      if (!f) return std::unexpected(f.error());
      s->filter = *f;
    }
    if (is_name("recursive")) return error(cur().line, "recursive loops are not supported");
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    // Raised only for the main body, so break and continue are accepted there.
    ++loop_depth_;
    auto body = subparse({"endfor", "else"});
    --loop_depth_;
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    if (skip_name("else")) {
      if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
      // `break` in a loop's else belongs to an enclosing loop, if any.
      int saved = loop_depth_;
      auto other = subparse({"endfor"});
      loop_depth_ = saved;
      if (!other) return std::unexpected(other.error());
      s->otherwise = std::move(*other);
    }
    if (auto r = expect_name("endfor"); !r) return std::unexpected(r.error());
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    return s;
  }

  Result<Stmt*> parse_if() {
    auto* s = stmt<IfStmt>(cur().line);
    next();
    // Stays active for the whole if statement, bodies included, so unknown filters and tests in it
    // parse with no function bound.
    Nest soft(soft_);
    while (true) {
      // Each test may be a bare tuple and is not parsed as a conditional expression.
      auto test = parse_tuple(false, {}, false);
      if (!test) return std::unexpected(test.error());
      if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
      auto body = subparse({"elif", "else", "endif"});
      if (!body) return std::unexpected(body.error());
      s->branches.emplace_back(*test, std::move(*body));
      if (skip_name("elif")) continue;
      if (skip_name("else")) {
        if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
        auto other = subparse({"endif"});
        if (!other) return std::unexpected(other.error());
        s->otherwise = std::move(*other);
      }
      break;
    }
    if (auto r = expect_name("endif"); !r) return std::unexpected(r.error());
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    return s;
  }

  Result<Stmt*> parse_set() {
    uint32_t line = cur().line;
    next();
    auto tgt = parse_target(true);
    if (!tgt) return std::unexpected(tgt.error());
    // "=" selects the inline form; otherwise the tag opens a block whose rendered body is
    // assigned.
    if (skip_op("=")) {
      auto* s = stmt<SetStmt>(line);
      s->target = std::move(*tgt);
      auto v = parse_tuple(true, {}, false);
      if (!v) return std::unexpected(v.error());
      s->value = *v;
      if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
      return s;
    }
    auto* s = stmt<SetBlockStmt>(line);
    s->target = std::move(*tgt);
    // A block assignment needs one plain name, so "{% set a, b %}" and "{% set ns.x %}" fail here.
    if (!s->target.attr.empty() || s->target.unpack)
      return error(line, "a set block assigns to one name");
    // "{% set x | upper %}" stores filters without input, to be applied to the body output.
    if (is_op("|")) {
      auto f = parse_filter_chain(nullptr);
      if (!f) return std::unexpected(f.error());
      s->filters = std::move(*f);
    }
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    auto body = subparse({"endset"});
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    // Consumes the "endset" name that subparse left as current.
    next();
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    return s;
  }

  // Parses "(a, b=1)": a trailing comma is allowed, defaults are full expressions, and a plain
  // parameter after a defaulted one is rejected.
  Result<std::vector<Param>> parse_signature() {
    std::vector<Param> params;
    if (auto r = expect_op("("); !r) return std::unexpected(r.error());
    while (!is_op(")")) {
      if (!params.empty()) {
        if (auto r = expect_op(","); !r) return std::unexpected(r.error());
        if (is_op(")")) break;
      }
      auto n = expect_identifier();
      if (!n) return std::unexpected(n.error());
      Param p;
      p.name = *n;
      p.sym = prog_.intern(*n);
      if (skip_op("=")) {
        auto d = parse_expression(true);
        if (!d) return std::unexpected(d.error());
        p.default_value = *d;
      } else if (!params.empty() && params.back().default_value) {
        return error(cur().line, "non-default argument follows default argument");
      }
      params.push_back(std::move(p));
    }
    // Consumes the closing ')'.
    next();
    return params;
  }

  Result<Stmt*> parse_macro() {
    auto* s = stmt<MacroStmt>(cur().line);
    next();
    auto n = expect_identifier();
    if (!n) return std::unexpected(n.error());
    s->name = *n;
    s->sym = prog_.intern(*n);
    auto params = parse_signature();
    if (!params) return std::unexpected(params.error());
    s->params = std::move(*params);
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    // A macro body starts with no enclosing loop, so break inside it cannot target the loop around
    // the definition.
    int saved = loop_depth_;
    loop_depth_ = 0;
    auto body = subparse({"endmacro"});
    loop_depth_ = saved;
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    next();
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    return s;
  }

  Result<Stmt*> parse_call_block() {
    auto* s = stmt<CallBlockStmt>(cur().line);
    next();
    // Caller parameters are optional: "{% call(x) m() %}" declares x, and "{% call m() %}"
    // declares none.
    if (is_op("(")) {
      auto params = parse_signature();
      if (!params) return std::unexpected(params.error());
      s->caller_params = std::move(*params);
    }
    auto e = parse_expression(true);
    if (!e) return std::unexpected(e.error());
    // The expression must end up as a call, so "{% call m %}" is rejected.
    if ((*e)->kind != ExprKind::Call) return error(s->line, "expected a call after 'call'");
    s->call = static_cast<CallExpr*>(*e);
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    int saved = loop_depth_;
    loop_depth_ = 0;
    auto body = subparse({"endcall"});
    loop_depth_ = saved;
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    next();
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    return s;
  }

  Result<Stmt*> parse_filter_block() {
    auto* s = stmt<FilterBlockStmt>(cur().line);
    next();
    // The first filter has no '|': "{% filter upper | trim %}".
    auto f = parse_filter_chain(nullptr, true);
    if (!f) return std::unexpected(f.error());
    s->filters = std::move(*f);
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    auto body = subparse({"endfilter"});
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    next();
    if (auto r = expect_block_end(); !r) return std::unexpected(r.error());
    return s;
  }

  // `| a(x) | b` as a list of filter nodes without input (for set and filter
  // blocks). With `start_inline` the first filter has no leading '|'.
  Result<std::vector<FilterExpr*>> parse_filter_chain(Expr* input, bool start_inline = false) {
    std::vector<FilterExpr*> out;
    while (start_inline || is_op("|")) {
      if (!start_inline) next();
      start_inline = false;
      auto f = parse_filter(input);
      if (!f) return std::unexpected(f.error());
      out.push_back(*f);
    }
    return out;
  }

  // ---- expressions ----

  // Ends of a bare tuple: the end of the tag, ')' and the given names.
  bool tuple_end(std::initializer_list<std::string_view> extra) const {
    const Token& t = cur();
    if (t.type == TokenType::VariableEnd || t.type == TokenType::BlockEnd || t.type == TokenType::End) return true;
    if (t.type == TokenType::Operator && t.text == ")") return true;
    if (t.type == TokenType::Name)
      for (std::string_view e : extra)
        if (t.text == e) return true;
    return false;
  }

  // "a" returns a itself; "a, b" and "a," build tuple ListExprs; an empty list of items is allowed
  // only when explicit_parens marks a "()" literal.
  Result<Expr*> parse_tuple(bool with_condexpr, std::initializer_list<std::string_view> extra_end,
                            bool explicit_parens) {
    uint32_t line = cur().line;
    std::vector<Expr*> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) {
        if (auto r = expect_op(","); !r) return std::unexpected(r.error());
      }
      if (tuple_end(extra_end)) break;
      auto e = parse_expression(with_condexpr);
      if (!e) return std::unexpected(e.error());
      items.push_back(*e);
      if (is_op(","))
        is_tuple = true;
      else
        break;
    }
    if (!is_tuple) {
      if (!items.empty()) return items[0];
      // An empty bare position such as "{{ }}" is an error.
      if (!explicit_parens) return expected("an expression");
    }
    auto* t = expr<ListExpr>(line, true);
    t->items = std::move(items);
    return t;
  }

  Result<Expr*> parse_expression(bool with_condexpr) {
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // "x if y else z" builds CondExpr(test y, x, z). Without else the third operand is null, and the
  // loop lets another "if" wrap the result again.
  Result<Expr*> parse_condexpr() {
    Nest nest(depth_);
    if (auto r = check_nesting(); !r) return std::unexpected(r.error());
    uint32_t line = cur().line;
    auto e1 = parse_or();
    if (!e1) return e1;
    while (is_name("if")) {
      next();
      // Active for the test and the else part, so unknown filters or tests there are not errors at
      // parse time.
      Nest soft(soft_);
      auto e2 = parse_or();
      if (!e2) return e2;
      Expr* e3 = nullptr;
      if (skip_name("else")) {
        auto r = parse_condexpr();
        if (!r) return r;
        e3 = *r;
      }
      *e1 = expr<CondExpr>(line, *e2, *e1, e3);
    }
    return e1;
  }

  // Left-associative: "a or b or c" nests as (a or b) or c.
  Result<Expr*> parse_or() {
    auto left = parse_and();
    if (!left) return left;
    while (is_name("or")) {
      uint32_t line = cur().line;
      next();
      auto right = parse_and();
      if (!right) return right;
      *left = expr<BinaryExpr>(ExprKind::Or, line, BinOp::Add, *left, *right);
    }
    return left;
  }

  Result<Expr*> parse_and() {
    auto left = parse_not();
    if (!left) return left;
    while (is_name("and")) {
      uint32_t line = cur().line;
      next();
      auto right = parse_not();
      if (!right) return right;
      *left = expr<BinaryExpr>(ExprKind::And, line, BinOp::Add, *left, *right);
    }
    return left;
  }

  // Recursive, so "not not a" works and each "not" counts toward the nesting limit; "not a == b"
  // negates the whole comparison.
  Result<Expr*> parse_not() {
    if (is_name("not")) {
      Nest nest(depth_);
      if (auto r = check_nesting(); !r) return std::unexpected(r.error());
      uint32_t line = cur().line;
      next();
      auto operand = parse_not();
      if (!operand) return operand;
      return expr<UnaryExpr>(ExprKind::Not, line, *operand);
    }
    return parse_compare();
  }

  // Chains into one node: "a < b < c" becomes CompareExpr with first a and rest [(Lt, b), (Lt,
  // c)]; a single operand is returned unwrapped.
  Result<Expr*> parse_compare() {
    uint32_t line = cur().line;
    auto first = parse_math1();
    if (!first) return first;
    CompareExpr* cmp = nullptr;
    while (true) {
      CmpOp op;
      const Token& t = cur();
      if (t.type == TokenType::Operator && t.text == "==") op = CmpOp::Eq;
      else if (t.type == TokenType::Operator && t.text == "!=") op = CmpOp::Ne;
      else if (t.type == TokenType::Operator && t.text == "<") op = CmpOp::Lt;
      else if (t.type == TokenType::Operator && t.text == "<=") op = CmpOp::Le;
      else if (t.type == TokenType::Operator && t.text == ">") op = CmpOp::Gt;
      else if (t.type == TokenType::Operator && t.text == ">=") op = CmpOp::Ge;
      else if (is_name("in")) op = CmpOp::In;
      else if (is_name("not") && peek().type == TokenType::Name && peek().text == "in") {
        // "not in" needs two tokens: this next() consumes "not" and the shared next() below
        // consumes "in".
        op = CmpOp::NotIn;
        next();
      } else {
        break;
      }
      next();
      auto right = parse_math1();
      if (!right) return right;
      if (!cmp) cmp = expr<CompareExpr>(line, *first);
      cmp->rest.emplace_back(op, *right);
    }
    if (cmp) return cmp;
    return first;
  }

  // Calls parse_concat for operands, so "a + b ~ c" groups as a + (b ~ c).
  Result<Expr*> parse_math1() {
    auto left = parse_concat();
    if (!left) return left;
    while (is_op("+") || is_op("-")) {
      BinOp op = is_op("+") ? BinOp::Add : BinOp::Sub;
      uint32_t line = cur().line;
      next();
      auto right = parse_concat();
      if (!right) return right;
      *left = expr<BinaryExpr>(ExprKind::Binary, line, op, *left, *right);
    }
    return left;
  }

  // Flattens chains: "a ~ b ~ c" becomes one ConcatExpr with three parts.
  Result<Expr*> parse_concat() {
    uint32_t line = cur().line;
    auto first = parse_math2();
    if (!first) return first;
    if (!is_op("~")) return first;
    auto* c = expr<ConcatExpr>(line);
    c->parts.push_back(*first);
    while (skip_op("~")) {
      auto next_part = parse_math2();
      if (!next_part) return next_part;
      c->parts.push_back(*next_part);
    }
    return c;
  }

  Result<Expr*> parse_math2() {
    auto left = parse_pow();
    if (!left) return left;
    while (true) {
      BinOp op;
      if (is_op("*")) op = BinOp::Mul;
      else if (is_op("/")) op = BinOp::Div;
      else if (is_op("//")) op = BinOp::FloorDiv;
      else if (is_op("%")) op = BinOp::Mod;
      else break;
      uint32_t line = cur().line;
      next();
      auto right = parse_pow();
      if (!right) return right;
      *left = expr<BinaryExpr>(ExprKind::Binary, line, op, *left, *right);
    }
    return left;
  }

  // The loop builds left-associative nodes: "2 ** 3 ** 2" becomes (2 ** 3) ** 2.
  Result<Expr*> parse_pow() {
    auto left = parse_unary(true);
    if (!left) return left;
    while (is_op("**")) {
      uint32_t line = cur().line;
      next();
      auto right = parse_unary(true);
      if (!right) return right;
      *left = expr<BinaryExpr>(ExprKind::Binary, line, BinOp::Pow, *left, *right);
    }
    return left;
  }

  // The operand of a sign is parsed without filters, and filters are applied after the sign, so
  // "-x|abs" filters the negated value.
  Result<Expr*> parse_unary(bool with_filter) {
    Nest nest(depth_);
    if (auto r = check_nesting(); !r) return std::unexpected(r.error());
    uint32_t line = cur().line;
    Result<Expr*> node;
    if (is_op("-") || is_op("+")) {
      ExprKind k = is_op("-") ? ExprKind::Neg : ExprKind::Pos;
      next();
      auto operand = parse_unary(false);
      if (!operand) return operand;
      node = expr<UnaryExpr>(k, line, *operand);
    } else {
      node = parse_primary();
      if (!node) return node;
    }
    node = parse_postfix(*node);
    if (!node) return node;
    if (with_filter) node = parse_filter_expr(*node);
    return node;
  }

  Result<Expr*> parse_primary() {
    const Token& t = cur();
    switch (t.type) {
      case TokenType::Name: {
        std::string_view n = t.text;
        uint32_t line = t.line;
        // The comma expression advances first and then builds the constant, whose line was saved
        // beforehand.
        if (n == "true" || n == "True") return next(), static_cast<Expr*>(constant(line, Value(true)));
        if (n == "false" || n == "False") return next(), static_cast<Expr*>(constant(line, Value(false)));
        if (n == "none" || n == "None") return next(), static_cast<Expr*>(constant(line, Value::none()));
        Expr* e = expr<NameExpr>(line, std::string(n), prog_.intern(n));
        next();
        return e;
      }
      case TokenType::String: {
        uint32_t line = t.line;
        std::string s = t.value;
        next();
        while (cur().type == TokenType::String) {  // adjacent literals join
          s += cur().value;
          next();
        }
        return constant(line, Value(std::move(s)));
      }
      case TokenType::Integer: {
        // Underscores are removed before the base is chosen: "0x1_F" becomes base 16 with body
        // "1F". A leading zero without a prefix stays base 10.
        std::string digits;
        for (char c : t.text)
          if (c != '_') digits += c;
        int base = 10;
        std::string_view body = digits;
        if (body.size() > 1 && body[0] == '0') {
          char p = static_cast<char>(body[1] | 0x20);
          base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
          if (base != 10) body.remove_prefix(2);
        }
        auto v = py::parse_int(body, base);
        Value out;
        if (!v || !Value::from_int128(*v, out)) return error(t.line, fmt::format("integer literal {} is too large", t.text));
        uint32_t line = t.line;
        next();
        return constant(line, std::move(out));
      }
      case TokenType::Float: {
        auto v = py::parse_float(t.text);
        if (!v) return error(t.line, fmt::format("invalid float literal {}", t.text));
        uint32_t line = t.line;
        next();
        return constant(line, Value(*v));
      }
      case TokenType::Operator: {
        uint32_t line = t.line;
        if (t.text == "(") {
          next();
          // explicit_parens lets "()" be an empty tuple, while "(a)" returns a itself.
          auto e = parse_tuple(true, {}, true);
          if (!e) return e;
          if (auto r = expect_op(")"); !r) return std::unexpected(r.error());
          return e;
        }
        if (t.text == "[") {
          next();
          // List items allow a trailing comma; the closing ']' is consumed after the loop.
          auto* l = expr<ListExpr>(line, false);
          while (!is_op("]")) {
            if (!l->items.empty()) {
              if (auto r = expect_op(","); !r) return std::unexpected(r.error());
              if (is_op("]")) break;
            }
            auto e = parse_expression(true);
            if (!e) return e;
            l->items.push_back(*e);
          }
          next();
          return l;
        }
        if (t.text == "{") {
          next();
          // Each entry is key ':' value, both full expressions, and a trailing comma is allowed.
          auto* d = expr<DictExpr>(line);
          while (!is_op("}")) {
            if (!d->items.empty()) {
              if (auto r = expect_op(","); !r) return std::unexpected(r.error());
              if (is_op("}")) break;
            }
            auto k = parse_expression(true);
            if (!k) return k;
            if (auto r = expect_op(":"); !r) return std::unexpected(r.error());
            auto v = parse_expression(true);
            if (!v) return v;
            d->items.emplace_back(*k, *v);
          }
          next();
          return d;
        }
        break;
      }
      default:
        break;
    }
    return error(t.line, fmt::format("unexpected {}", describe(t)));
  }

  // Attribute, subscript and call suffixes chain left to right: "a.b[0](x)".
  Result<Expr*> parse_postfix(Expr* node) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        auto r = parse_subscript(node);
        if (!r) return r;
        node = *r;
      } else if (is_op("(")) {
        auto r = parse_call(node);
        if (!r) return r;
        node = *r;
      } else {
        return node;
      }
    }
  }

  // "x|f|g" applies f then g. Tests attach with "is", and a '(' after a filter or test result
  // calls that result.
  Result<Expr*> parse_filter_expr(Expr* node) {
    while (true) {
      if (is_op("|")) {
        next();
        auto r = parse_filter(node);
        if (!r) return std::unexpected(r.error());
        node = *r;
      } else if (is_name("is")) {
        auto r = parse_test(node);
        if (!r) return r;
        node = *r;
      } else if (is_op("(")) {
        auto r = parse_call(node);
        if (!r) return r;
        node = *r;
      } else {
        return node;
      }
    }
  }

  Result<Expr*> parse_subscript(Expr* node) {
    uint32_t line = cur().line;
    if (skip_op(".")) {
      if (cur().type == TokenType::Name) {
        Expr* e = expr<GetAttrExpr>(line, node, std::string(cur().text));
        next();
        return e;
      }
      // A numeric attribute such as "a.0" becomes an item lookup with integer key 0.
      if (cur().type == TokenType::Integer) {
        auto idx = parse_primary();
        if (!idx) return idx;
        return expr<GetItemExpr>(line, node, *idx);
      }
      return expected("an attribute name");
    }
    next();  // '['
    std::vector<Expr*> keys;
    while (!is_op("]")) {
      if (!keys.empty()) {
        if (auto r = expect_op(","); !r) return std::unexpected(r.error());
        if (is_op("]")) break;
      }
      auto k = parse_subscribed(node, line);
      if (!k) return k;
      keys.push_back(*k);
    }
    next();
    // "a[]" has no key and is rejected.
    if (keys.empty()) return error(line, "expected an index");
    if (keys.size() == 1) {
      // A slice node already holds the object, so it is returned as is.
      if (keys[0]->kind == ExprKind::Slice) return keys[0];
      return expr<GetItemExpr>(line, node, keys[0]);
    }
    // "a[1, 2]" indexes with a tuple key.
    auto* tuple = expr<ListExpr>(line, true);
    for (Expr* k : keys) {
      if (k->kind == ExprKind::Slice) return error(line, "a slice cannot be part of a tuple index");
      tuple->items.push_back(k);
    }
    return expr<GetItemExpr>(line, node, tuple);
  }

  // One index inside [...]: an expression, or a slice applied to `obj`.
  Result<Expr*> parse_subscribed(Expr* obj, uint32_t line) {
    // Handles "a[1]", "a[1:]", "a[:2]", "a[::2]" and "a[1:2:3]"; a missing bound stays null.
    Expr* start = nullptr;
    if (!is_op(":")) {
      auto e = parse_expression(true);
      if (!e) return e;
      if (!is_op(":")) return e;
      start = *e;
    }
    next();  // ':'
    auto* s = expr<SliceExpr>(line, obj);
    s->start = start;
    if (!is_op("]") && !is_op(",") && !is_op(":")) {
      auto e = parse_expression(true);
      if (!e) return e;
      s->stop = *e;
    }
    if (skip_op(":")) {
      if (!is_op("]") && !is_op(",")) {
        auto e = parse_expression(true);
        if (!e) return e;
        s->step = *e;
      }
    }
    return s;
  }

  Result<CallArgs> parse_call_args() {
    CallArgs args;
    next();  // '('
    bool first = true;
    while (!is_op(")")) {
      if (!first) {
        if (auto r = expect_op(","); !r) return std::unexpected(r.error());
        if (is_op(")")) break;
      }
      first = false;
      if (is_op("*") || is_op("**")) return error(cur().line, "argument unpacking with '*' is not supported");
      // A name directly followed by '=' is a keyword argument: "f(x=1)".
      if (cur().type == TokenType::Name && peek().type == TokenType::Operator && peek().text == "=") {
        std::string key(cur().text);
        next();
        next();
        auto v = parse_expression(true);
        if (!v) return std::unexpected(v.error());
        args.kwargs.emplace_back(std::move(key), *v);
      } else {
        // "f(a=1, 2)" is rejected once any keyword argument has appeared.
        if (!args.kwargs.empty()) return error(cur().line, "positional argument follows keyword argument");
        auto v = parse_expression(true);
        if (!v) return std::unexpected(v.error());
        args.positional.push_back(*v);
      }
    }
    next();
    return args;
  }

  Result<Expr*> parse_call(Expr* callee) {
    auto* c = expr<CallExpr>(cur().line, callee);
    auto args = parse_call_args();
    if (!args) return std::unexpected(args.error());
    c->args = std::move(*args);
    return c;
  }

  // Reads a dotted name after '|' or 'is'.
  Result<std::string> dotted_name() {
    auto n = expect_identifier();
    if (!n) return n;
    std::string name = *n;
    while (is_op(".") && peek().type == TokenType::Name) {
      next();
      name += '.';
      name += cur().text;
      next();
    }
    return name;
  }

  Result<FilterExpr*> parse_filter(Expr* input) {
    uint32_t line = cur().line;
    auto name = dotted_name();
    if (!name) return std::unexpected(name.error());
    auto* f = expr<FilterExpr>(line, input, *name);
    // fn points at the entry in scope_.filters, so that container must outlive the Program.
    auto it = scope_.filters->find(*name);
    if (it != scope_.filters->end()) {
      f->fn = &it->second;
    } else if (soft_ == 0) {
      // Outside soft contexts an unknown name fails right away; inside them the node is kept
      // without a bound function.
      return error(line, fmt::format("no filter named '{}'", *name), ErrorKind::UnknownFilter);
    }
    if (is_op("(")) {
      auto args = parse_call_args();
      if (!args) return std::unexpected(args.error());
      f->args = std::move(*args);
    }
    return f;
  }

  Result<Expr*> parse_test(Expr* node) {
    uint32_t line = cur().line;
    next();  // 'is'
    bool negated = skip_name("not");
    auto name = dotted_name();
    if (!name) return std::unexpected(name.error());
    auto* t = expr<TestExpr>(line, node, *name);
    auto it = scope_.tests->find(*name);
    if (it != scope_.tests->end()) {
      t->fn = &it->second;
    } else if (soft_ == 0) {
      return error(line, fmt::format("no test named '{}'", *name), ErrorKind::UnknownTest);
    }
    if (is_op("(")) {
      auto args = parse_call_args();
      if (!args) return std::unexpected(args.error());
      t->args = std::move(*args);
    } else {
      const Token& c = cur();
      // Without parentheses a test takes one primary argument, "x is divisibleby 3". The keywords
      // else, or and and are excluded so "x is defined and y" keeps its "and".
      bool starts_primary = c.type == TokenType::Name || c.type == TokenType::String ||
                            c.type == TokenType::Integer || c.type == TokenType::Float ||
                            (c.type == TokenType::Operator && (c.text == "(" || c.text == "[" || c.text == "{"));
      if (starts_primary && !is_name("else") && !is_name("or") && !is_name("and")) {
        if (is_name("is")) return error(c.line, "you cannot chain multiple tests with 'is'");
        auto arg = parse_primary();
        if (!arg) return arg;
        auto post = parse_postfix(*arg);
        if (!post) return post;
        t->args.positional.push_back(*post);
      }
    }
    // "is not" wraps the test in a Not node.
    if (negated) return expr<UnaryExpr>(ExprKind::Not, line, t);
    return t;
  }

  std::vector<Token> toks_;
  // Index of the current token, always less than toks_.size().
  size_t pos_ = 0;
  Program& prog_;
  const CompileScope& scope_;
  // Recursion depth checked against kMaxNesting.
  int depth_ = 0;
  // Above zero while inside an if statement or a conditional expression.
  int soft_ = 0;
  // Number of enclosing for bodies at the current point, reset inside macros and call blocks.
  int loop_depth_ = 0;
};

}  // namespace

Result<std::shared_ptr<const ast::Program>> compile(std::string name, std::string_view source,
                                                    const LexOptions& options, const CompileScope& scope) {
  auto prog = std::make_shared<ast::Program>();
  prog->name = std::move(name);
  // The normalised source is stored before tokenising, because tokens and text statements keep
  // views into prog->source.
  prog->source = normalize_source(source, options.keep_trailing_newline);
  prog->sym_loop = prog->intern("loop");
  prog->sym_caller = prog->intern("caller");
  auto tokens = tokenize(prog->source, options);
  // Stamps the template name on errors from both lexing and parsing.
  auto named = [&](Error e) {
    e.name = prog->name;
    return std::unexpected<Error>(std::move(e));
  };
  if (!tokens) return named(tokens.error());
  Parser parser(std::move(*tokens), *prog, scope);
  if (auto r = parser.run(); !r) return named(r.error());
  return std::shared_ptr<const ast::Program>(std::move(prog));
}

}  // namespace jinja
