// Rendering compared with Jinja's own output.
//
// Every expected text below was produced by Python's Jinja2 3.1 configured as
// chat-template renderers configure it (trim_blocks, lstrip_blocks, a tojson
// that keeps non-ASCII text), rendering the same source against the same
// context (helpers.h: sample_context). Where this engine deliberately differs
// from that oracle, the case is in semantics_test.cpp with the reason.
#include <gtest/gtest.h>

#include "lib/jinja/tests/helpers.h"

namespace jinja {
namespace {

using testing::Case;

void check_all(std::span<const Case> cases) {
  const Value ctx = testing::sample_context();
  for (const Case& c : cases) EXPECT_EQ(testing::render(c.source, ctx), c.expected) << "template: " << c.source;
}

TEST(MatchesJinja, Whitespace) {
  static const Case cases[] = {
      {R"j(  {% if true %}
    x
  {% endif %}
  {{ 'v' }})j",
       R"j(    x
  v)j"},
      {R"j({% raw %}
  keep {{ this }}
{% endraw %}
after)j",
       R"j(
  keep {{ this }}
after)j"},
      {R"j(  {%+ if true %}kept{% endif +%}
next)j",
       R"j(  kept
next)j"},
      {R"j({# comment -#}   
  text)j",
       "text"},
      {R"j(line1
    {%- if true -%}
        mid
    {%- endif -%}
    
line2)j",
       "line1midline2"},
      {R"j({% for i in [1,2] %}
  {{ i }}
{% endfor %})j",
       R"j(  1
  2
)j"},
      {R"j(a	{% if true %}	b{% endif %}
	{% if true %}c{% endif %})j",
       "a		bc"},
      {R"j({{ 'a' }}
{{ 'b' }})j",
       R"j(a
b)j"},
      {"{% if true %}x{% endif %}",
       "x"},
      {"a {%- if true %} b {%+ endif %} c",
       "a b  c"},
      {R"j({{ "x" -}}
   {{ "y" }})j",
       "xy"},
      {R"j({% set x %}
  multi
  line
{% endset %}[{{ x }}])j",
       R"j([  multi
  line
])j"},
      {R"j(a
  {%- if true %}
b
  {% endif %}
c {# x #}
   {# y #}
d)j",
       R"j(ab
c d)j"},
      {"{% raw %}{{ not rendered }}{% endraw %}|{%- raw -%}  x  {%- endraw -%}  |",
       "{{ not rendered }}|x|"},
      {"{{ {'a': {'b': 1}} }}|{{ {'a':1}}}|{{- ' x ' -}} | {%+ if true %}y{% endif %}",
       "{'a': {'b': 1}}|{'a': 1}| x | y"},
  };
  check_all(cases);
}

