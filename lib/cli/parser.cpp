// The parse of one argument list against a command tree.
#include <algorithm>
#include <filesystem>

#include "lib/base/utf8.h"
#include "lib/cli/command.h"
#include "lib/cli/render.h"

namespace cli {

class Parser {
 public:
  // The lookup is held by reference, so the Parser must not outlive the EnvLookup it was given;
  // Command::parse keeps both alive for the whole call.
  explicit Parser(const EnvLookup& env) : env_(env) {}

  // Reads the words once, left to right. "--" switches to positionals only; "--name[=value]"
  // matches a non-positional argument; other words starting with "-" are -h, -V or errors; plain
  // words become a subcommand or the next positional. A matched subcommand takes the rest of the
  // words through a recursive run. Help, version and errors return as the unexpected Exit, so the
  // first one reached ends parsing.
  ParseResult run(const Command& cmd, const std::string& path, std::span<const std::string> args) {
    // Checked before any word is read, so a bare program name gets the full help page, reported as
    // an error rather than ExitKind::Help.
    if (args.empty() && cmd.is_help_on_empty()) {
      return std::unexpected(Exit{ExitKind::Error, ErrorKind::HelpOnEmpty, detail::help(cmd, path, env_)});
    }
    Matches m;
    // Positionals in declaration order; next_positional indexes into this list.
    std::vector<const Arg*> positionals;
    for (const Arg& a : cmd.args())
      if (a.kind() == Arg::Kind::Positional) positionals.push_back(&a);
    size_t next_positional = 0;
    bool only_positionals = false;

    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      // Only the first "--" is the separator; a later "--" is taken as a positional value.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      // Requiring more than two characters keeps the bare "--" out of this branch and sends "-" on
      // to the plain-word path.
      if (!only_positionals && word.size() > 2 && word.starts_with("--")) {
        size_t eq = word.find('=');
        // For "--url=a", eq is 5, so the name is substr(2, 3), "url", and the inline value is "a".
        // "--retries=" gives an empty inline value, not none.
        std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> inline_value;
        if (eq != std::string::npos) inline_value = word.substr(eq + 1);

        const Arg* arg = nullptr;
        // There is no break, so if two arguments share a long name, the one declared later wins.
        for (const Arg& a : cmd.args())
          if (a.kind() != Arg::Kind::Positional && a.long_name() == name) arg = &a;
        // The built-in --help and --version apply only when no declared argument has that name,
        // and --version also needs a version; otherwise the word falls to the unknown-argument
        // error below.
        if (!arg && (name == "help" || (name == "version" && !cmd.get_version().empty()))) {
          if (inline_value) {
            return error(cmd, path, ErrorKind::UnexpectedValue,
                         "unexpected value '" + shown(*inline_value) + "' for '--" + name +
                             "' found; no more were expected");
          }
          // Returning here ignores every later word, so "--help --bogus" still prints help.
          return name == "help" ? help_exit(cmd, path) : version_exit(cmd);
        }
        if (!arg) {
          return error(cmd, path, ErrorKind::UnknownArgument, "unexpected argument '" + shown(word) + "' found",
                       "to pass '" + shown(word) + "' as a value, use '-- " + shown(word) + "'");
        }
        // A repeat is refused only when the earlier value came from the command line; environment
        // values and defaults are added later, in finish.
        if (m.source(arg->id()) == ValueSource::CommandLine && !arg->is_repeatable()) {
          return error(cmd, path, ErrorKind::RepeatedArgument,
                       "the argument '" + arg->display() + "' cannot be used multiple times");
        }
        if (arg->kind() == Arg::Kind::Flag) {
          if (inline_value) {
            return error(cmd, path, ErrorKind::UnexpectedValue,
                         "unexpected value '" + shown(*inline_value) + "' for '" + arg->display() +
                             "' found; no more were expected");
          }
          // A flag stores true directly and skips take, so the boolean parser only ever sees
          // environment and default strings.
          m.entry(arg->id(), ValueSource::CommandLine).values.emplace_back(true);
          continue;
        }
        std::string value;
        if (inline_value) {
          value = std::move(*inline_value);
        } else if (i + 1 < args.size() && can_be_value(args[i + 1])) {
          // The next word is taken as the value only if can_be_value accepts it. "-" and "-0.5"
          // qualify; "--verbose" does not and leads to MissingValue. The ++i keeps the consumed
          // word from being read again.
          value = args[++i];
        } else {
          return error(cmd, path, ErrorKind::MissingValue,
                       "a value is required for '" + arg->display() + "' but none was supplied");
        }
        if (auto r = take(m, cmd, path, *arg, value, ValueSource::CommandLine); !r) return std::unexpected(r.error());
        continue;
      }
      // Negative numbers such as "-1" are excluded so they reach the positional path; "-5x" is not
      // a number and is reported as unknown.
      if (!only_positionals && word.size() > 1 && word[0] == '-' && !is_negative_number(word)) {
        if (word == "-h") return help_exit(cmd, path);
        if (word == "-V" && !cmd.get_version().empty()) return version_exit(cmd);
        return error(cmd, path, ErrorKind::UnknownArgument, "unexpected argument '" + shown(word) + "' found",
                     "to pass '" + shown(word) + "' as a value, use '-- " + shown(word) + "'");
      }
      // A plain word: a subcommand, else the next positional.
      if (!only_positionals && !cmd.subcommands().empty()) {
        // Every word after the subcommand belongs to it; options before it were already matched
        // against this command.
        std::span<const std::string> rest = args.subspan(i + 1);
        if (const Command* sub = cmd.find_subcommand(word)) {
          // The path grows by the subcommand's own name, so "get" still shows as "tool fetch" in
          // usage lines.
          ParseResult r = run(*sub, path + " " + sub->name(), rest);
          if (!r) return r;
          m.sub_name_ = sub->name();
          // break ends this loop because the recursive run consumed the rest of the words; finish
          // still runs for this command below.
          m.sub_ = std::make_shared<Matches>(std::move(*r));
          break;
        }
        // Checked after find_subcommand, so a declared subcommand named "help" takes precedence
        // over the built-in one.
        if (word == "help") return help_subcommand(cmd, path, rest);
        // With no positional left, an unmatched plain word is an unknown subcommand; if a
        // positional remains, the word is taken as its value.
        if (next_positional >= positionals.size()) {
          return error(cmd, path, ErrorKind::UnknownSubcommand, "unrecognized subcommand '" + shown(word) + "'");
        }
      }
      // Also reached for words after "--", so a word beyond the last non-repeatable positional is
      // always an error.
      if (next_positional >= positionals.size()) {
        return error(cmd, path, ErrorKind::UnknownArgument, "unexpected argument '" + shown(word) + "' found");
      }
      const Arg& p = *positionals[next_positional];
      if (auto r = take(m, cmd, path, p, word, ValueSource::CommandLine); !r) return std::unexpected(r.error());
      // A repeatable positional keeps the index, so it takes every later plain word.
      if (!p.is_repeatable()) ++next_positional;
    }

