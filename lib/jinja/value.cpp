/*
 * Implements the dynamic values that templates compute with: string and container construction,
 * Python-style truthiness, str() and repr() printing, equality, ordering, length and iteration.
 * Numbers compare exactly across signed, unsigned and float kinds, and printing keeps the
 * containers currently being visited so a self-containing list prints as [...]. Containers are
 * reference-counted heap objects; one created while a CycleScope is active on its thread joins
 * that scope's linked list, and when the scope ends, collect frees the containers held only by
 * each other, then hands the survivors to the enclosing scope. Maps keep insertion order and build
 * a string-keyed hash index on lookup once they pass twelve entries.
 */
#include "lib/jinja/value.h"

#include <cmath>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/jinja/pystr.h"

namespace jinja {

// Computed on the first call and cached in chars_, where a negative value means not yet counted;
// the text must not change afterwards, or the cached count goes stale.
size_t StringObject::char_count() const {
  if (chars_ < 0) chars_ = static_cast<int64_t>(py::char_count(text));
  return static_cast<size_t>(chars_);
}

// The new string object starts with one reference, the one this Value holds.
Value::Value(std::string s) : kind_(ValueKind::String), obj_(new StringObject(std::move(s))) { obj_->refs_ = 1; }
Value::Value(std::string_view s) : Value(std::string(s)) {}

// Bool is read through u_ like UInt, so true converts to 1.0; every non-numeric kind converts to 0
// instead of failing.
double Value::to_double() const {
  switch (kind_) {
    case ValueKind::Float: return f_;
    case ValueKind::Int: return static_cast<double>(i_);
    case ValueKind::UInt:
    case ValueKind::Bool: return static_cast<double>(u_);
    default: return 0;
  }
}

// Follows Python's truth rules: empty strings, lists and maps are false, undefined is false like
// None, and every callable or object is true.
bool Value::truthy() const {
  switch (kind_) {
    case ValueKind::Undefined:
    case ValueKind::None: return false;
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt: return u_ != 0;
    case ValueKind::Float: return f_ != 0;
    case ValueKind::String: return !str().empty();
    case ValueKind::List: return !object<ListObject>()->items.empty();
    case ValueKind::Map: return object<MapObject>()->size() != 0;
    case ValueKind::Callable:
    case ValueKind::Object: return true;
  }
  return false;
}

// Prefers the signed kind and uses unsigned only above INT64_MAX: 2^63 = 9223372036854775808
// becomes a UInt, while 2^64 and anything below INT64_MIN return false and leave out unchanged.
bool Value::from_int128(__int128 v, Value& out) {
  if (v >= INT64_MIN && v <= INT64_MAX) {
    out = Value(static_cast<int64_t>(v));
    return true;
  }
  if (v > 0 && v <= static_cast<__int128>(UINT64_MAX)) {
    out = Value(static_cast<uint64_t>(v));
    return true;
  }
  return false;
}

// ---- cycle scopes ----

namespace {

// The innermost active scope on this thread; each thread has its own chain, linked through
// parent_.
thread_local CycleScope* t_scope = nullptr;

// Calls `on_tracked` with the index of each held value that is a tracked
// container.
template <class F>
class TrackedVisitor final : public ValueVisitor {
 public:
  // Keeps the index by reference, so the map must outlive the visitor.
  TrackedVisitor(const std::unordered_map<const HeapObject*, size_t>& index, F on_tracked)
      : index_(index), on_tracked_(std::move(on_tracked)) {}
  // Skips values with no heap object and heap objects missing from the index, such as containers
  // tracked by a different scope.
  void visit(const Value& v) override {
    const HeapObject* h = v.heap_object();
    if (!h) return;
    if (auto it = index_.find(h); it != index_.end()) on_tracked_(it->second);
  }

