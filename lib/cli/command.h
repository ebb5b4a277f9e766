// A command-line parser: a tree of commands with long options, flags,
// positional arguments, argument groups, environment-variable fallbacks,
// generated help and usage texts, and a `help` subcommand.
//
// Define the interface once with `Command`, `Arg` and `ArgGroup` (builders,
// plain values), then call `Command::parse` with the argument list (program
// name first). Parsing never prints and never ends the process: it returns
// either the `Matches` or an `Exit` that carries the text to print, the stream
// it belongs on and the exit status (0 for help and version requests, 2 for
// errors). The caller prints it and acts on it.
//
// Conventions the parser follows:
// - Options are long only ("--name VALUE" or "--name=VALUE"); the only short
//   forms are "-h" (help, on every command) and "-V" (version, on commands
//   that carry a version). "--" ends option parsing.
// - An option value may not look like an option: after "--name" the next
//   argument is its value unless it starts with "-" (a lone "-" and negative
//   numbers such as "-0.5" are values). "--name=-x" always works.
// - An option or flag given twice is an error unless it is repeatable.
// - An argument with an environment variable takes the variable's value when
//   the command line does not give it; an empty variable counts as unset.
//   Flags read "true" or "false" from their variable. Values from the
//   environment count for required arguments and for groups; defaults count
//   for neither.
// - A command with subcommands gets a `help` subcommand; `help a b` prints the
//   help of subcommand `b` of `a`.
//
// A `Command` is immutable during parsing and may be shared between threads.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/value_parser.h"

namespace cli {

// Reads one environment variable; std::nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup process_env();

class Arg {
 public:
  enum class Kind { Option, Flag, Positional };

  // "--long VALUE"; the value name defaults to the id in upper case.
  static Arg option(std::string id, std::string long_name);
  // "--long", no value; true when given.
  static Arg flag(std::string id, std::string long_name);
  // Positional arguments are taken in the order they are added.
  static Arg positional(std::string id);

  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& required(bool yes = true);
  Arg& env(std::string variable);
  Arg& default_value(std::string value);
  // Replaces the default parser (text for options and positionals, boolean
  // for a flag's environment value).
  Arg& value_parser(ValueParser parser);
  // Only these exact texts are accepted (checked before the value parser).
  Arg& possible_values(std::vector<std::string> values);
  // May be given any number of times, one value each (a positional takes
  // every remaining value).
  Arg& repeatable(bool yes = true);

  const std::string& id() const { return id_; }
  Kind kind() const { return kind_; }
  const std::string& long_name() const { return long_; }
  const std::string& get_value_name() const { return value_name_; }
  const std::string& get_help() const { return help_; }
  bool is_required() const { return required_; }
  const std::string& get_env() const { return env_; }
  const std::optional<std::string>& get_default() const { return default_; }
  const std::vector<std::string>& get_possible_values() const { return possible_; }
  bool is_repeatable() const { return repeatable_; }
  const ValueParser& parser() const { return parser_; }

  // "--model <MODEL>", "--stream", "<PROMPT>", "[COMMAND]...": how the
  // argument is named in help, usage and error texts.
  std::string display() const;

 private:
  Arg(Kind kind, std::string id);

  Kind kind_;
  std::string id_;
  std::string long_;
  std::string value_name_;
  std::string help_;
  bool required_ = false;
  std::string env_;
  std::optional<std::string> default_;
  std::vector<std::string> possible_;
  bool repeatable_ = false;
  ValueParser parser_;
};

// Arguments that belong together. A required group needs at least one member;
// a group that is not `multiple` admits at most one.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;  // argument ids
  bool required = false;
  bool multiple = false;
};

// Where a matched value came from.
enum class ValueSource { CommandLine, Environment, Default };

