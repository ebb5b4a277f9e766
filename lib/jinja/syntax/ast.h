// The compiled form of a template: a tree of expressions and statements.
//
// A `Program` owns every node and the normalised source the text nodes point
// into, and is immutable after compilation, so renders on several threads may
// share it. Names are interned to symbol numbers at compile time; filters and
// tests are resolved to the environment's functions where they are known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/jinja/state.h"
#include "lib/jinja/value.h"

namespace jinja::ast {

using Symbol = uint32_t;

enum class ExprKind : uint8_t {
  Const, Name, List, Dict, GetAttr, GetItem, Slice, Call, Filter, Test,
  Not, Neg, Pos, Binary, And, Or, Concat, Compare, Cond,
};

struct Expr {
  ExprKind kind;
  uint32_t line;
  Expr(ExprKind k, uint32_t l) : kind(k), line(l) {}
  virtual ~Expr() = default;
};

struct CallArgs {
  std::vector<Expr*> positional;
  std::vector<std::pair<std::string, Expr*>> kwargs;
};

// A literal. Strings get a slot: each render uses its own copy of them,
// because reference counts are not atomic and the program is shared between
// threads, so its own values are never copied out.
struct ConstExpr : Expr {
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  ConstExpr(uint32_t l, Value v, uint32_t s) : Expr(ExprKind::Const, l), value(std::move(v)), slot(s) {}
  Value value;
  uint32_t slot;
};
struct NameExpr : Expr {
  NameExpr(uint32_t l, std::string n, Symbol s) : Expr(ExprKind::Name, l), name(std::move(n)), sym(s) {}
  std::string name;
  Symbol sym;
};
struct ListExpr : Expr {
  ListExpr(uint32_t l, bool t) : Expr(ExprKind::List, l), tuple(t) {}
  std::vector<Expr*> items;
  bool tuple;
};
struct DictExpr : Expr {
  explicit DictExpr(uint32_t l) : Expr(ExprKind::Dict, l) {}
  std::vector<std::pair<Expr*, Expr*>> items;
};
struct GetAttrExpr : Expr {
  GetAttrExpr(uint32_t l, Expr* o, std::string n) : Expr(ExprKind::GetAttr, l), obj(o), name(std::move(n)) {}
  Expr* obj;
  std::string name;
};
struct GetItemExpr : Expr {
  GetItemExpr(uint32_t l, Expr* o, Expr* i) : Expr(ExprKind::GetItem, l), obj(o), index(i) {}
  Expr* obj;
  Expr* index;
};
struct SliceExpr : Expr {
  SliceExpr(uint32_t l, Expr* o) : Expr(ExprKind::Slice, l), obj(o) {}
  Expr* obj;
  Expr* start = nullptr;
  Expr* stop = nullptr;
  Expr* step = nullptr;
};
struct CallExpr : Expr {
  CallExpr(uint32_t l, Expr* c) : Expr(ExprKind::Call, l), callee(c) {}
  Expr* callee;
  CallArgs args;
};
// `value | name(args)`; `value` is null in a filter block's chain, where the
// block's body is the input.
struct FilterExpr : Expr {
  FilterExpr(uint32_t l, Expr* v, std::string n) : Expr(ExprKind::Filter, l), value(v), name(std::move(n)) {}
  Expr* value;
  std::string name;
  const Filter* fn = nullptr;  // null: unknown, fails when evaluated
  CallArgs args;
};
struct TestExpr : Expr {
  TestExpr(uint32_t l, Expr* v, std::string n) : Expr(ExprKind::Test, l), value(v), name(std::move(n)) {}
  Expr* value;
  std::string name;
  const Test* fn = nullptr;
  CallArgs args;
};
struct UnaryExpr : Expr {
  UnaryExpr(ExprKind k, uint32_t l, Expr* o) : Expr(k, l), operand(o) {}
  Expr* operand;
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct BinaryExpr : Expr {
  BinaryExpr(ExprKind k, uint32_t l, BinOp o, Expr* a, Expr* b) : Expr(k, l), op(o), left(a), right(b) {}
  BinOp op;  // for Binary only
  Expr* left;
  Expr* right;
};
struct ConcatExpr : Expr {
  explicit ConcatExpr(uint32_t l) : Expr(ExprKind::Concat, l) {}
  std::vector<Expr*> parts;
};

enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct CompareExpr : Expr {
  CompareExpr(uint32_t l, Expr* f) : Expr(ExprKind::Compare, l), first(f) {}
  Expr* first;
  std::vector<std::pair<CmpOp, Expr*>> rest;
};
struct CondExpr : Expr {
  CondExpr(uint32_t l, Expr* t, Expr* a, Expr* b) : Expr(ExprKind::Cond, l), test(t), then(a), otherwise(b) {}
  Expr* test;
  Expr* then;
  Expr* otherwise;  // may be null: undefined
};

// ---- statements ----

enum class StmtKind : uint8_t { Text, Emit, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, Break, Continue };

struct Stmt {
  StmtKind kind;
  uint32_t line;
  Stmt(StmtKind k, uint32_t l) : kind(k), line(l) {}
  virtual ~Stmt() = default;
};
using Body = std::vector<Stmt*>;

// What a `for` or `set` assigns to: one name, several names unpacked from a
// sequence, or an attribute of a namespace (`set ns.count = 1`).
struct Target {
  std::vector<Symbol> names;
  std::vector<std::string> spelled;  // names as written, for messages
  bool unpack = false;
  std::string attr;  // non-empty: assigns names[0].attr
};

struct TextStmt : Stmt {
  TextStmt(uint32_t l, std::string_view t) : Stmt(StmtKind::Text, l), text(t) {}
  std::string_view text;
};
struct EmitStmt : Stmt {
  EmitStmt(uint32_t l, Expr* e) : Stmt(StmtKind::Emit, l), expr(e) {}
  Expr* expr;
};
struct IfStmt : Stmt {
  explicit IfStmt(uint32_t l) : Stmt(StmtKind::If, l) {}
  std::vector<std::pair<Expr*, Body>> branches;
  Body otherwise;
};
struct ForStmt : Stmt {
  explicit ForStmt(uint32_t l) : Stmt(StmtKind::For, l) {}
  Target target;
  Expr* iter = nullptr;
  Expr* filter = nullptr;
  Body body;
  Body otherwise;
};
struct SetStmt : Stmt {
  explicit SetStmt(uint32_t l) : Stmt(StmtKind::Set, l) {}
  Target target;
  Expr* value = nullptr;
};
struct SetBlockStmt : Stmt {
  explicit SetBlockStmt(uint32_t l) : Stmt(StmtKind::SetBlock, l) {}
  Target target;
  std::vector<FilterExpr*> filters;
  Body body;
};
struct Param {
  std::string name;
  Symbol sym;
  Expr* default_value = nullptr;
};
struct MacroStmt : Stmt {
  explicit MacroStmt(uint32_t l) : Stmt(StmtKind::Macro, l) {}
  std::string name;
  Symbol sym = 0;
  std::vector<Param> params;
  Body body;
};
struct CallBlockStmt : Stmt {
  explicit CallBlockStmt(uint32_t l) : Stmt(StmtKind::CallBlock, l) {}
  CallExpr* call = nullptr;
  std::vector<Param> caller_params;
  Body body;
};
struct FilterBlockStmt : Stmt {
  explicit FilterBlockStmt(uint32_t l) : Stmt(StmtKind::FilterBlock, l) {}
  std::vector<FilterExpr*> filters;
  Body body;
};
struct SimpleStmt : Stmt {
  SimpleStmt(StmtKind k, uint32_t l) : Stmt(k, l) {}
};

struct Program {
  std::string name;
  std::string source;  // normalised; text nodes point into it
  Body body;
  std::vector<std::string> symbols;
  std::unordered_map<std::string, Symbol> symbol_ids;
  std::vector<std::unique_ptr<Expr>> exprs;
  uint32_t string_constants = 0;  // slots of ConstExpr
  std::vector<std::unique_ptr<Stmt>> stmts;
  // Well-known symbols.
  Symbol sym_loop = 0;
  Symbol sym_caller = 0;

  Symbol intern(std::string_view n) {
    // Templates name few distinct variables; a scan beats hashing here.
    for (size_t i = 0; i < symbols.size(); ++i)
      if (symbols[i] == n) return static_cast<Symbol>(i);
    Symbol s = static_cast<Symbol>(symbols.size());
    symbols.emplace_back(n);
    symbol_ids.emplace(std::string(n), s);
    return s;
  }
};

}  // namespace jinja::ast