 private:
  const std::unordered_map<const HeapObject*, size_t>& index_;
  F on_tracked_;
};

}  // namespace

// Pushes the new container onto the front of the current scope's doubly linked list; with no
// active scope it stays untracked and the destructor does nothing.
ContainerObject::ContainerObject() {
  CycleScope* s = t_scope;
  if (!s) return;
  scope_ = s;
  next_ = s->first_;
  if (next_) next_->prev_ = this;
  s->first_ = this;
}

// Unlinks from whichever scope holds it now, which after a scope ends may be that scope's parent,
// moving the list head when this container was first.
ContainerObject::~ContainerObject() {
  if (!scope_) return;
  if (prev_) {
    prev_->next_ = next_;
  } else {
    scope_->first_ = next_;
  }
  if (next_) next_->prev_ = prev_;
}

// Makes this the thread's current scope; scopes must end in reverse order of creation, because the
// destructor restores parent_ without checking.
CycleScope::CycleScope() : parent_(t_scope) { t_scope = this; }

// Collects first, so only containers still held from outside move on; each survivor is pushed onto
// the parent's list, or left untracked with a null scope when there is no parent, so its later
// destruction never touches a scope that has ended.
CycleScope::~CycleScope() {
  collect();
  for (ContainerObject* o = first_; o;) {
    ContainerObject* next = o->next_;
    o->scope_ = parent_;
    o->prev_ = nullptr;
    o->next_ = nullptr;
    if (parent_) {
      o->next_ = parent_->first_;
      if (o->next_) o->next_->prev_ = o;
      parent_->first_ = o;
    }
    o = next;
  }
  first_ = nullptr;
  t_scope = parent_;
}

// Finds the tracked containers that something outside them holds, directly
// or through other containers: a container whose count exceeds the
// references the tracked containers make to it is held from outside. The
// rest are held only by each other; they are emptied, which frees them.
void CycleScope::collect() {
  std::vector<ContainerObject*> all;
  for (ContainerObject* o = first_; o; o = o->next_) all.push_back(o);
  if (all.empty()) return;
  std::unordered_map<const HeapObject*, size_t> index;
  index.reserve(all.size());
  // Starts from the full count and subtracts each reference a tracked container makes to another,
  // leaving the references held from elsewhere. Two lists holding only each other start at 1 each
  // and end at 0; if a variable also holds one of them, that one ends at 1.
  std::vector<int64_t> outside(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    index.emplace(all[i], i);
    outside[i] = all[i]->refs_;
  }
  TrackedVisitor internal(index, [&](size_t i) { --outside[i]; });
  for (ContainerObject* o : all) o->visit_values(internal);

  // Marks alive each container held from outside, then walks depth-first through the pending
  // stack, so a container reachable only through alive ones is alive too.
  std::vector<char> alive(all.size(), 0);
  std::vector<size_t> pending;
  for (size_t i = 0; i < all.size(); ++i) {
    if (outside[i] > 0) {
      alive[i] = 1;
      pending.push_back(i);
    }
  }
  TrackedVisitor reach(index, [&](size_t i) {
    if (!alive[i]) {
      alive[i] = 1;
      pending.push_back(i);
    }
  });
  while (!pending.empty()) {
    const size_t i = pending.back();
    pending.pop_back();
    all[i]->visit_values(reach);
  }

  // The unmarked containers are held only by each other.
  std::vector<ContainerObject*> garbage;
  for (size_t i = 0; i < all.size(); ++i)
    if (!alive[i]) garbage.push_back(all[i]);
  // Held while they are emptied, so that none is freed half-way.
  for (ContainerObject* g : garbage) g->refs_++;
  // Emptying releases the references these containers make to each other; without the extra hold
  // taken above, a container could be deleted while a later one in the list still needs it.
  for (ContainerObject* g : garbage) g->drop_values();
  // Releasing the extra hold frees each container whose count drops to zero.
  for (ContainerObject* g : garbage)
    if (--g->refs_ == 0) delete g;
}

// ---- maps ----

void MapObject::visit_values(ValueVisitor& visitor) const {
  // Keys are visited as well, since a key can itself be a heap value.
  for (const auto& [k, v] : entries_) {
    visitor.visit(k);
    visitor.visit(v);
  }
}

void MapObject::drop_values() {
  // The index goes first because its string views point into the entries' keys; swapping with an
  // empty vector frees the storage, not just the elements, and releasing the values may free other
  // containers.
  index_.reset();
  std::vector<std::pair<Value, Value>>().swap(entries_);
}

// Maps with at most this many entries are searched linearly; larger ones build a hash index on
// their first lookup.
static constexpr size_t kIndexThreshold = 12;

// Indexes only string keys, storing positions rather than pointers so the index survives entries_
// growing; non-string keys are found by the linear scan in find(const Value&).
void MapObject::build_index() const {
  index_ = std::make_unique<std::unordered_map<std::string_view, uint32_t>>();
  index_->reserve(entries_.size() * 2);
  for (uint32_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first.is_string()) index_->emplace(entries_[i].first.str(), i);
}

// A map of 13 entries builds its index on the first call here and reuses it afterwards; a map of
// 12 is scanned from the front every time.
const Value* MapObject::find(std::string_view key) const {
  if (entries_.size() > kIndexThreshold) {
    if (!index_) build_index();
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& [k, v] : entries_)
    if (k.is_string() && k.str() == key) return &v;
  return nullptr;
}

const Value* MapObject::find(const Value& key) const {
  // Non-string keys compare with values_equal, so 1 and 1.0 find the same entry.
  if (key.is_string()) return find(std::string_view(key.str()));
  for (const auto& [k, v] : entries_)
    if (values_equal(k, key)) return &v;
  return nullptr;
}

// An existing key is overwritten in place and keeps its position; a new one is appended and added
// to the index only when the index already exists, since a missing index is built later from all
// entries. The const_cast is needed because find returns a const pointer.
void MapObject::set(Value key, Value value) {
  if (const Value* existing = find(key)) {
    const_cast<Value&>(*existing) = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    const Value& k = entries_.back().first;
    if (k.is_string()) index_->emplace(k.str(), static_cast<uint32_t>(entries_.size() - 1));
  }
}

// The tuple flag decides how the list prints, which type name it reports, and that it never equals
// a list with the same items.
Value make_list(std::vector<Value> items, bool tuple) {
  return Value(ValueKind::List, new ListObject(std::move(items), tuple));
}
Value make_map(MapObject* map) { return Value(ValueKind::Map, map); }
Value make_map() { return make_map(new MapObject()); }
Value make_callable(Callable* fn) { return Value(ValueKind::Callable, fn); }
Value make_object(Object* obj) { return Value(ValueKind::Object, obj); }

// Int and UInt both report int, and namespace maps report Namespace; these names appear in error
// messages such as the '<' comparison error below.
std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Undefined: return "undefined";
    case ValueKind::None: return "NoneType";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int:
    case ValueKind::UInt: return "int";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "str";
    case ValueKind::List: return v.object<ListObject>()->tuple ? "tuple" : "list";
    case ValueKind::Map: return v.object<MapObject>()->is_namespace ? "Namespace" : "dict";
    case ValueKind::Callable: return "function";
    case ValueKind::Object: return v.object<Object>()->type_name();
  }
  return "object";
}