TEST(MatchesJinja, Expressions) {
  static const Case cases[] = {
      {"{{ 10 // 3 }} {{ -10 // 3 }} {{ 10 % -3 }} {{ -7 % 3 }} {{ 2 ** -1 }} {{ 7 / 2 }} {{ 10 / 5 }} {{ 1 + 2.5 }} {{ true + 1 }} {{ 0.1 * 3 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 2**10 }} {{ -2**2 }}",
       "3 -4 -2 2 0.5 3.5 2.0 3.5 2 0.30000000000000004 3.0 0.5 1024 4"},
      {R"j({{ "ab" * 3 }} {{ [1] * 3 }} {{ 3 * "x" }} {{ "x" * -1 }} {{ [1,2] + [3] }} {{ (1,) + (2,) }} {{ "a" ~ [1] }} {{ "a" ~ 1 ~ none ~ x }})j",
       "ababab [1, 1, 1] xxx  [1, 2, 3] (1, 2) a[1] a1None"},
      {R"j({{ (1 + 2) * 3 }} {{ 1 + 2 * 3 }} {{ 2 ** 3 ** 2 }} {{ -3 ** 2 }} {{ not 1 == 2 }} {{ "a" ~ 2 * 3 }} {{ ("a" ~ 1) * 2 }})j",
       "9 7 64 9 True a6 a1a1"},
      {"{{ 'yes' if true else 'no' }} {{ 'yes' if false }}| {{ 'a' if x is defined else 'b' if n is defined else 'c' }}",
       "yes | b"},
      {R"j({{ 1 in [1,2] }} {{ 3 not in [1,2] }} {{ "a" in "cat" }} {{ "k" in {"k":1} }} {{ 1 in x }} {{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }})j",
       "True True True True False True False"},
      {R"j({{ not true }} {{ true and "x" }} {{ false or "y" }} {{ 0 or [] }} {{ none and 1 }} {{ x or "fallback" }})j",
       "False x y [] None fallback"},
      {R"j({{ 1 == 1.0 }} {{ 1 == true }} {{ "1" == 1 }} {{ [1] == [1.0] }} {{ {"a":1} == {"a":1} }} {{ none == none }} {{ x == none }} {{ 2 > 1.5 }} {{ "b" > "a" }} {{ [1,2] < [1,3] }} {{ n >= 5 }} {{ big > n }} {{ neg < 0 }})j",
       "True True False True True True False True True True True True True"},
      {R"j({{ [1,2,3][1:] }} {{ [1,2,3][::-1] }} {{ "hello"[1:3] }} {{ "hello"[-1] }} {{ [1,2,3][-2] }} {{ "héllo"[1] }} {{ "héllo"[:2] }} {{ "héllo"[::-1] }} {{ [1,2,3,4,5][1:4:2] }} {{ messages[1:][0].role }})j",
       "[2, 3] [3, 2, 1] el o 2 é hé olléh [2, 4] user"},
      {R"j({{ "abc"[10] }}|{{ [1][10] }}|{{ {"a":1}["b"] }}|{{ "abc"[1:100] }}|{{ "abc"[-100:] }}|{{ none.y }}|{{ 3.y }}|{{ "ab".zz }})j",
       "|||bc|abc|||"},
      {R"j({{ messages[0]['content'] }}|{{ messages[0].content }}|{{ messages|length }}|{{ messages[-1].role }}|{{ nested.a.b.1.c }}|{{ nested.a.b[1]["c"] }}|{{ nested["a"]["b"][0] }})j",
       "  Be brief. |  Be brief. |4|user|2|2|1"},
      {R"j({{ 0x10 }} {{ 0o17 }} {{ 0b101 }} {{ 1_000 }} {{ 1e3 }} {{ 1.5e-3 }} {{ "a" "b" }} {{ True }} {{ None }} {{ False }})j",
       "16 15 5 1000 1000.0 0.0015 ab True None False"},
      {R"j({{ "\t|\\|\'|\"|\x41|\u00e9|\101|\q" }})j",
       R"j(	|\|'|"|A|é|A|\q)j"},
      {"{{ n }} {{ n + 1 }} {{ big }} {{ neg }} {{ neg * neg }} {{ f }} {{ f * 2 }} {{ 9223372036854775807 + 1 }}",
       "5 6 18446744073709551615 -3 9 2.0 4.0 9223372036854775808"},
  };
  check_all(cases);
}

