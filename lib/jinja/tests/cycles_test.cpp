// Reference cycles a template makes are freed when the render ends. A probe
// object, made by a global function during the render, counts how many of
// its kind are alive; each template keeps one inside a cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/jinja/tests/helpers.h"

namespace jinja {
namespace {

int g_live_probes = 0;

class Probe final : public Object {
 public:
  Probe() { ++g_live_probes; }
  ~Probe() override { --g_live_probes; }
  Value get_attr(std::string_view) const override { return Value(); }
  Result<Value> call_method(State&, std::string_view, const Args&) override { return Value(); }
  void render(std::string& out) const override { out += "probe"; }
  const char* type_name() const override { return "Probe"; }
  void visit_values(ValueVisitor&) const override {}
  void drop_values() override {}
};

std::string render_with_probe(std::string_view source, const Value& context) {
  Environment env(testing::chat_options());
  testing::configure_chat(env);
  env.add_function("probe", [](State&, const Args&) -> Result<Value> { return make_object(new Probe()); });
  auto t = env.compile(source, "t");
  if (!t) return "error: " + t.error().to_string();
  auto r = t->render(context);
  return r ? *r : "error: " + r.error().to_string();
}

TEST(Cycles, ARenderFreesTheCyclesItMade) {
  struct Case {
    const char* what;
    const char* source;
    const char* output;
  };
  const Case cases[] = {
      {"namespace holding itself", "{% set ns = namespace(p=probe()) %}{% set ns.n = ns %}{{ ns.p }}", "probe"},
      {"list holding itself", "{% set l = [probe()] %}{% set _ = l.append(l) %}{{ l | length }}", "2"},
      {"list and map holding each other", "{% set l = [probe()] %}{% set d = {'l': l} %}{% set _ = l.append(d) %}ok",
       "ok"},
      {"loop object in the list it walks",
       "{% set l = [probe()] %}{% for x in [l] %}{% set _ = l.append(loop) %}{% endfor %}ok", "ok"},
      {"cycle left behind by a failed render", "{% set l = [probe()] %}{% set _ = l.append(l) %}{{ raise_exception('no') }}",
       "error: invalid operation: no (in t:1)"},
  };
  for (const Case& c : cases) {
    g_live_probes = 0;
    EXPECT_EQ(render_with_probe(c.source, Value()), c.output) << c.what;
    EXPECT_EQ(g_live_probes, 0) << c.what;
  }
}

TEST(Cycles, ValuesTheCallerStillHoldsSurvive) {
  g_live_probes = 0;
  {
    Value keep = make_list({});
    Value context = testing::map({{"keep", keep}});
    EXPECT_EQ(render_with_probe("{% set l = [probe()] %}{% set _ = l.append(l) %}{% set _ = keep.append(l) %}ok",
                                context),
              "ok");
    // The cycle hangs off the caller's list: still there and whole.
    ASSERT_EQ(g_live_probes, 1);
    const auto& kept = keep.object<ListObject>()->items;
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0].is_list());
    EXPECT_EQ(kept[0].object<ListObject>()->items.size(), 2u);
    // Break it again so that the test leaves nothing behind.
    kept[0].object<ListObject>()->items.clear();
  }
  EXPECT_EQ(g_live_probes, 0);
  {
    // A caller that opens a scope around its own values gets cycles through
    // them freed as well.
    CycleScope scope;
    Value messages = testing::list({make_object(new Probe())});
    EXPECT_EQ(render_with_probe("{% set _ = messages.append(messages) %}ok", testing::map({{"messages", messages}})),
              "ok");
    EXPECT_EQ(g_live_probes, 1);
  }
  EXPECT_EQ(g_live_probes, 0) << "the caller's scope freed the cycle through its own list";
}

}  // namespace
}  // namespace jinja