// ---- str() and repr() ----

static void render_int(std::string& out, const Value& v) {
  // 32 bytes holds any 64-bit integer, at most 20 digits plus a sign.
  char buf[32];
  auto r = v.kind() == ValueKind::Int ? fmt::format_to_n(buf, sizeof buf, "{}", v.as_int())
                                      : fmt::format_to_n(buf, sizeof buf, "{}", v.as_uint());
  out.append(buf, r.size);
}

namespace {

// Containers being printed, so a list that contains itself prints as [...]
// the way Python does instead of recursing forever.
struct ReprState {
  // A stack of the containers on the current printing path, not of everything printed so far, so
  // the same list appearing twice side by side prints in full both times.
  std::vector<const HeapObject*> active;
};

void repr_impl(std::string& out, const Value& v, ReprState& st);

// Writes the cycle marker and returns false when obj is already on the path; otherwise pushes it,
// and the caller must pop it when done.
bool enter_container(std::string& out, const HeapObject* obj, const char* cycle_text, ReprState& st) {
  for (const HeapObject* a : st.active)
    if (a == obj) {
      out += cycle_text;
      return false;
    }
  st.active.push_back(obj);
  return true;
}

// Keys print through repr too, so string keys are quoted, as in {'a': 1}.
void repr_map_body(std::string& out, const MapObject& m, ReprState& st) {
  out += '{';
  bool first = true;
  for (const auto& [k, val] : m.entries()) {
    if (!first) out += ", ";
    first = false;
    repr_impl(out, k, st);
    out += ": ";
    repr_impl(out, val, st);
  }
  out += '}';
}

// For l after l.append(l), printing l writes [, finds l already active while printing its only
// item and writes [...], giving [[...]].
void repr_impl(std::string& out, const Value& v, ReprState& st) {
  switch (v.kind()) {
    case ValueKind::Undefined: out += "Undefined"; return;
    case ValueKind::None: out += "None"; return;
    case ValueKind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case ValueKind::Int:
    case ValueKind::UInt: render_int(out, v); return;
    case ValueKind::Float: py::repr_float(out, v.as_float()); return;
    case ValueKind::String: py::repr_string(out, v.str()); return;
    case ValueKind::List: {
      const ListObject& l = *v.object<ListObject>();
      if (!enter_container(out, &l, l.tuple ? "(...)" : "[...]", st)) return;
      out += l.tuple ? '(' : '[';
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i) out += ", ";
        repr_impl(out, l.items[i], st);
      }
      // A one-item tuple needs the trailing comma, as in (1,).
      if (l.tuple && l.items.size() == 1) out += ',';
      out += l.tuple ? ')' : ']';
      st.active.pop_back();
      return;
    }
    case ValueKind::Map: {
      const MapObject& m = *v.object<MapObject>();
      if (!enter_container(out, &m, "{...}", st)) return;
      if (m.is_namespace) {
        out += "<Namespace ";
        repr_map_body(out, m, st);
        out += '>';
      } else {
        repr_map_body(out, m, st);
      }
      st.active.pop_back();
      return;
    }
    case ValueKind::Callable:
      out += "<function ";
      out += v.object<Callable>()->name();
      out += '>';
      return;
    case ValueKind::Object: v.object<Object>()->render(out); return;
  }
}

}  // namespace