TEST(MatchesJinja, Statements) {
  static const Case cases[] = {
      {R"j({% for i in range(3) %}{% if i == 0 %}{% set x = "a" %}{% endif %}[{{ x }}]{% endfor %})j",
       "[a][][]"},
      {"{% set x = 1 %}{% for i in [1,2] %}{{ x }}{% set x = x + 10 %}{{ x }};{% endfor %}{{ x }}",
       "111;111;1"},
      {"{% macro m() %}{{ y }}{% endmacro %}{% set y = 1 %}{{ m() }}{% set y = 2 %}{{ m() }}",
       "12"},
      {"{% for i in [1] %}{% set z = 5 %}{% macro m() %}{{ z }}{% endmacro %}{{ m() }}{% set z = 6 %}{{ m() }}{% endfor %}",
       "56"},
      {"{% if true %}{% set q = 3 %}{% endif %}{{ q }}",
       "3"},
      {"{% for a, b in [[1,2],[3,4]] %}{{ a }}{{ b }}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.previtem }}{{ loop.nextitem }}|{% endfor %}",
       "121021TrueFalse2[3, 4]|342110FalseTrue2[1, 2]|"},
      {"{% for m in messages %}{{ m.role }}{{ ', ' if not loop.last }}{% endfor %}",
       "system, user, assistant, user"},
      {R"j({% for x in [] %}a{% else %}empty{% endfor %} {% for x in [1,2,3] if x != 2 %}{{ x }}{{ loop.length }}{% endfor %} {% for k in {"a":1,"b":2} %}{{ k }}{% endfor %} {% for c in "ab" %}{{ c }},{% endfor %} {% for x in undefined_thing %}no{% else %}none{% endfor %})j",
       "empty 1232 ab a,b, none"},
      {"{% for i in range(5) %}{% if i == 3 %}{% break %}{% endif %}{% if i == 1 %}{% continue %}{% endif %}{{ i }}{% endfor %} {{ range(2, 10, 3)|list }} {{ range(5, 0, -2)|list }}",
       "02 [2, 5, 8] [5, 3, 1]"},
      {R"j({% for i in [1,2,3] %}{{ loop.cycle("odd", "even") }}{% endfor %})j",
       "oddevenodd"},
      {"{% for row in [[1, 2], [3]] %}{% for x in row %}{{ loop.index }}/{{ loop.length }} {% endfor %}{% endfor %}",
       "1/2 2/2 1/1 "},
      {"{% set ns = namespace(found=false, n=0) %}{% for m in [1,2,3] %}{% if m > 1 %}{% set ns.found = true %}{% set ns.n = ns.n + m %}{% endif %}{% endfor %}{{ ns.found }} {{ ns.n }}",
       "True 5"},
      {"{% set ns = namespace() %}{% set ns.last = -1 %}{% for m in messages %}{% if m.role == 'user' %}{% set ns.last = loop.index0 %}{% endif %}{% endfor %}{{ ns.last }}",
       "3"},
      {R"j({% set a, b = [1, 2] %}{{ a }}{{ b }} {% set c, d = "xy" %}{{ c }}{{ d }} {% set t = 1, 2 %}{{ t }})j",
       "12 xy (1, 2)"},
      {R"j({% macro greet(name, greeting="Hello") %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet("A") }} {{ greet("B", "Hi") }} {{ greet(name="C", greeting="Yo") }} [{{ greet() }}])j",
       "Hello, A! Hi, B! Yo, C! [Hello, !]"},
      {R"j({% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap("b") %}inner{% endcall %})j",
       "<b>inner</b>"},
      {"{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(x) each([1,2]) %}[{{ x }}]{% endcall %}",
       "[1][2]"},
      {R"j({%- macro render(v, indent=0) -%}
{%- if v is mapping -%}
{%- for k, x in v.items() -%}
{{ ' ' * indent }}{{ k }}:
{{ render(x, indent + 2) }}
{%- endfor -%}
{%- else -%}
{{ ' ' * indent }}{{ v }}
{% endif -%}
{%- endmacro -%}
{{ render({"a": {"b": 1, "c": "x"}, "d": [1, 2]}) }})j",
       R"j(a:
  b:
    1
  c:
    x
d:
  [1, 2]
)j"},
      {R"j({% filter upper %}hello {{ "x" }}{% endfilter %}{% set b %}  block  {% endset %}[{{ b }}]{% set c | trim %}  trimmed  {% endset %}[{{ c }}])j",
       "HELLO X[  block  ][trimmed]"},
      {R"j({% filter trim|upper %}  both  {% endfilter %}|{% filter replace("a", "o") %}banana{% endfilter %})j",
       "BOTH|bonono"},
      {R"j({%- for message in messages %}
    {%- if loop.first and message.role == 'system' %}
        {{- '<<SYS>>\n' + message.content.strip() + '\n<</SYS>>\n\n' }}
    {%- else %}
        {{- '[INST] ' if message.role == 'user' else ' ' }}{{ message.content|trim }}{{ ' [/INST]' if message.role == 'user' else ' </s>' }}
    {%- endif %}
{%- endfor %})j",
       R"j(<<SYS>>
Be brief.
<</SYS>>

[INST] Hi [/INST] Hello! </s>[INST] Bye [/INST])j"},
  };
  check_all(cases);
}

