/*
 * Checks the engine configuration's default values and how the decode backend is picked from the
 * configured value and the SABREL_BACKEND environment variable. Each resolution case passes the
 * configured backend and an optional variable text to resolve_decode_backend, then compares either
 * the chosen backend or the exact error message.
 */
#include "sabrel-engine/engine_config.h"

#include <gtest/gtest.h>

#include <variant>

namespace sabrel::engine {
namespace {

TEST(EngineConfig, Defaults) {
  EngineConfig c;
  EXPECT_EQ(c.bytes_per_token, std::nullopt);
  EXPECT_EQ(c.max_running, 32u);
  EXPECT_EQ(c.scheduler_limit_wide, 65536u);
  EXPECT_EQ(c.scheduler_limit_narrow, 256u);
  EXPECT_EQ(c.draft_model_dir, std::nullopt);
  EXPECT_EQ(c.connector_namespace, std::nullopt);
  EXPECT_EQ(c.connector, std::nullopt);
  EXPECT_EQ(c.connector_chunk_tokens, 256u);
  EXPECT_EQ(c.connector_cost_per_token, 0.05);
  EXPECT_EQ(c.connector_chunk_class, 1u);
  EXPECT_TRUE(std::holds_alternative<speculation::Disabled>(c.speculation));
  EXPECT_EQ(c.vram_limit, scheduler::ResourceLimit::of_fraction(0.9f));
  EXPECT_EQ(c.host_ram_limit, scheduler::ResourceLimit::of_fraction(0.25f));
  EXPECT_EQ(c.disk_spill_limit, std::nullopt);
  EXPECT_EQ(c.kv_page_count, 1024u);
  EXPECT_EQ(c.kv_page_size, 16u);
  EXPECT_EQ(c.draft_speculative_tokens, 4u);
  EXPECT_FALSE(c.allow_runtime_override);
  EXPECT_EQ(c.decode_backend, EngineDecodeBackend::Auto);
  EXPECT_EQ(c.kv_cache_dtype, kv::KvCacheDtype::F32);
  // Pins the enum's underlying value, so reordering EngineDecodeBackend's members breaks this
  // test.
  EXPECT_EQ(static_cast<int>(EngineDecodeBackend::Native), 2);
}

TEST(DecodeBackend, ResolutionTable) {
  using B = EngineDecodeBackend;
  const std::string invalid = "invalid SABREL_BACKEND={}; expected one of: auto, ort, native";
  // A case either expects a backend in result or, when result is empty, the exact error text; the
  // cases show that only Auto consults env, that surrounding ASCII and Unicode white space and
  // letter case are ignored, and that an empty or unknown value is an error.
  struct Case {
    B configured;
    std::optional<std::string> env;
    std::optional<B> result;
    std::string error;
  } cases[] = {
      {B::Auto, std::nullopt, B::Auto, ""},
      {B::Auto, "auto", B::Auto, ""},
      {B::Auto, " ORT\t", B::Ort, ""},
      {B::Auto, "  NATIVE \n", B::Native, ""},
      {B::Auto, "\u3000ort\u00a0", B::Ort, ""},  // Unicode white space is trimmed too
      {B::Auto, "", std::nullopt, "invalid SABREL_BACKEND=\"\"; expected one of: auto, ort, native"},
      {B::Auto, "cuda", std::nullopt, "invalid SABREL_BACKEND=\"cuda\"; expected one of: auto, ort, native"},
      {B::Auto, " Ort x", std::nullopt, "invalid SABREL_BACKEND=\" Ort x\"; expected one of: auto, ort, native"},
      {B::Auto, "ort\xff", std::nullopt,
       "failed to read SABREL_BACKEND: environment variable was not valid unicode: \"ort\xef\xbf\xbd\""},
      // A configured backend never reads the variable, however invalid.
      {B::Ort, "garbage", B::Ort, ""},
      {B::Native, "ort", B::Native, ""},
  };
  for (const Case& c : cases) {
    auto r = resolve_decode_backend(c.configured, c.env);
    if (c.result) {
      // The failure message names the variable text, or "<unset>", so a failing row of the table
      // can be found.
      ASSERT_TRUE(r) << (c.env ? *c.env : "<unset>") << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.result);
    } else {
      // An expected failure must carry the exact message; the invalid-UTF-8 case shows the bad
      // byte printed as the replacement character.
      ASSERT_FALSE(r) << (c.env ? *c.env : "<unset>");
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace sabrel::engine
