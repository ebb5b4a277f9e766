/*
 * Builds every text the parser prints: the usage line, the full help page and the error report.
 * The help page is the wrapped about text, the usage line, then "Commands", "Arguments" and
 * "Options" tables whose description column starts just past the widest label and wraps at
 * kHelpWidth. Widths are counted in code points. Argument descriptions get bracketed notes for the
 * environment variable, the default and the possible values, each glued with kKeep so wrapping
 * keeps it together. help_command builds the shared built-in `help` subcommand once.
 */
#include "lib/cli/render.h"

#include <algorithm>

#include "lib/base/utf8.h"

namespace cli::detail {
namespace {

// Display width in code points; help texts are plain text without wide
// characters, so this is good enough for alignment.
size_t columns(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (top bits 10), so each code point
  // counts once; a two-byte letter counts as 1.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lets usage() leave out an option that is already shown inside a required group's "<a|b>"
// alternative.
bool in_required_group(const Command& cmd, const std::string& id) {
  for (const ArgGroup& g : cmd.groups())
    if (g.required && std::find(g.members.begin(), g.members.end(), id) != g.members.end()) return true;
  return false;
}

std::string group_display(const Command& cmd, const ArgGroup& g) {
  std::string out = "<";
  for (size_t i = 0; i < g.members.size(); ++i) {
    if (i) out += '|';
    if (const Arg* a = cmd.find_arg(g.members[i])) out += a->display();
  }
  out += '>';
  return out;
}

struct Row {
  std::string label;
  std::string text;
};

// label_width must be at least as wide as every label, or the padding count below underflows;
// help() passes the widest label of the table.
void append_rows(std::string& out, const std::vector<Row>& rows, size_t label_width) {
  for (const Row& r : rows) {
    std::string line = "  " + r.label;
    if (!r.text.empty()) {
      // Pads so the text starts at column 2 + label_width + 2, which is also the indent wrap()
      // uses for continuation lines. Example: labels "fetch", "push", "help" give width 5, so
      // "push" gets 5 - 4 + 2 = 3 spaces.
      line.append(label_width - columns(r.label) + 2, ' ');
      line += wrap(r.text, 2 + label_width + 2, kHelpWidth);
    }
    out += line;
    out += '\n';
  }
}

// Joins the words of a short bracketed note so wrapping never splits it.
constexpr char kKeep = '\x1f';

std::string arg_description(const Arg& a, const EnvLookup& env) {
  std::string d = a.get_help();
  auto add = [&d](const std::string& part) {
    if (!d.empty()) d += ' ';
    d += part;
  };
  // An empty variable name means the argument has no environment fallback, so no note is added.
  if (!a.get_env().empty()) {
    std::optional<std::string> v = env ? env(a.get_env()) : std::nullopt;
    // The variable's value when it is set; an unset one shows its name alone.
    add(std::string("[env:") + kKeep + a.get_env() + (v ? "=" + base::from_utf8_lossy(*v) : std::string()) + "]");
  }
  if (a.get_default()) add(std::string("[default:") + kKeep + *a.get_default() + "]");
  if (!a.get_possible_values().empty()) {
    std::string pv = "[possible values: ";
    for (size_t i = 0; i < a.get_possible_values().size(); ++i) {
      if (i) pv += ", ";
      pv += a.get_possible_values()[i];
    }
    add(pv + "]");
  }
  return d;
}

}  // namespace

// Greedy wrap. Runs of spaces collapse, because empty words are skipped. A word moves to a new
// line only when that line already has text, so a word longer than the room left still goes on an
// empty line whole. Example: with indent 0 and width 10, "aaaa bbbb cc" gives "aaaa bbbb" (col 9);
// then 9 + 1 + 2 > 10, so "cc" starts the next line.
std::string wrap(std::string_view text, size_t indent, size_t width) {
  std::string out;
  size_t col = indent;
  bool line_start = true;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end + 1;
    if (word.empty()) continue;
    size_t w = columns(word);
    if (!line_start && col + 1 + w > width) {
      out += '\n';
      out.append(indent, ' ');
      col = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++col;
    }
    out += word;
    col += w;
    line_start = false;
  }
  // The replacement runs after all widths are measured, so kKeep-joined words counted as one word
  // and cannot be split.
  std::replace(out.begin(), out.end(), kKeep, ' ');
  return out;
}

std::string usage(const Command& cmd, std::string_view path) {
  std::string out(path);
  bool optional_options = false;
  // "[OPTIONS]" stands for the optional options as a whole; required options outside groups are
  // spelled out next, then required groups, positionals and the subcommand slot.
  for (const Arg& a : cmd.args())
    if (a.kind() != Arg::Kind::Positional && !a.is_required() && !in_required_group(cmd, a.id()))
      optional_options = true;
  if (optional_options) out += " [OPTIONS]";
  for (const Arg& a : cmd.args())
    if (a.kind() != Arg::Kind::Positional && a.is_required() && !in_required_group(cmd, a.id()))
      out += " " + a.display();
  for (const ArgGroup& g : cmd.groups())
    if (g.required) out += " " + group_display(cmd, g);
  for (const Arg& a : cmd.args())
    if (a.kind() == Arg::Kind::Positional) out += " " + a.display();
  // "<COMMAND>" when a subcommand is required, "[COMMAND]" when it is optional.
  if (!cmd.subcommands().empty()) out += cmd.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string help(const Command& cmd, std::string_view path, const EnvLookup& env) {
  std::string out;
  if (!cmd.get_about().empty()) out += wrap(cmd.get_about(), 0, kHelpWidth) + "\n\n";
  out += "Usage: " + usage(cmd, path) + "\n";

  if (!cmd.subcommands().empty()) {
    std::vector<Row> rows;
    for (const Command& sub : cmd.subcommands()) {
      std::string text = sub.get_about();
      if (!sub.aliases().empty()) {
        std::string al = "[aliases: ";
        for (size_t i = 0; i < sub.aliases().size(); ++i) al += (i ? ", " : "") + sub.aliases()[i];
        text += (text.empty() ? "" : " ") + al + "]";
      }
      rows.push_back({sub.name(), text});
    }
    // Adds the built-in help row unless the command declares its own "help" subcommand, matching
    // the parser's precedence.
    if (!cmd.find_subcommand("help")) rows.push_back({"help", help_command().get_about()});
    size_t width = 0;
    for (const Row& r : rows) width = std::max(width, columns(r.label));
    out += "\nCommands:\n";
    append_rows(out, rows, width);
  }

  std::vector<Row> positionals, options;
  for (const Arg& a : cmd.args()) {
    if (a.kind() == Arg::Kind::Positional) {
      positionals.push_back({a.display(), arg_description(a, env)});
    } else {
      // The four-space prefix lines long-only options up with "-h, --help", whose short form takes
      // that room.
      options.push_back({"    " + a.display(), arg_description(a, env)});
    }
  }
  options.push_back({"-h, --help", "Print help"});
  if (!cmd.get_version().empty()) options.push_back({"-V, --version", "Print version"});
  size_t width = 0;
  // One width spans both tables, so the description columns of Arguments and Options line up.
  for (const auto* rows : {&positionals, &options})
    for (const Row& r : *rows) width = std::max(width, columns(r.label));
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals, width);
  }
  out += "\nOptions:\n";
  append_rows(out, options, width);
  return out;
}

std::string error_report(std::string_view message, std::string_view tip, const Command& cmd, std::string_view path) {
  std::string out = "error: ";
  out += message;
  out += '\n';
  if (!tip.empty()) {
    out += "\n  tip: ";
    out += tip;
    out += '\n';
  }
  out += "\nUsage: " + usage(cmd, path) + "\n\nFor more information, try '--help'.\n";
  return out;
}

const Command& help_command() {
  // A function-local static is initialized once, and thread-safely under the C++ standard; the
  // parser and help_text share this instance.
  static const Command cmd = [] {
    Command c("help");
    c.about("Print this message or the help of the given subcommand(s)");
    c.arg(Arg::positional("command").value_name("COMMAND").repeatable().help("Print help for the subcommand(s)"));
    return c;
  }();
  return cmd;
}

}  // namespace cli::detail
