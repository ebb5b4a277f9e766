/*
 * Builder setters and lookups for the command-line parser's Command, Arg and Matches types, plus
 * the environment reader and printing of an Exit. Each setter stores its value and returns *this,
 * so definitions chain. Matches keeps its entries in a vector searched linearly by id. entry()
 * creates an entry on first use and returns the same one afterwards, keeping its first source.
 * Subcommand lookup is also linear: it checks a subcommand's name, then its visible aliases, then
 * its hidden ones.
 */
#include "lib/cli/command.h"

#include <cstdio>
#include <cstdlib>

namespace cli {

// The lambda calls getenv on every lookup, so it sees the environment at lookup time. An unset
// variable gives nullopt; a set but empty one gives an empty string.
EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// ---- Arg ----

Arg::Arg(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {
  // Only ASCII lowercase letters are upper-cased: "max_tokens" gives "MAX_TOKENS", and other
  // characters pass through unchanged.
  for (char c : id_) value_name_ += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Options and flags differ only in Kind; the long name is stored without dashes, and display()
// adds "--".
Arg Arg::option(std::string id, std::string long_name) {
  Arg a(Kind::Option, std::move(id));
  a.long_ = std::move(long_name);
  return a;
}

Arg Arg::flag(std::string id, std::string long_name) {
  Arg a(Kind::Flag, std::move(id));
  a.long_ = std::move(long_name);
  return a;
}

Arg Arg::positional(std::string id) { return Arg(Kind::Positional, std::move(id)); }

// Replaces the upper-cased default built in the constructor.
Arg& Arg::value_name(std::string name) {
  value_name_ = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::required(bool yes) {
  required_ = yes;
  return *this;
}
Arg& Arg::env(std::string variable) {
  env_ = std::move(variable);
  return *this;
}
Arg& Arg::default_value(std::string value) {
  default_ = std::move(value);
  return *this;
}
Arg& Arg::value_parser(ValueParser parser) {
  parser_ = std::move(parser);
  return *this;
}
Arg& Arg::possible_values(std::vector<std::string> values) {
  possible_ = std::move(values);
  return *this;
}
Arg& Arg::repeatable(bool yes) {
  repeatable_ = yes;
  return *this;
}

// Examples: an option gives "--model <MODEL>"; a required positional "<PROMPT>"; an optional
// repeatable one "[COMMAND]...".
std::string Arg::display() const {
  switch (kind_) {
    case Kind::Flag: return "--" + long_;
    case Kind::Option: return "--" + long_ + " <" + value_name_ + ">";
    case Kind::Positional: {
      std::string s = required_ ? "<" + value_name_ + ">" : "[" + value_name_ + "]";
      if (repeatable_) s += "...";
      return s;
    }
  }
  // Reached only when kind_ holds a value outside the enum; the id is used then.
  return id_;
}

// ---- Matches ----

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const Entry& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

// source applies only when the entry is created; an existing entry keeps its source. The reference
// points into a vector, so a later push_back can invalidate it.
Matches::Entry& Matches::entry(const std::string& id, ValueSource source) {
  for (Entry& e : entries_)
    if (e.id == id) return e;
  entries_.push_back({id, source, {}});
  return entries_.back();
}

bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }

std::optional<ValueSource> Matches::source(std::string_view id) const {
  const Entry* e = find(id);
  return e ? std::optional<ValueSource>(e->source) : std::nullopt;
}

bool Matches::flag(std::string_view id) const {
  // get<bool> returns nullptr for an absent id, for empty values or for a non-bool value, and each
  // of these reads as false.
  const bool* v = get<bool>(id);
  return v && *v;
}

// ---- Exit ----

void Exit::print() const {
  // Errors go to stderr, help and version to stdout; the flush makes the text appear even if the
  // caller exits at once.
  std::FILE* f = to_stderr() ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// ---- Command ----

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
// Order matters for positionals, which are matched in the order they were added.
Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}
Command& Command::subcommand(Command c) {
  subcommands_.push_back(std::move(c));
  return *this;
}
Command& Command::alias(std::string name) {
  aliases_.push_back(std::move(name));
  return *this;
}
Command& Command::hidden_alias(std::string name) {
  hidden_aliases_.push_back(std::move(name));
  return *this;
}
Command& Command::subcommand_required(bool yes) {
  subcommand_required_ = yes;
  return *this;
}
Command& Command::help_on_empty(bool yes) {
  help_on_empty_ = yes;
  return *this;
}

// Subcommands are searched in the order added, so a word shared by two of them resolves to the
// earlier one.
const Command* Command::find_subcommand(std::string_view word) const {
  for (const Command& c : subcommands_) {
    if (c.name_ == word) return &c;
    for (const auto* names : {&c.aliases_, &c.hidden_aliases_})
      for (const std::string& a : *names)
        if (a == word) return &c;
  }
  return nullptr;
}

// Returns the first argument with this id, or nullptr when there is none.
const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args_)
    if (a.id() == id) return &a;
  return nullptr;
}

}  // namespace cli
