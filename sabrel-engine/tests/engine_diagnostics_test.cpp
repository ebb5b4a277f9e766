// The engine's guards against sizes that do not fit, and the quiet of the
// absent KV connector. (The proposer target messages are checked with the
// load, load/engine_load_test.cpp.)
#include <gtest/gtest.h>

#include <limits>

#include "lib/base/log.h"
#include "sabrel-engine/decode/general_step.h"
#include "sabrel-engine/decode/positions.h"
#include "sabrel-engine/decode/state.h"
#include "sabrel-engine/engine.h"
#include "sabrel-engine/tests/decode_fixtures.h"
#include "sabrel-engine/tests/engine_packages.h"

namespace sabrel::engine {
namespace {

TEST(EngineDiagnostics, PositionTensorElementCountOverflow) {
  // A declared rank so large that rank x positions does not fit 64 bits;
  // symbolic dimensions let it past the shape check.
  const ort::IoTensorInfo input{"position_ids", ort::ElementType::Int64, {-1, -1, -1}};
  metadata::PositionProgram program;
  program.input = "position_ids";
  program.rank = uint64_t{1} << 62;
  auto step = evaluate_position_program(input, &program, std::nullopt, 0, 8, {});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "position tensor element count overflow");
}

TEST(EngineDiagnostics, LoopStateTooLargeToAllocate) {
  auto session = testing::fixture("engine_state_overflow.onnx");
  auto state = testing::ok(DecodeState::create(*session, nullptr, nullptr, DecodeState::kNoBudget));
  // The state input is carried from step to step; its declared size in bytes
  // (2^62 Float32 values) overflows before anything is allocated.
  state.io.state_pairs = {{"state_in", "state_out"}};
  const std::vector<TokenId> ids = {1, 2};
  auto outputs = decode_step(*session, state, ids, 0);
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().to_string(), "state tensor allocation byte size overflow");
}

TEST(EngineDiagnostics, NoConnectorEventsWithoutAConnector) {
  base::log::CaptureLog log;
  Engine engine = testing::load_package("engine_yaml");
  const std::vector<TokenId> prompt = {259, 264, 270};
  ASSERT_TRUE(engine.generate(testing::greedy_request(prompt, 4)));
  ASSERT_TRUE(engine.generate(testing::greedy_request(prompt, 4)));
  for (const auto& e : log.events()) EXPECT_NE(e.target, "sabrel_engine::connector_bridge") << e.message;
}

}  // namespace
}  // namespace sabrel::engine