// Undefined prints nothing, strings print without quotes and objects print themselves; every other
// kind prints its repr, so None prints "None" and a list of strings prints its items quoted.
void render_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Undefined: return;
    case ValueKind::String: out += v.str(); return;
    case ValueKind::Object: v.object<Object>()->render(out); return;
    default: repr_value(out, v); return;
  }
}

std::string to_string(const Value& v) {
  if (v.is_string()) return v.str();
  std::string out;
  render_value(out, v);
  return out;
}

void repr_value(std::string& out, const Value& v) {
  ReprState st;
  repr_impl(out, v, st);
}

// ---- comparison ----

static bool is_numeric(const Value& v) { return v.is_number() || v.is_bool(); }

// Returns -1, 0 or 1, or 2 when unordered because a NaN is involved. Integer kinds compare through
// 128 bits, so UINT64_MAX ranks above -1. For a float against an int, the float's floor is
// compared and a fractional part breaks a tie: 2.5 against 2 gives 1, and 2 against 2.5 gives -1
// after the flip.
static int compare_numbers(const Value& a, const Value& b) {
  if (!a.is_float() && !b.is_float()) {
    __int128 x = a.as_int128(), y = b.as_int128();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_float() && b.is_float()) {
    double x = a.as_float(), y = b.as_float();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Mixed: compare exactly where the float is integral and in range.
  const Value& f = a.is_float() ? a : b;
  const Value& i = a.is_float() ? b : a;
  double d = f.as_float();
  int sign = a.is_float() ? 1 : -1;  // result is for (float <=> int), flipped when a is the int
  int r;
  if (std::isnan(d)) {
    r = 2;  // unordered
  } else if (d >= 1.8e19 || d <= -1e19) {
    r = d > 0 ? 1 : -1;
  } else {
    double fl = std::floor(d);
    __int128 fi = static_cast<__int128>(fl);
    __int128 iv = i.as_int128();
    if (fi < iv) r = -1;
    else if (fi > iv) r = 1;
    else r = d > fl ? 1 : 0;
  }
  // Unordered is not flipped, so callers see 2 whichever side holds the NaN, and a NaN never
  // compares equal.
  if (r == 2) return 2;
  return r * sign;
}

// Nested containers deeper than this compare as unequal / unordered; only
// self-containing values get there.
constexpr int kMaxCompareDepth = 256;

static bool equal_impl(const Value& a, const Value& b, int depth);

bool values_equal(const Value& a, const Value& b) { return equal_impl(a, b, 0); }

// Numbers are compared by value before kinds are checked, so 1 equals 1.0. The same list or map
// object is equal at once, a list never equals a tuple, maps compare by key lookup regardless of
// order, and a namespace equals only itself.
static bool equal_impl(const Value& a, const Value& b, int depth) {
  if (depth > kMaxCompareDepth) return false;
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Undefined:
    case ValueKind::None: return true;
    case ValueKind::String: return a.str() == b.str();
    case ValueKind::List: {
      const auto& x = a.object<ListObject>()->items;
      const auto& y = b.object<ListObject>()->items;
      if (a.object<ListObject>() == b.object<ListObject>()) return true;
      if (a.object<ListObject>()->tuple != b.object<ListObject>()->tuple) return false;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!equal_impl(x[i], y[i], depth + 1)) return false;
      return true;
    }
    case ValueKind::Map: {
      const MapObject& x = *a.object<MapObject>();
      const MapObject& y = *b.object<MapObject>();
      if (&x == &y) return true;
      if (x.is_namespace || y.is_namespace) return false;
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.entries()) {
        const Value* o = y.find(k);
        if (!o || !equal_impl(v, *o, depth + 1)) return false;
      }
      return true;
    }
    case ValueKind::Callable: return a.object<Callable>() == b.object<Callable>();
    case ValueKind::Object: return a.object<Object>() == b.object<Object>();
    default: return false;
  }
}