    if (auto r = finish(m, cmd, path); !r) return std::unexpected(r.error());
    return m;
  }

  // `help a b`: the help page of subcommand b of a.
  ParseResult help_subcommand(const Command& cmd, const std::string& path, std::span<const std::string> rest) {
    // Parses the remaining words as arguments of the built-in help command, so its own -h and its
    // errors apply under the path "<path> help".
    const Command& hc = detail::help_command();
    std::string help_path = path + " help";
    ParseResult r = run(hc, help_path, rest);
    if (!r) return r;
    const Command* target = &cmd;
    std::string target_path = path;
    // Walks from cmd through each named subcommand. "help" means the built-in help command only
    // where the current command has subcommands but none of them is named help.
    for (const std::string& name : r->get_all<std::string>("command")) {
      const Command* sub = target->find_subcommand(name);
      if (!sub && name == "help" && !target->subcommands().empty()) {
        target = &hc;
        target_path += " help";
        continue;
      }
      if (!sub) {
        // Reported against the help command, so the usage line is "tool help [COMMAND]...".
        return error(hc, help_path, ErrorKind::UnknownSubcommand, "unrecognized subcommand '" + shown(name) + "'");
      }
      target = sub;
      target_path += " " + sub->name();
    }
    return help_exit(*target, target_path);
  }

