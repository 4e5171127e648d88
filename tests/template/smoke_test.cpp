/*
 * Renders a one-variable template from a string and expects the angle brackets in the value to
 * come out HTML-escaped.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "template/environment.hpp"

TEST(TemplateSmoke, Renders) {
  skav::templating::Environment env;
  skav::json::Value ctx = skav::json::Value::Object{};
  ctx["name"] = "<World>";
  auto r = env.render_source("t.html", "Hello {{ name }}!", ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Hello &lt;World&gt;!");
}
