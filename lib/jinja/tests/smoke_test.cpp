/*
 * Compiles a one-variable template, fills a map context by hand after wrapping it, and checks the
 * greeting, printing the error text on failure.
 */
#include <gtest/gtest.h>

#include "lib/jinja/environment.h"

TEST(Smoke, Renders) {
  jinja::Environment env;
  auto t = env.compile("Hello {{ name }}!");
  ASSERT_TRUE(t) << t.error().to_string();
  auto* m = new jinja::MapObject();
  jinja::Value ctx = jinja::make_map(m);
  m->set("name", "world");
  auto r = t->render(ctx);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "Hello world!");
}