 private:
  // Every word echoed in a message passes through base::from_utf8_lossy before it is joined to the
  // text.
  static std::string shown(std::string_view s) { return base::from_utf8_lossy(s); }

  static bool is_negative_number(std::string_view s) {
    // "-0.5" and "-inf" count as negative numbers, because parse_float32 accepts the rest after
    // the sign.
    return s.size() > 1 && s[0] == '-' && parse_float32(s.substr(1)).has_value();
  }

  static bool can_be_value(std::string_view s) { return !s.starts_with('-') || s == "-" || is_negative_number(s); }

  // A tip is printed only when it is non-empty.
  static std::unexpected<Exit> error(const Command& cmd, const std::string& path, ErrorKind kind,
                                     const std::string& message, const std::string& tip = {}) {
    return std::unexpected(Exit{ExitKind::Error, kind, detail::error_report(message, tip, cmd, path)});
  }

  std::unexpected<Exit> help_exit(const Command& cmd, const std::string& path) {
    return std::unexpected(Exit{ExitKind::Help, ErrorKind::None, detail::help(cmd, path, env_)});
  }

  static std::unexpected<Exit> version_exit(const Command& cmd) {
    // Prints the command's declared name, not the program name from argv, so the tests expect
    // "tool 1.2.3\n".
    return std::unexpected(Exit{ExitKind::Version, ErrorKind::None, cmd.name() + " " + cmd.get_version() + "\n"});
  }

  std::string origin(const Arg& a, ValueSource source) {
    // Only environment values name their source; command-line values and defaults add nothing.
    return source == ValueSource::Environment ? " (from the environment variable " + a.get_env() + ")" : "";
  }

  // Checks and parses one value of `a` and appends it to the matches.
  std::expected<void, Exit> take(Matches& m, const Command& cmd, const std::string& path, const Arg& a,
                                 std::string_view value, ValueSource source) {
    // For example: "'--retries <RETRIES>' (from the environment variable TOOL_RETRIES)".
    std::string where = "'" + a.display() + "'" + origin(a, source);
    const auto& possible = a.get_possible_values();
    // The possible-values list is checked on the raw string before parsing, so a value outside it
    // never reaches the parser.
    if (!possible.empty() && std::find(possible.begin(), possible.end(), value) == possible.end()) {
      std::string list;
      for (size_t i = 0; i < possible.size(); ++i) list += (i ? ", " : "") + possible[i];
      return error(cmd, path, ErrorKind::InvalidValue,
                   "invalid value '" + shown(value) + "' for " + where + "\n  [possible values: " + list + "]");
    }
    ValueParser parser = a.parser();
    // With no parser set, a flag parses as a boolean; that is why "1" from the environment is
    // rejected for a flag.
    if (!parser) parser = a.kind() == Arg::Kind::Flag ? boolean() : text();
    auto parsed = parser(value);
    if (!parsed) {
      return error(cmd, path, ErrorKind::InvalidValue,
                   "invalid value '" + shown(value) + "' for " + where + ": " + parsed.error());
    }
    m.entry(a.id(), source).values.push_back(std::move(*parsed));
    return {};
  }