// The result of a successful parse of one command: its argument values and
// the chosen subcommand with its own matches.
class Matches {
 public:
  // Given on the command line, through the environment or by a default.
  bool contains(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;
  // The first value, typed as its parser made it; nullptr when absent or of
  // another type.
  template <class T>
  const T* get(std::string_view id) const {
    const Entry* e = find(id);
    return e && !e->values.empty() ? std::any_cast<T>(&e->values.front()) : nullptr;
  }
  template <class T>
  std::optional<T> get_optional(std::string_view id) const {
    const T* v = get<T>(id);
    return v ? std::optional<T>(*v) : std::nullopt;
  }
  // Every value in the order given.
  template <class T>
  std::vector<T> get_all(std::string_view id) const {
    std::vector<T> out;
    if (const Entry* e = find(id)) {
      for (const std::any& v : e->values)
        if (const T* t = std::any_cast<T>(&v)) out.push_back(*t);
    }
    return out;
  }
  // A flag's value: false when absent.
  bool flag(std::string_view id) const;

  // The canonical name of the chosen subcommand (an alias resolves to it).
  const std::string* subcommand_name() const { return sub_ ? &sub_name_ : nullptr; }
  const Matches* subcommand_matches() const { return sub_.get(); }

 private:
  friend class Parser;
  struct Entry {
    std::string id;
    ValueSource source;
    std::vector<std::any> values;
  };
  const Entry* find(std::string_view id) const;
  Entry& entry(const std::string& id, ValueSource source);

  std::vector<Entry> entries_;
  std::string sub_name_;
  std::shared_ptr<Matches> sub_;
};

// Why parsing stopped without matches.
enum class ExitKind {
  Help,     // help text requested: stdout, status 0
  Version,  // version requested: stdout, status 0
  Error,    // stderr, status 2
};

enum class ErrorKind {
  None,                  // not an error
  UnknownArgument,       // an option or positional this command does not define
  UnknownSubcommand,     // a word that names no subcommand
  MissingValue,          // an option given without its value
  UnexpectedValue,       // a value given to a flag
  InvalidValue,          // rejected by possible values or the value parser
  RepeatedArgument,      // a non-repeatable argument given twice
  MissingRequired,       // required arguments or groups not given
  ArgumentConflict,      // two members of an exclusive group given
  MissingSubcommand,     // a subcommand is required
  HelpOnEmpty,           // no arguments at all: help shown as an error
};

struct Exit {
  ExitKind kind = ExitKind::Error;
  ErrorKind error = ErrorKind::None;
  std::string text;  // complete, ending in a line feed

  int status() const { return kind == ExitKind::Error ? 2 : 0; }
  bool to_stderr() const { return kind == ExitKind::Error; }
  // Writes the text to its stream and flushes it.
  void print() const;
};

using ParseResult = std::expected<Matches, Exit>;

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  // Adds "--version" and "-V", printing "<name> <version>".
  Command& version(std::string text);
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  Command& subcommand(Command c);
  // Another name for this subcommand, listed in the help.
  Command& alias(std::string name);
  // Another name for this subcommand, not listed anywhere.
  Command& hidden_alias(std::string name);
  Command& subcommand_required(bool yes = true);
  // A call without any argument prints the help on stderr, status 2.
  Command& help_on_empty(bool yes = true);

  // `args` holds the program name first; the program name shown in texts is
  // its file name (this command's name when the list is empty).
  ParseResult parse(std::span<const std::string> args, const EnvLookup& env = process_env()) const;

  // The help text of this command (or of a subcommand reached through `path`,
  // names or aliases), as "--help" would print it.
  std::optional<std::string> help_text(std::string_view program, std::span<const std::string> path = {},
                                       const EnvLookup& env = process_env()) const;

  const std::string& name() const { return name_; }
  const std::string& get_about() const { return about_; }
  const std::string& get_version() const { return version_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& hidden_aliases() const { return hidden_aliases_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_help_on_empty() const { return help_on_empty_; }

  // The subcommand called `word` (by name or alias); nullptr when none.
  const Command* find_subcommand(std::string_view word) const;
  const Arg* find_arg(std::string_view id) const;

 private:
  std::string name_;
  std::string about_;
  std::string version_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
  std::vector<std::string> aliases_;
  std::vector<std::string> hidden_aliases_;
  bool subcommand_required_ = false;
  bool help_on_empty_ = false;
};

}  // namespace cli