static Result<int> compare_impl(const Value& a, const Value& b, int depth);

Result<int> compare_values(const Value& a, const Value& b) { return compare_impl(a, b, 0); }

// Strings order by their bytes; lists order by their first unequal pair, otherwise the shorter one
// first, so [1, 2] sorts before [1, 2, 3]. Any other mix of kinds fails with the message seen for
// [1, 'a']|sort. Past the depth limit, ordering fails with an error while equality merely returns
// false.
static Result<int> compare_impl(const Value& a, const Value& b, int depth) {
  if (depth > kMaxCompareDepth) return fail(ErrorKind::LimitExceeded, "values are nested too deeply to compare");
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) {
    int c = a.str().compare(b.str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list()) {
    const auto& x = a.object<ListObject>()->items;
    const auto& y = b.object<ListObject>()->items;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (equal_impl(x[i], y[i], depth + 1)) continue;
      return compare_impl(x[i], y[i], depth + 1);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return fail(ErrorKind::InvalidOperation,
              fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

// Undefined has length 0 and strings count characters through the cached count rather than bytes;
// kinds without a length return false and leave out unchanged.
bool value_length(const Value& v, size_t& out) {
  switch (v.kind()) {
    case ValueKind::Undefined: out = 0; return true;
    case ValueKind::String: out = v.string_object().char_count(); return true;
    case ValueKind::List: out = v.object<ListObject>()->items.size(); return true;
    case ValueKind::Map: out = v.object<MapObject>()->size(); return true;
    default: return false;
  }
}

// Returns a copy of a list's items, so appending to the list inside a loop does not change that
// loop. Maps yield their keys in insertion order, namespaces are not iterable, strings split into
// one-character strings, and undefined yields nothing, so a loop over it runs zero times.
Result<std::vector<Value>> iterate_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Undefined: return std::vector<Value>{};
    case ValueKind::List: return v.object<ListObject>()->items;
    case ValueKind::Map: {
      std::vector<Value> keys;
      const MapObject& m = *v.object<MapObject>();
      if (m.is_namespace) break;
      keys.reserve(m.size());
      for (const auto& e : m.entries()) keys.push_back(e.first);
      return keys;
    }
    case ValueKind::String: {
      std::vector<Value> out;
      for (std::string_view c : py::chars(v.str())) out.emplace_back(c);
      return out;
    }
    default: break;
  }
  return fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not iterable", type_name(v)));
}

}  // namespace jinja
