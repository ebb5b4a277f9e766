// Errors, limits, the environment's interface, and where this engine
// deliberately differs from Python's Jinja.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/jinja/tests/helpers.h"

namespace jinja {
namespace {

using testing::Case;
using testing::render;

// Runs every case with the same context and attaches the template source to each mismatch, so one
// failing case does not hide the others; the default context is a default-constructed Value.
void check_all(std::span<const Case> cases, const Value& ctx = Value()) {
  for (const Case& c : cases) EXPECT_EQ(render(c.source, ctx), c.expected) << "template: " << c.source;
}

TEST(Errors, CompileErrorsNameTheLine) {
  static const Case cases[] = {
      {"{% for %}", "error: syntax error: expected a name to assign to, got end of statement block (in t:1)"},
      {"{% if x %}", "error: syntax error: unexpected end of template, expected 'elif' or 'else' or 'endif' (in t:1)"},
      {"{% endfor %}", "error: syntax error: unknown tag 'endfor' (in t:1)"},
      {"a\n{{ x", "error: syntax error: unexpected end of template, expected '}}' (in t:2)"},
      {"{{ 'unterminated }}", "error: syntax error: unexpected end of string (in t:1)"},
      {"a\nb\n{{ 1 +* 2 }}", "error: syntax error: unexpected '*' (in t:3)"},
      {"{{ (1 ]] }}", "error: syntax error: unexpected ']', expected ')' (in t:1)"},
      {"{# open", "error: syntax error: missing end of comment tag (in t:1)"},
      {"{% raw %}x", "error: syntax error: missing end of raw directive (in t:1)"},
      {"{% include 'x' %}", "error: syntax error: the 'include' tag is not supported (in t:1)"},
      {"{% break %}", "error: syntax error: 'break' outside of a loop (in t:1)"},
      {"{% set true = 1 %}", "error: syntax error: cannot assign to 'true' (in t:1)"},
      {"{% macro m(a=1, b) %}{% endmacro %}", "error: syntax error: non-default argument follows default argument (in t:1)"},
      {"{{ f(a=1, 2) }}", "error: syntax error: positional argument follows keyword argument (in t:1)"},
      {"{{ '\\x4' }}", "error: syntax error: truncated \\x escape (in t:1)"},
      {"{{ 99999999999999999999 }}", "error: syntax error: integer literal 99999999999999999999 is too large (in t:1)"},
      // Unknown filters and tests fail at compile time, except in conditional
      // code, where they fail only if it runs (as Jinja does).
      {"\n{{ x|nosuch }}", "error: unknown filter: no filter named 'nosuch' (in t:2)"},
      {"{{ x is nosuch }}", "error: unknown test: no test named 'nosuch' (in t:1)"},
      {"{% if false %}{{ x|nosuch }}{% endif %}{{ 1 if true else x is nosuch }}ok", "1ok"},
      {"{% if true %}\n{{ x|nosuch }}{% endif %}", "error: unknown filter: no filter named 'nosuch' (in t:2)"},
  };
  // No context is passed, so every variable these templates read is undefined; the passing case
  // never evaluates x.
  check_all(cases);
}

TEST(Errors, RenderErrorsNameTheLineAndWhatWasWrong) {
  static const Case cases[] = {
      {"{{ 1 / 0 }}", "error: invalid operation: division by zero (in t:1)"},
      {"line1\n{{ \"a\" + 1 }}", "error: invalid operation: unsupported operand type(s) for +: 'str' and 'int' (in t:2)"},
      {"{{ missing + 1 }}", "error: undefined value: 'missing' is undefined (in t:1)"},
      {"{{ missing < 1 }}", "error: undefined value: 'missing' is undefined (in t:1)"},
      {"{{ -missing }}", "error: undefined value: 'missing' is undefined (in t:1)"},
      {"{{ missing.attr }}", "error: undefined value: 'missing' is undefined (in t:1)"},
      {"{{ nested.a.nope.deeper }}", "error: undefined value: 'nested.a.nope' is undefined (in t:1)"},
      {"{{ messages[9].role }}", "error: undefined value: 'messages[9]' is undefined (in t:1)"},
      {"{{ foo() }}", "error: undefined value: 'foo' is undefined (in t:1)"},
      {"{{ missing|tojson }}", "error: could not serialize to JSON: Object of type undefined is not JSON serializable (in t:1)"},
      {"{{ missing|int }}", "error: undefined value: the input of the 'int' filter is undefined (in t:1)"},
      {"{% set d = {} %}{% set d.b = 2 %}", "error: invalid operation: cannot assign attribute 'b' on 'd', which is not a namespace (in t:1)"},
      {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "error: cannot unpack: expected 2 values to unpack, got 3 (in t:1)"},
      {"{% for x in 5 %}{% endfor %}", "error: invalid operation: 'int' object is not iterable (in t:1)"},
      {"{{ 5|length }}", "error: invalid operation: object of type 'int' has no len() (in t:1)"},
      {"{{ [1, 'a']|sort }}", "error: invalid operation: '<' not supported between instances of 'str' and 'int' (in t:1)"},
      {"{{ 1 < 'a' }}", "error: invalid operation: '<' not supported between instances of 'int' and 'str' (in t:1)"},
      {"{{ 'x'.nosuch() }}", "error: unknown method: str has no method named nosuch (in t:1)"},
      {"{{ (1)() }}", "error: invalid operation: 'int' object is not callable (in t:1)"},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "error: too many arguments: macro 'm' takes not more than 1 argument(s) (in t:1)"},
      {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "error: too many arguments: macro 'm' takes no keyword argument 'b' (in t:1)"},
      {"{{ 'a'|indent(nope=1) }}", "error: too many arguments: indent() got an unexpected keyword argument 'nope' (in t:1)"},
      {"{{ 'a'|replace('a') }}", "error: missing argument: replace() missing argument 'new' (in t:1)"},
      {"{{ '{}'.format() }}", "error: invalid operation: replacement index 0 out of range (in t:1)"},
      {"{{ [1][::0] }}", "error: invalid operation: slice step cannot be zero (in t:1)"},
      {"{{ {'a': 1}|dictsort(by='size') }}", "error: invalid operation: you can only sort by either 'key' or 'value' (in t:1)"},
      {"{{ raise_exception('Roles must alternate') }}", "error: invalid operation: Roles must alternate (in t:1)"},
  };
  // The undefined-path messages above depend on what sample_context holds; changing its contents
  // changes which path they report.
  check_all(cases, testing::sample_context());
}

TEST(Limits, HostileTemplatesStopWithAnError) {
  // Starts from chat_options and tightens two limits so each hostile case stops quickly; the
  // messages quote them, 100000 steps and 1 << 20 = 1048576 bytes.
  Options small = testing::chat_options();
  small.max_steps = 100000;
  small.max_size = 1 << 20;
  // The string cases double a two-character value, which has 2^(k+1) characters after k doublings
  // and so reaches 2^20 = 1048576 at k = 19, long before 40 iterations. The output case writes
  // 1000 × 2000 = 2,000,000 bytes from values of only 2000 characters each, so the output limit
  // trips rather than the value limit. range(100001) is refused because it is one item over
  // 100000.
  static const Case cases[] = {
      {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
       "error: limit exceeded: the render took more than 100000 steps (in t:1)"},
      {"{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "error: limit exceeded: a value would exceed the size limit of 1048576 (in t:1)"},
      {"{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
       "error: limit exceeded: a value would exceed the size limit of 1048576 (in t:1)"},
      {"{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       "error: limit exceeded: a value would exceed the size limit of 1048576 (in t:1)"},
      {"{{ 'x' * 1000000000000 }}", "error: limit exceeded: a value would exceed the size limit of 1048576 (in t:1)"},
      {"{% for i in range(1000) %}{{ 'x' * 2000 }}{% endfor %}", "error: limit exceeded: the output exceeds 1048576 bytes (in t:1)"},
      {"{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}",
       "error: limit exceeded: evaluation is nested deeper than 400 levels (in t:1)"},
      {"{{ range(100001)|length }}", "error: limit exceeded: range too big: at most 100000 items (in t:1)"},
      // A list that contains itself prints like Python's and cannot be serialized.
      {"{% set l = [] %}{% set _ = l.append(l) %}{{ l }}", "[[...]]"},
      {"{% set l = [] %}{% set _ = l.append(l) %}{{ l|tojson }}",
       "error: could not serialize to JSON: circular reference detected or value nested too deeply (in t:1)"},
  };
  // Unlike check_all, this passes the tightened options, so the steps and size in the messages
  // come from small rather than from the defaults.
  for (const Case& c : cases) EXPECT_EQ(render(c.source, Value(), small), c.expected) << c.source;

  // Deep nesting in the source is refused by the parser, not by the stack.
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(render("{{ " + deep + " }}"), "error: limit exceeded: template is nested too deeply (in t:1)");
  std::string blocks;
  for (int i = 0; i < 1000; ++i) blocks += "{% if true %}";
  // A single unclosed if fails with the unexpected-end error in the Errors test; a thousand of
  // them fail with the nesting message instead, so the depth is refused while parsing, before the
  // missing endif is reached.
  EXPECT_EQ(render(blocks), "error: limit exceeded: template is nested too deeply (in t:1)");
  std::string chain = "{{ 1";
  for (int i = 0; i < 20000; ++i) chain += " + 1";
  // A flat chain of 20000 additions gets past the parser's nesting check, but evaluating it
  // exceeds the 400-level evaluation limit, so the message names evaluation rather than the
  // template.
  EXPECT_EQ(render(chain + " }}"), "error: limit exceeded: evaluation is nested deeper than 400 levels (in t:1)");
}

// Where the engine's defined behaviour differs from Python's Jinja on purpose.
TEST(Semantics, DeliberateDifferencesFromJinja) {
  // The third case adds 1 to INT64_MAX and prints 9223372036854775808, matching the rule in
  // Value::from_int128 that a result above the signed range but no larger than UINT64_MAX becomes
  // unsigned; one past UINT64_MAX fails. The items case prints nothing for a missing key because
  // an undefined value renders as empty text.
  static const Case cases[] = {
      // Lists are mutable through append (Jinja's immutable sandbox refuses it;
      // plain Jinja gives the same output).
      {"{% set l = [1] %}{% set _ = l.append(2) %}{{ l }} {{ l.append(3) }} {{ l }}", "[1, 2] None [1, 2, 3]"},
      // Integers are 64-bit, signed or unsigned; Python's are unbounded.
      {"{{ 18446744073709551615 }} {{ -9223372036854775808 }} {{ 9223372036854775807 + 1 }}",
       "18446744073709551615 -9223372036854775808 9223372036854775808"},
      {"{{ 18446744073709551615 + 1 }}", "error: invalid operation: integer overflow (in t:1)"},
      // range() gives a list, so it prints as one (Python prints range(0, 3)).
      {"{{ range(3) }}", "[0, 1, 2]"},
      // `map.name` looks up the key, methods come only from calls; Python's
      // attribute lookup finds dict methods first ({{ d.items }} prints a bound method).
      {"{{ {'a': 1}.items }}|{{ {'items': [5]}.items }}|{{ {'items': [5]}.items() }}", "|[5]|[('items', [5])]"},
      // Case mapping is per code point: no expansions such as ß to SS.
      {"{{ 'straße'|upper }}", "STRAẞE"},
  };
  check_all(cases);
}

TEST(Environment, NamedTemplatesGlobalsAndContext) {
  Environment env;
  // greet converts its first positional argument to text, or a default Value when it is called
  // with none, and prefixes it with "hi ".
  env.add_function("greet", [](State&, const Args& args) -> Result<Value> {
    return Value("hi " + to_string(args.positional.empty() ? Value() : args.positional[0]));
  });
  // Registers the source under a name that get_template finds later; asking for an unregistered
  // name returns an error whose text names the template.
  ASSERT_TRUE(env.add_template("page", "{{ greet(name) }}/{{ range(2)|length }}"));
  auto missing = env.get_template("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "template not found: template 'other' does not exist");

  auto t = env.get_template("page");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name(), "page");
  // name comes from the context map and range(2)|length is 2, giving "hi bo/2".
  EXPECT_EQ(t->render(testing::map({{"name", "bo"}})).value(), "hi bo/2");
  // Context variables shadow global functions.
  auto shadowed = env.compile("{{ greet }}");
  EXPECT_EQ(shadowed->render(testing::map({{"greet", "plain"}})).value(), "plain");
  // Without the method callback, Python-style methods are unknown.
  auto method = env.compile("{{ ' x '.strip() }}");
  EXPECT_EQ(method->render(Value()).error().to_string(), "unknown method: str has no method named strip (in <string>:1)");
  // A context that is not a map, here the integer 1, is refused with InvalidOperation even though
  // the template "x" reads no variables.
  auto not_a_map = env.compile("x")->render(Value(int64_t{1}));
  ASSERT_FALSE(not_a_map);
  EXPECT_EQ(not_a_map.error().kind, ErrorKind::InvalidOperation);
  // A template keeps its trailing newline only when asked to.
  Options keep;
  keep.keep_trailing_newline = true;
  EXPECT_EQ(render("a\n", Value(), keep), "a\n");
  EXPECT_EQ(render("a\n"), "a");
  // Both \r\n and a lone \r come out as \n.
  EXPECT_EQ(render("a\r\nb\rc"), "a\nb\nc");
}

TEST(Semantics, MultimodalContentLists) {
  // Content given as a list of typed parts, as vision models' templates read it.
  const char* source =
      "{%- for message in messages -%}\n"
      "<{{ message.role }}>\n"
      "{%- if message.content is string -%}\n"
      "{{ message.content | trim }}\n"
      "{%- else -%}\n"
      "{%- for part in message.content -%}\n"
      "{%- if part.type == 'image' -%}<image>{%- elif part.type == 'text' -%}{{ part.text | trim }}{%- endif -%}\n"
      "{%- endfor -%}\n"
      "{%- endif -%}\n"
      "</{{ message.role }}>\n"
      "{% endfor -%}\n";
  // The user's content is a list, so the template takes the else branch and emits <image> followed
  // by the trimmed text; the assistant's content is a string and takes the first branch. Each
  // closing tag is followed by a newline because "{% endfor" has no leading dash, so the newline
  // before it stays.
  Value ctx = testing::map({{"messages", testing::list({
      testing::map({{"role", "user"}, {"content", testing::list({testing::map({{"type", "image"}}),
                                                                 testing::map({{"type", "text"}, {"text", " What is it? "}})})}}),
      testing::map({{"role", "assistant"}, {"content", " A cat. "}}),
  })}});
  // Expected text from Jinja2 with the same settings.
  EXPECT_EQ(render(source, ctx), "<user><image>What is it?</user>\n<assistant>A cat.</assistant>\n");
}

TEST(Environment, OneTemplateRendersOnSeveralThreadsAtOnce) {
  Environment env(testing::chat_options());
  env.set_unknown_method_callback(python_method);
  auto t = env.compile(
      "{% for i in range(200) %}{{ 'literal ' ~ i }}{{ ' x '.strip() }}{% set s = 'a' + 'b' %}{{ s }}{% endfor %}");
  ASSERT_TRUE(t);
  // The reference output comes from one render before any thread starts; four threads then render
  // 200 times each, 800 renders in all, and any output that differs counts as a failure. The
  // template exercises concatenation, a method call through the callback and a set, so state
  // shared between renders on those paths would show up as a mismatch.
  const std::string expected = *t->render(Value());
  std::vector<std::thread> threads;
  // Atomic because all four threads increment it without a lock.
  std::atomic<int> failures{0};
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (t->render(Value()) != expected) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace jinja