  // After the last argument: environment fallbacks, groups, required
  // arguments, the required subcommand, defaults.
  std::expected<void, Exit> finish(Matches& m, const Command& cmd, const std::string& path) {
    for (const Arg& a : cmd.args()) {
      // The environment applies only to arguments missing from the command line that name a
      // variable, and only when a lookup was given.
      if (m.contains(a.id()) || a.get_env().empty() || !env_) continue;
      std::optional<std::string> v = env_(a.get_env());
      // An empty variable counts as unset.
      if (!v || v->empty()) continue;
      // Environment values are validated by take and added before the group checks, so they can
      // both satisfy and conflict with a group.
      if (auto r = take(m, cmd, path, a, *v, ValueSource::Environment); !r) return r;
    }
    for (const ArgGroup& g : cmd.groups()) {
      // Groups marked multiple accept several members and skip the conflict check.
      if (g.multiple) continue;
      const Arg* first = nullptr;
      for (const std::string& id : g.members) {
        const Arg* a = cmd.find_arg(id);
        // Members that are undeclared or absent are skipped; the first present member in the
        // members order is reported against the next present one.
        if (!a || !m.contains(id)) continue;
        if (!first) {
          first = a;
          continue;
        }
        return error(cmd, path, ErrorKind::ArgumentConflict,
                     "the argument '" + first->display() + "'" + origin(*first, *m.source(first->id())) +
                         " cannot be used with '" + a->display() + "'" + origin(*a, *m.source(id)));
      }
    }
    // Checked before required arguments, so "tool --" reports the missing subcommand. The list
    // always ends with "help".
    if (cmd.is_subcommand_required() && !m.subcommand_name()) {
      std::string names;
      for (const Command& c : cmd.subcommands()) names += c.name() + ", ";
      names += "help";
      return error(cmd, path, ErrorKind::MissingSubcommand,
                   "'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    // All missing required arguments and required groups are collected and reported together, one
    // per line.
    std::vector<std::string> missing;
    for (const Arg& a : cmd.args())
      if (a.is_required() && !m.contains(a.id())) missing.push_back(a.display());
    for (const ArgGroup& g : cmd.groups()) {
      if (!g.required) continue;
      bool any = false;
      // Any present member satisfies a required group, including one taken from the environment.
      for (const std::string& id : g.members) any = any || m.contains(id);
      if (any) continue;
      std::string shown_group = "<";
      for (size_t i = 0; i < g.members.size(); ++i) {
        const Arg* a = cmd.find_arg(g.members[i]);
        shown_group += (i ? "|" : "") + (a ? a->display() : g.members[i]);
      }
      missing.push_back(shown_group + ">");
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const std::string& s : missing) msg += "\n  " + s;
      return error(cmd, path, ErrorKind::MissingRequired, msg);
    }
    // Defaults come last, so they never satisfy a required argument or group and never conflict.
    // They still pass through take, so an invalid default fails every parse that needs it.
    for (const Arg& a : cmd.args()) {
      if (m.contains(a.id()) || !a.get_default()) continue;
      if (auto r = take(m, cmd, path, a, *a.get_default(), ValueSource::Default); !r) return r;
    }
    return {};
  }

  const EnvLookup& env_;
};

namespace {

std::string program_name(const Command& cmd, std::span<const std::string> args) {
  if (args.empty()) return cmd.name();
  // Only the file-name part of argv[0] is used: "/opt/bin/mover" gives "mover". An empty word, or
  // "dir/" with its empty file name, falls back to the command's own name.
  std::string name = base::from_utf8_lossy(std::filesystem::path(args.front()).filename().string());
  return name.empty() ? cmd.name() : name;
}

}  // namespace

ParseResult Command::parse(std::span<const std::string> args, const EnvLookup& env) const {
  Parser p(env);
  // The first word is the program and is dropped; an empty list stays empty and reaches the
  // help-on-empty check.
  return p.run(*this, program_name(*this, args), args.empty() ? args : args.subspan(1));
}

std::optional<std::string> Command::help_text(std::string_view program, std::span<const std::string> path,
                                              const EnvLookup& env) const {
  const Command* cmd = this;
  std::string shown(program);
  // Resolves the path the same way help_subcommand does, but an unknown name gives nullopt instead
  // of an error report.
  for (const std::string& name : path) {
    const Command* sub = cmd->find_subcommand(name);
    if (!sub && name == "help" && !cmd->subcommands().empty()) sub = &detail::help_command();
    if (!sub) return std::nullopt;
    cmd = sub;
    shown += " " + cmd->name();
  }
  return detail::help(*cmd, shown, env);
}

}  // namespace cli