TEST(MatchesJinja, Filters) {
  static const Case cases[] = {
      {R"j({{ "Hello World"|lower }} {{ "hello world"|upper }} {{ "hello wORLD-foo(bar"|title }} {{ "hELLO"|capitalize }} {{ "  x  "|trim }} {{ "xxhixx"|trim("x") }} {{ 42|string ~ "!" }} {{ "x"|safe }})j",
       "hello world HELLO WORLD Hello World-Foo(Bar Hello x hi 42! x"},
      {R"j({{ [3,1,2]|sort }} {{ ["b","A","a","C"]|sort }} {{ ["b","A","a","C"]|sort(case_sensitive=true) }} {{ [3,1,2]|sort(reverse=true) }} {{ [3, 1.5, true, 2]|sort }} {{ users|sort(attribute="name", reverse=true)|map(attribute="name")|join }})j",
       "[1, 2, 3] ['A', 'a', 'b', 'C'] ['A', 'C', 'a', 'b'] [3, 2, 1] [True, 1.5, 2, 3] cba"},
      {R"j({{ ["a","A","b"]|unique|list }} {{ ["a","A","b"]|unique(case_sensitive=true)|list }} {{ users|unique(attribute="active")|map(attribute="name")|list }} {{ [1,2,3]|reverse|list }} {{ "abc"|reverse }})j",
       "['a', 'b'] ['a', 'A', 'b'] ['a', 'b'] [3, 2, 1] cba"},
      {R"j({{ {"b":1,"a":2}|dictsort }} {{ {"b":1,"a":2}|dictsort(by="value") }} {{ {"b":1,"A":2,"a":3}|dictsort(reverse=true) }} {{ {"b":1,"a":2}|items|list }} {{ x|items|list }})j",
       "[('a', 2), ('b', 1)] [('b', 1), ('a', 2)] [('b', 1), ('A', 2), ('a', 3)] [('b', 1), ('a', 2)] []"},
      {R"j({{ [1,2,3]|first }} {{ [1,2,3]|last }} {{ "abc"|first }} {{ "abc"|last }} {{ {"k":1}|first }} {{ []|first }}| {{ [1,2]|join("-") }} {{ [1, 2, 3]|join }} {{ ["a", none, 1]|join(",") }} {{ users|join(", ", attribute="name") }})j",
       "1 3 a c k | 1-2 123 a,None,1 a, b, c"},
      {R"j({{ x|default("d") }} {{ none|default("d") }} {{ ""|default("d", true) }} {{ ""|default("d") }} {{ x|d("z") }} {{ "a-b-c"|replace("-", "+") }} {{ "a-b-c"|replace("-", "+", 1) }} {{ 123|replace("2", "x") }})j",
       "d None d  z a+b+c a+b-c 1x3"},
      {R"j({{ "42"|int }} {{ "4.7"|int }} {{ "x"|int }} {{ "x"|int(5) }} {{ 4.9|int }} {{ -4.9|int }} {{ "0x1f"|int(base=16) }} {{ " 7 "|int }} {{ true|int }} {{ none|int }} {{ "3.5"|float }} {{ "x"|float }} {{ 3|float }} {{ "1e3"|float }})j",
       "42 4 0 5 4 -4 31 7 1 0 3.5 0.0 3.0 1000.0"},
      {R"j({{ -3|abs }} {{ -3.5|abs }} {{ 2.5|round }} {{ 3.5|round }} {{ 3|round }} {{ 2.675|round(2) }} {{ 2.5|round(method="ceil") }} {{ 2.5|round(method="floor") }} {{ 1234|round(-2) }} {{ 1250|round(-2) }} {{ 1350|round(-2) }} {{ 1.25|round(1) }})j",
       "3 3.5 2.0 4.0 3 2.67 3.0 2.0 1200 1200 1400 1.2"},
      {R"j({{ "a\nb\n\nc"|indent }}|{{ "a\nb\n\nc"|indent(2, true) }}|{{ "a\nb\n\nc"|indent(2, blank=true) }}|{{ "a\nb"|indent(">>") }}|{{ ""|indent(first=true) }}|{{ "a\r\nb"|indent(1) }})j",
       R"j(a
    b

    c|  a
  b

  c|a
  b
  
  c|a
>>b|    |a
 b)j"},
      {R"j({{ [{"a":1},{"a":2},{"b":3}]|map(attribute="a", default=0)|list }} {{ ["a","b"]|map("upper")|list }} {{ [1,2,3]|map("string")|join("") }} {{ ["1","2"]|map("int")|list }} {{ ["a-b"]|map("replace", "-", "+")|list }} {{ nested.a.b|map(attribute="c", default="?")|list }})j",
       "[1, 2, 0] ['A', 'B'] 123 [1, 2] ['a+b'] ['?', 2]"},
      {R"j({{ [1,2,3,4]|select("odd")|list }} {{ [1,2,3,4]|reject("odd")|list }} {{ [0,1,"",2]|select|list }} {{ [1,2,3,4]|select("divisibleby", 2)|list }} {{ [1,2,3]|select("equalto", 2)|list }} {{ [1,2,3]|reject("eq", 2)|list }} {{ [none, 1]|select("none")|list }})j",
       "[1, 3] [2, 4] [1, 2] [2, 4] [2] [1, 3] [None]"},
      {R"j({{ users|selectattr("active")|map(attribute="name")|join(", ") }} {{ users|rejectattr("active")|map(attribute="name")|list }} {{ messages|selectattr("role", "equalto", "user")|list|length }} {{ messages|rejectattr("role", "ne", "system")|map(attribute="content")|first }} {{ users|selectattr("missing", "defined")|list }})j",
       "a, c ['b'] 2   Be brief.  []"},
      {R"j({{ [1,2,3]|count }} {{ "héllo"|length }} {{ {"a":1}|length }} {{ x|length }} {{ "Hello"|list }} {{ {"a":1}|list }})j",
       "3 5 1 0 ['H', 'e', 'l', 'l', 'o'] ['a']"},
      {R"j({{ [1, 2] | tojson }} {{ {"a": "é\n\"<>&'", "b": [true, false, none, 1.5, -2]} | tojson }} {{ "x" | tojson }} {{ {"b":1,"a":2}|tojson(sort_keys=true) }} {{ [] | tojson(indent=2) }} {{ {} | tojson }})j",
       R"j([1, 2] {"a": "é\n\"<>&'", "b": [true, false, null, 1.5, -2]} "x" {"a": 2, "b": 1} [] {})j"},
      {R"j({{ {"a":{"b":[1,2]}, "c": {}, "d": []} | tojson(indent=2) }})j",
       R"j({
  "a": {
    "b": [
      1,
      2
    ]
  },
  "c": {},
  "d": []
})j"},
      {R"j({{ {"a": 1, "b": [1, 2]}|tojson(separators=(",", ":")) }} {{ "é😀"|tojson(ensure_ascii=true) }} {{ "\x01\x7f\u2028\t"|tojson }} {{ 1e16|tojson }} {{ 0.5|tojson }} {{ 2.0|tojson }} {{ big|tojson }} {{ neg|tojson }} {{ {1: "a", none: "b", true: "c", 1.5: "d"}|tojson }})j",
       R"j({"a":1,"b":[1,2]} "\u00e9\ud83d\ude00" "\u0001 \t" 1e+16 0.5 2.0 18446744073709551615 -3 {"1": "c", "null": "b", "1.5": "d"})j"},
  };
  check_all(cases);
}

