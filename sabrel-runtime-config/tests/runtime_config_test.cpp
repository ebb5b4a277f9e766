/*
 * Tests the environment parser through read_runtime_config, using a lookup over an in-memory map
 * so that each case sets only the variables it names. Most tests are tables of input text and
 * expected result, with the raw value streamed as the failure message. They compare whole provider
 * lists, std::expected values and flag fields. The last test uses the real process environment to
 * show that runtime_config() is captured once, while env_flag reads the current value.
 */
#include "sabrel-runtime-config/runtime_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace sabrel::runtime_config {
namespace {

using Env = std::map<std::string, std::string>;

RuntimeConfig read(const Env& env) {
  // env is captured by reference, which holds because the lambda is only called inside
  // read_runtime_config. A name missing from the map reads as unset.
  return read_runtime_config([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Bytes that fail UTF-8 validation, used to show each setting's fallback for such values.
const std::string kNotUtf8 = "\xff\xfe";

NamedProviderRequest named(std::string name, std::map<std::string, std::string> options = {}) {
  return {std::move(name), std::move(options)};
}

TEST(RuntimeConfig, DefaultsWhenNothingIsSet) {
  const RuntimeConfig c = read({});
  ASSERT_EQ(c.execution_providers.size(), 1u);
  EXPECT_EQ(std::get<NamedProviderRequest>(c.execution_providers[0]), named("cpu"));
  EXPECT_TRUE(c.ep_options.empty());
  EXPECT_EQ(c.cuda_device, 0);
  EXPECT_EQ(c.cuda_attention, CudaAttention::Auto);
  EXPECT_FALSE(c.intra_op_threads);
  EXPECT_FALSE(c.webgpu_validation || c.webgpu_graph_capture || c.cuda_graph || c.device_kv ||
               c.shared_kv_present_binding || c.profile);
  EXPECT_FALSE(c.metal_ep_library || c.ep_library || c.ep_name || c.ep_device || c.trace);
  EXPECT_TRUE(c.device_argmax && c.argmax_ctx_sync);
}

TEST(RuntimeConfig, ProviderList) {
  struct Case {
    const char* value;
    std::vector<ProviderRequest> want;
  };
  // The expected plugin request for the second case. The inner space of the library survives
  // trimming, "opt.=2" is dropped for its empty option name, and "junk" is dropped for having no
  // '='.
  const PluginProviderRequest plugin{"/opt/libmy ep.so", {{"Foo", "1"}}, "myep", "GPU"};
  // "plugin:" gives a default request with an empty library. An empty device value never clears
  // "NPU". OPT. matches in any case, while the option name keeps its case, its empty value and its
  // duplicates.
  const Case cases[] = {
      {" CUDA , ,webgpu", {named("cuda"), named("webgpu")}},
      {"Plugin : /opt/libmy ep.so |name= myep| device =GPU|opt.Foo = 1|opt.=2|junk", {plugin}},
      {"cuda:0", {named("cuda:0")}},
      {"plugin:", {PluginProviderRequest{}}},
      {"plugin:/a.so|device=|device=NPU|device=", {PluginProviderRequest{"/a.so", {}, std::nullopt, "NPU"}}},
      {"plugin:/a.so|OPT.Key=|opt. k2 =v|opt.Key=x", {PluginProviderRequest{"/a.so", {{"Key", ""}, {"k2", "v"}, {"Key", "x"}}, {}, {}}}},
      {" , \t,", {named("cpu")}},
      {"", {named("cpu")}},
  };
  for (const Case& c : cases) EXPECT_EQ(read({{"SABREL_EP", c.value}}).execution_providers, c.want) << c.value;
  // A non-UTF-8 SABREL_EP counts as unset and gives the cpu default.
  EXPECT_EQ(read({{"SABREL_EP", kNotUtf8}}).execution_providers, std::vector<ProviderRequest>{named("cpu")});
}

TEST(RuntimeConfig, ProviderOptionsReachNamedRequestsOnly) {
  // "=3" has an empty key and "c" has no '=', so both are dropped. The list keeps both a pairs,
  // while the map keeps the last one, 4.
  const RuntimeConfig c = read({{"SABREL_EP_OPTIONS", "a=1, b = 2 ,=3,c,a=4"}, {"SABREL_EP", "cuda,plugin:/x.so"}});
  EXPECT_EQ(c.ep_options, (OptionPairs{{"a", "1"}, {"b", "2"}, {"a", "4"}}));
  EXPECT_EQ(std::get<NamedProviderRequest>(c.execution_providers[0]).options,
            (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}}));
  EXPECT_TRUE(std::get<PluginProviderRequest>(c.execution_providers[1]).options.empty());
  // The default "cpu" request carries them too.
  const RuntimeConfig d = read({{"SABREL_EP_OPTIONS", "k= "}});
  EXPECT_EQ(std::get<NamedProviderRequest>(d.execution_providers[0]), named("cpu", {{"k", ""}}));
}

TEST(RuntimeConfig, NumericSettings) {
  using Expected = std::expected<int32_t, std::string>;
  struct Case {
    const char* value;
    Expected want;
  };
  // " 3 " is trimmed. "-0" reads as 0. Whitespace-only text trims to empty and fails, but the
  // error keeps the raw "  ". 2147483648 is one past the int32 maximum.
  const Case devices[] = {
      {" 3 ", 3}, {"+2", 2}, {"-0", 0}, {"-1", std::unexpected("-1")}, {"gpu", std::unexpected("gpu")},
      {"  ", std::unexpected("  ")}, {"", std::unexpected("")}, {"2147483648", std::unexpected("2147483648")},
      {"+-1", std::unexpected("+-1")}, {"1 2", std::unexpected("1 2")},
  };
  for (const Case& c : devices) EXPECT_EQ(read({{"SABREL_CUDA_DEVICE", c.value}}).cuda_device, c.want) << c.value;
  // A non-UTF-8 value gives the default 0, not an error.
  EXPECT_EQ(read({{"SABREL_CUDA_DEVICE", kNotUtf8}}).cuda_device, 0);

  const Case threads[] = {
      {"+8", 8}, {" 4\n", 4}, {"0", std::unexpected("0")}, {"-3", std::unexpected("-3")}, {"many", std::unexpected("many")},
  };
  for (const Case& c : threads) {
    const auto got = read({{"SABREL_INTRA_OP_THREADS", c.value}}).intra_op_threads;
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
  // A non-UTF-8 thread count counts as unset, unlike the device, which gets a value.
  EXPECT_FALSE(read({{"SABREL_INTRA_OP_THREADS", kNotUtf8}}).intra_op_threads);
}

TEST(RuntimeConfig, CudaAttention) {
  using Expected = std::expected<CudaAttention, std::string>;
  struct Case {
    std::string value;
    Expected want;
  };
  const Case cases[] = {
      {" FUSED ", CudaAttention::Fused}, {"unfused", CudaAttention::Unfused}, {"OpTiMiZeD", CudaAttention::Auto},
      {"default", CudaAttention::Auto},  {"", CudaAttention::Auto},           {" Flash ", std::unexpected(" Flash ")},
      {kNotUtf8, CudaAttention::Auto},
  };
  for (const Case& c : cases) EXPECT_EQ(read({{"SABREL_CUDA_ATTENTION", c.value}}).cuda_attention, c.want) << c.value;
}

TEST(RuntimeConfig, Flags) {
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {{" On ", true}, {"YES", true}, {"true", true}, {"1", true}, {"2", false},
                        {"enabled", false}, {"", false}, {kNotUtf8, false}};
  const char* vars[] = {"SABREL_WEBGPU_VALIDATION", "SABREL_WEBGPU_GRAPH_CAPTURE", "SABREL_CUDA_GRAPH",
                        "SABREL_DEVICE_KV", "SABREL_SHARED_KV_PRESENT_BINDING"};
  // Each variable is set alone, so exactly one of the five fields must turn on for a true value
  // and none for a false one. The two checks after the loop tie particular variables to their own
  // fields.
  for (const char* var : vars) {
    for (const Case& c : cases) {
      const RuntimeConfig r = read({{var, c.value}});
      const bool got[] = {r.webgpu_validation, r.webgpu_graph_capture, r.cuda_graph, r.device_kv,
                          r.shared_kv_present_binding};
      int set = 0;
      for (bool g : got) set += g;
      EXPECT_EQ(set, c.want ? 1 : 0) << var << "=" << c.value;
    }
  }
  EXPECT_TRUE(read({{"SABREL_CUDA_GRAPH", "on"}}).cuda_graph);
  EXPECT_TRUE(read({{"SABREL_DEVICE_KV", "1"}}).device_kv);
}

// Both default to on; the empty text switches only the context sync off.
TEST(RuntimeConfig, DeviceSamplingSwitches) {
  struct Case {
    std::string value;
    bool device_argmax;
    bool ctx_sync;
  };
  // The argmax switch turns off only for exact "0". The context sync also turns off for the empty
  // text. Neither one trims its value or checks UTF-8.
  const Case cases[] = {{"0", false, false}, {"", true, false},   {" 0", true, true}, {"00", true, true},
                        {"off", true, true}, {"false", true, true}, {"1", true, true}, {kNotUtf8, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(read({{"SABREL_DEVICE_ARGMAX", c.value}}).device_argmax, c.device_argmax) << c.value;
    EXPECT_EQ(read({{"SABREL_ARGMAX_CTX_SYNC", c.value}}).argmax_ctx_sync, c.ctx_sync) << c.value;
  }
}

TEST(RuntimeConfig, ProfileIsExactAndTraceIsPresence) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case profiles[] = {{"1", true}, {"yes", true}, {"true", true}, {" 1", false}, {"TRUE", false}, {"on", false}};
  for (const Case& c : profiles) EXPECT_EQ(read({{"SABREL_PROFILE", c.value}}).profile, c.want) << c.value;
  // An empty trace is unset, while " 0 " is kept verbatim.
  EXPECT_FALSE(read({{"SABREL_TRACE", ""}}).trace);
  EXPECT_EQ(read({{"SABREL_TRACE", " 0 "}}).trace, " 0 ");
}

TEST(RuntimeConfig, PathsAndNames) {
  // The empty METAL_EP_LIB falls through to the MLX variable, whose non-UTF-8 path is accepted. A
  // whitespace-only device becomes none.
  const RuntimeConfig a = read({{"SABREL_METAL_EP_LIB", ""}, {"SABREL_MLX_EP_LIBRARY", "/lib/mlx\xff.so"},
                                {"SABREL_EP_LIBRARY", "/p/x.so"}, {"SABREL_EP_NAME", "  MyEp "}, {"SABREL_EP_DEVICE", " \t"}});
  EXPECT_EQ(a.metal_ep_library, std::filesystem::path("/lib/mlx\xff.so"));  // raw bytes, not UTF-8
  EXPECT_EQ(a.ep_library, std::filesystem::path("/p/x.so"));
  EXPECT_EQ(a.ep_name, "MyEp");
  EXPECT_FALSE(a.ep_device);
  // When both library variables are set, the first one wins. An empty EP_LIBRARY and a non-UTF-8
  // name both become none.
  const RuntimeConfig b = read({{"SABREL_METAL_EP_LIB", "/first.so"}, {"SABREL_MLX_EP_LIBRARY", "/second.so"},
                                {"SABREL_EP_LIBRARY", ""}, {"SABREL_EP_NAME", kNotUtf8}});
  EXPECT_EQ(b.metal_ep_library, std::filesystem::path("/first.so"));
  EXPECT_FALSE(b.ep_library);
  EXPECT_FALSE(b.ep_name);
}

TEST(RuntimeConfig, SnapshotIsReadOnce) {
  ::setenv("SABREL_CUDA_GRAPH", "1", 1);
  const RuntimeConfig& first = runtime_config();
  // Another test may already have built the snapshot, so the variable is flipped relative to the
  // captured value instead of being assumed to be 1.
  const bool before = first.cuda_graph;
  ::setenv("SABREL_CUDA_GRAPH", before ? "0" : "1", 1);
  EXPECT_EQ(&runtime_config(), &first);
  EXPECT_EQ(runtime_config().cuda_graph, before);
  EXPECT_EQ(env_flag("SABREL_CUDA_GRAPH"), !before);  // the flag reader itself reads the live value
  ::unsetenv("SABREL_CUDA_GRAPH");
}

}  // namespace
}  // namespace sabrel::runtime_config