TEST(MatchesJinja, Tests) {
  static const Case cases[] = {
      {"{{ 1 is odd }} {{ 2 is even }} {{ 2.0 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ x is defined }} {{ x is undefined }} {{ n is defined }} {{ none is none }} {{ x is none }} {{ 0 is none }}",
       "True True True True False False True True True False False"},
      {R"j({{ "a" is string }} {{ 1 is number }} {{ 1.5 is number }} {{ true is number }} {{ "1" is number }} {{ 1 is integer }} {{ 1.0 is integer }} {{ true is integer }} {{ big is integer }} {{ true is boolean }} {{ 1 is boolean }})j",
       "True True True True False True False False True True False"},
      {R"j({{ {} is mapping }} {{ [] is mapping }} {{ "a" is iterable }} {{ 1 is iterable }} {{ {} is iterable }} {{ [] is sequence }} {{ {} is sequence }} {{ "a" is sequence }} {{ 1 is sequence }} {{ x is iterable }} {{ x is sequence }})j",
       "True False True False True True True True False True True"},
      {R"j({{ true is true }} {{ 1 is true }} {{ false is false }} {{ 0 is false }} {{ 1 is eq 1 }} {{ 1 is eq(1.0) }} {{ 1 is equalto 2 }} {{ 1 is ne 1 }} {{ "a" is ne "b" }} {{ n is not none }} {{ x is not defined }})j",
       "True False True False True True False False True True True"},
  };
  check_all(cases);
}

TEST(MatchesJinja, Methods) {
  static const Case cases[] = {
      {R"j({{ "  a b  ".strip() }}|{{ "xxaxx".strip("x") }}|{{ "  a".lstrip() }}|{{ "a  ".rstrip() }}|{{ "\n\tx\n".strip() }}|{{ "<a>".strip("<>") }}|{{ "aab".lstrip("a") }}|{{ "abb".rstrip("b") }})j",
       "a b|a|a|a|x|a|b|a"},
      {R"j({{ "a,b,,c".split(",") }}|{{ " a  b ".split() }}|{{ "a,b,c".split(",", 1) }}|{{ "a b c".split(none, 1) }}|{{ "".split() }}|{{ "".split(",") }}|{{ "x</think>y".split("</think>")[-1] }})j",
       "['a', 'b', '', 'c']|['a', 'b']|['a', 'b,c']|['a', 'b c']|[]|['']|y"},
      {R"j({{ "abc".startswith("ab") }} {{ "abc".startswith("bc") }} {{ "abc".endswith(("x","c")) }} {{ "abc".startswith("b", 1) }} {{ "aBc".upper() }} {{ "aBc".lower() }} {{ "a-b".replace("-", "") }} {{ "aaa".replace("a", "b", 2) }} {{ "they're bill's".title() }})j",
       "True False True True ABC abc ab bba They'Re Bill'S"},
      {R"j({{ {"a":1,"b":2}.items()|list }} {{ {"a":1,"b":2}.keys()|list }} {{ {"a":1,"b":2}.values()|list }} {{ {"a":1}.get("a") }} {{ {"a":1}.get("b") }} {{ {"a":1}.get("b", 5) }})j",
       "[('a', 1), ('b', 2)] ['a', 'b'] [1, 2] 1 None 5"},
      {R"j({% for k, v in {"x": 1, "y": [2]}.items() %}{{ k }}={{ v }};{% endfor %})j",
       "x=1;y=[2];"},
      {R"j({{ "{} and {}".format(1, "x") }} {{ "{0}{1}{0}".format("a","b") }} {{ "{name}!".format(name="Bob") }} {{ "{:>5}|{:<5}|{:^5}".format("a","b","c") }} {{ "{:.2f}".format(3.14159) }} {{ "{:05d}".format(42) }} {{ "{:,}".format(1234567) }})j",
       "1 and x aba Bob!     a|b    |  c   3.14 00042 1,234,567"},
      {R"j({{ "{:x}".format(255) }} {{ "{:#x}".format(255) }} {{ "{:#b}".format(5) }} {{ "{!r}".format("a") }} {{ "{:e}".format(12345.678) }} {{ "{:%}".format(0.25) }} {{ "{:g}".format(0.0001) }} {{ "{:+d}".format(5) }} {{ "{:*^9}".format("mid") }} {{ "{{x}}".format() }} {{ "{0[a]} {0.a}".format({"a": 7}) }} {{ "{:.3}".format("abcdef") }} {{ "{:>{}}".format("r", 4) }})j",
       "ff 0xff 0b101 'a' 1.234568e+04 25.000000% 0.0001 +5 ***mid*** {x} 7 7 abc    r"},
      {R"j({{ "{:.2}".format(1.0) }} {{ "{:.2}".format(1234.5678) }} {{ "{}".format(1.5) }} {{ "{:8.3f}".format(-3.14159) }} {{ "{:=+8d}".format(42) }} {{ "{:_}".format(1234567) }} {{ "{}".format(none) }} {{ "{}".format([1, "a"]) }})j",
       "1.0 1.2e+03 1.5   -3.142 +     42 1_234_567 None [1, 'a']"},
  };
  check_all(cases);
}

TEST(MatchesJinja, Output) {
  static const Case cases[] = {
      {"{{ 1e100 }} {{ 0.1 + 0.2 }} {{ 1.0 }} {{ 100.0 }} {{ 1e-5 }} {{ 0.0001 }} {{ -0.0 }} {{ 123456789012345678 }} {{ 1.5e16 }} {{ 12345678901234567.0 }} {{ 3.0 / 2 }} {{ 1e15 }} {{ 1e16 }}",
       "1e+100 0.30000000000000004 1.0 100.0 1e-05 0.0001 -0.0 123456789012345678 1.5e+16 1.2345678901234568e+16 1.5 1000000000000000.0 1e+16"},
      {R"j({{ "it's" }} {{ ["it's", 'say "hi"', "both ' \""] }} {{ ["tab\there", "nl\n", "é", "\x01", "\\"] }} {{ (1, 2) }} {{ (1,) }} {{ () }} {{ {"a": (1,)} }})j",
       R"j(it's ["it's", 'say "hi"', 'both \' "'] ['tab\there', 'nl\n', 'é', '\x01', '\\'] (1, 2) (1,) () {'a': (1,)})j"},
      {R"j({{ [1,"a",none,true,false,1.5] }} {{ {"a":1, "b": [none]} }} {{ none }} {{ true }} {{ [true]|string }} {{ dict(a=1, b=2) }} {{ namespace(a=1) }} {{ [x] }})j",
       "[1, 'a', None, True, False, 1.5] {'a': 1, 'b': [None]} None True [True] {'a': 1, 'b': 2} <Namespace {'a': 1}> [Undefined]"},
  };
  check_all(cases);
}

}  // namespace
}  // namespace jinja
