// The batched decoders over the fixture decoders: rows that join, leave and
// are reused mid-batch must each decode exactly what their sequence decodes
// alone (the fixtures' logits depend on the whole KV cache, so a wrong row,
// slot or mask shows), plus slot compaction and the refusals.
#include "sabrel-ort/decode/batched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "sabrel-ort/tests/decode_fixtures.h"
#include "sabrel-ort/tests/test_util.h"

namespace sabrel::ort {
namespace {

using testing::equal_length_rows;
using testing::error_text;
using testing::GreedyCase;
using testing::load_fixture;
using testing::ok;
using testing::small_decoder_cases;

constexpr size_t kMaxLen = 64;  // the static fixtures' capacity

// Builds a decoder with the given row count for either cache kind. The static-cache decoder gets
// no length argument, while the shared-buffer decoder is given max_len.
std::unique_ptr<BatchedDecoder> make_decoder(const OnnxSession& session, bool static_cache, int64_t rows,
                                             size_t max_len = kMaxLen) {
  if (static_cache) return ok(BatchedStaticCacheDecoder::create(session, rows));
  return ok(BatchedSharedBufferDecoder::create(session, rows, max_len));
}

// Greedy choice over one batch row at sequence position 0. max_element returns the first maximum,
// so a tie goes to the lower token id.
uint32_t argmax_of(const OrtTensor& logits, size_t index) {
  std::vector<float> row = ok(logits_row_f32(logits, index, 0));
  return static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

void expect_ok(const OrtResult<void>& r, const std::string& what) { EXPECT_TRUE(r) << what << ": " << error_text(r); }

// One sequence of the scenario: it enters `row` once the iteration count
// reaches `start` and the row is free.
struct Job {
  // The reference sequence decoded alone: its prompt and its greedy tokens.
  const GreedyCase* ref;
  size_t row;
  size_t start;
  // Tokens decoded so far. The first comes from the last prompt step, then one is added per
  // iteration until the count reaches the reference's greedy length.
  std::vector<uint32_t> out;
  bool running = false;
  bool done = false;
};

// Runs the jobs to their ends: a new job's prompt goes in token by token with
// full steps in which only its row advances; running jobs then decode one
// token per iteration, alternately with the active-only step and with a full
// step; a finished job's row is deactivated.
void run_jobs(BatchedDecoder& d, std::vector<Job>& jobs) {
  const size_t b = d.batch_size();
  // All rows start inactive, so only rows that hold a job are ever active.
  for (size_t row = 0; row < b; ++row) expect_ok(d.deactivate_row(row), "deactivate");
  // The job currently using each row, or null when the row is free.
  std::vector<Job*> in_row(b, nullptr);
  // At most 200 iterations. If the jobs have not all finished by then, the failure at the end
  // fires.
  for (size_t it = 0; it < 200; ++it) {
    for (Job& job : jobs) {
      // A job waits for its start iteration and for its row to be free. A later job on a busy row
      // waits until the earlier job there finishes.
      if (job.running || job.done || it < job.start || in_row[job.row]) continue;
      expect_ok(d.reset_row(job.row), "reset");
      // Prompt tokens go in one step at a time, with the position taken from the row's current
      // length and only this row's advance flag set. Other rows get token 0 and do not advance.
      for (size_t k = 0; k < job.ref->prompt.size(); ++k) {
        std::vector<int64_t> ids(b, 0), pos(b, 0);
        std::vector<uint8_t> adv(b, 0);
        ids[job.row] = job.ref->prompt[k];
        pos[job.row] = static_cast<int64_t>(ok(d.row_len(job.row)));
        adv[job.row] = 1;
        OrtTensor logits = ok(d.step(ids, pos, adv));
        // Only the last prompt step's logits give the first generated token.
        if (k + 1 == job.ref->prompt.size()) job.out.push_back(argmax_of(logits, job.row));
      }
      EXPECT_EQ(ok(d.row_len(job.row)), job.ref->prompt.size());
      job.running = true;
      in_row[job.row] = &job;
    }
    // With nothing running, return if every job is done; otherwise keep iterating until a later
    // start is reached.
    if (std::none_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.running; })) {
      if (std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.done; })) return;
      continue;
    }
    // Even iterations use the active-only step, whose ids, positions and logit rows follow the
    // order of active_rows rather than row numbers. Odd iterations use the full step over all
    // rows.
    if (it % 2 == 0) {
      const std::vector<size_t> active = d.active_rows();
      std::vector<int64_t> ids, pos;
      for (size_t row : active) {
        ASSERT_NE(in_row[row], nullptr) << "row " << row << " is active without a sequence";
        ids.push_back(in_row[row]->out.back());
        pos.push_back(static_cast<int64_t>(ok(d.row_len(row))));
      }
      OrtTensor logits = ok(d.step_active(ids, pos));
      // Logit row j belongs to the j-th entry of active, not to row j.
      for (size_t j = 0; j < active.size(); ++j) in_row[active[j]]->out.push_back(argmax_of(logits, j));
    } else {
      std::vector<int64_t> ids(b, 0), pos(b, 0);
      std::vector<uint8_t> adv(b, 0);
      for (size_t row = 0; row < b; ++row) {
        if (!in_row[row]) continue;
        ids[row] = in_row[row]->out.back();
        pos[row] = static_cast<int64_t>(ok(d.row_len(row)));
        adv[row] = 1;
      }
      OrtTensor logits = ok(d.step(ids, pos, adv));
      for (size_t row = 0; row < b; ++row) {
        if (in_row[row]) in_row[row]->out.push_back(argmax_of(logits, row));
      }
    }
    // A job that has as many tokens as its reference is deactivated, and its row becomes free for
    // a waiting job in the next iteration.
    for (size_t row = 0; row < b; ++row) {
      Job* job = in_row[row];
      if (!job || job->out.size() < job->ref->greedy.size()) continue;
      expect_ok(d.deactivate_row(row), "deactivate finished");
      job->running = false;
      job->done = true;
      in_row[row] = nullptr;
    }
  }
  ADD_FAILURE() << "the jobs did not finish";
}

// Each fixture runs six jobs on three rows, and each job must reproduce its reference tokens
// exactly. handle_swap records whether the static decoder left in-place runs.
TEST(BatchedDecoders, RowsJoiningAndLeavingDecodeWhatEachSequenceDecodesAlone) {
  struct Case {
    const char* file;
    bool static_cache;
    bool handle_swap;  // the graph refuses in-place runs
  } cases[] = {
      {"decoder_small_static.onnx", true, false},
      {"decoder_small_static_nopos.onnx", true, false},
      {"decoder_small_static_noalias.onnx", true, true},
      {"batched_static_f16_logits.onnx", true, false},
      {"decoder_small_shared.onnx", false, false},
      {"batched_shared_named_mask.onnx", false, false},
      {"batched_shared_f16_logits.onnx", false, false},
  };
  const auto& small = small_decoder_cases();
  const auto& equal = equal_length_rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto session = load_fixture(c.file);
    auto decoder = make_decoder(*session, c.static_cache, 3);
    // Rows 0 and 2 start together; row 1 joins later (on the static cache
    // after a compaction took its slot away, so it lands in another slot);
    // each freed row is reused by a new sequence.
    std::vector<Job> jobs = {{&small[0], 0, 0, {}}, {&small[2], 2, 0, {}}, {&equal[0], 1, 3, {}},
                             {&small[1], 0, 15, {}}, {&equal[1], 2, 16, {}}, {&equal[2], 1, 18, {}}};
    // small[0] and small[2] start at iteration 0 in rows 0 and 2, and equal[0] starts in row 1 no
    // earlier than iteration 3. The last three reuse rows 0, 2 and 1 once they are free, from
    // iterations 15, 16 and 18.
    run_jobs(*decoder, jobs);
    for (size_t j = 0; j < jobs.size(); ++j) EXPECT_EQ(jobs[j].out, jobs[j].ref->greedy) << "job " << j;
    if (c.static_cache) {
      // Only the fixture that refuses in-place runs may end in handle-swap form.
      EXPECT_EQ(static_cast<BatchedStaticCacheDecoder&>(*decoder).handle_swap(), c.handle_swap);
    }
  }
}

// Both f16-logit fixtures must return float32 logits of shape [rows, 1, 64] from the full step and
// from the active-only step.
TEST(BatchedDecoders, LogitsAreFloat32InRowOrder) {
  for (const char* file : {"batched_static_f16_logits.onnx", "batched_shared_f16_logits.onnx"}) {
    SCOPED_TRACE(file);
    auto session = load_fixture(file);
    // The file name decides the decoder kind.
    auto d = make_decoder(*session, std::string(file).find("static") != std::string::npos, 2);
    OrtTensor full = ok(d->step(std::vector<int64_t>{3, 4}, std::vector<int64_t>{0, 0}, std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(full.element_type(), ElementType::Float32);
    EXPECT_EQ(full.shape(), (Shape{2, 1, 64}));
    OrtTensor active = ok(d->step_active(std::vector<int64_t>{5, 6}, std::vector<int64_t>{1, 1}));
    EXPECT_EQ(active.element_type(), ElementType::Float32);
    EXPECT_EQ(active.shape(), (Shape{2, 1, 64}));
  }
}

// Rows 1 to 3 are inactive but still get dummy token 9 with advance set. Row 0 must match a
// one-row decoder, while the inactive rows return zero logits and stay at length 0.
TEST(BatchedDecoders, AFullStepComputesRowsUpToTheLastActiveOne) {
  for (const char* file : {"decoder_small_static.onnx", "decoder_small_shared.onnx"}) {
    SCOPED_TRACE(file);
    auto session = load_fixture(file);
    const bool static_cache = std::string(file).find("static") != std::string::npos;
    auto alone = make_decoder(*session, static_cache, 1);
    auto d = make_decoder(*session, static_cache, 4);
    for (size_t row : {1, 2, 3}) expect_ok(d->deactivate_row(row), "deactivate");
    const std::vector<int64_t> prompt = small_decoder_cases()[0].prompt;
    std::vector<float> want, got;
    for (size_t k = 0; k < prompt.size(); ++k) {
      const int64_t pos = static_cast<int64_t>(k);
      OrtTensor one = ok(alone->step(std::vector<int64_t>{prompt[k]}, std::vector<int64_t>{pos},
                                     std::vector<uint8_t>{1}));
      OrtTensor four = ok(d->step(std::vector<int64_t>{prompt[k], 9, 9, 9}, std::vector<int64_t>{pos, 0, 0, 0},
                                  std::vector<uint8_t>{1, 1, 1, 1}));
      ASSERT_EQ(four.shape(), (Shape{4, 1, 64}));
      want = ok(logits_row_f32(one, 0, 0));
      got = ok(logits_row_f32(four, 0, 0));
      // Every inactive row's logits must be all zeros at each step.
      for (size_t row : {1, 2, 3}) EXPECT_EQ(ok(logits_row_f32(four, row, 0)), std::vector<float>(64, 0.0f));
    }
    ASSERT_EQ(got.size(), want.size());
    // Only the last step's logits are compared, within 1e-4.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
    EXPECT_EQ(ok(d->row_len(0)), prompt.size());
    EXPECT_EQ(ok(d->row_len(3)), 0u);
  }
}

TEST(BatchedStaticCache, CompactionPacksActiveRowsIntoTheLowestSlots) {
  auto session = load_fixture("decoder_small_static.onnx");
  auto d = ok(BatchedStaticCacheDecoder::create(*session, 4));
  EXPECT_EQ(d->active_rows(), (std::vector<size_t>{0, 1, 2, 3}));
  // One token for each of the four rows, so every row reaches length 1.
  ok(d->step_active(std::vector<int64_t>{1, 2, 3, 4}, std::vector<int64_t>{0, 0, 0, 0}));
  expect_ok(d->deactivate_row(1), "deactivate");
  // Deactivation alone moves nothing.
  EXPECT_EQ(d->row_slot(1), 1u);
  EXPECT_EQ(d->active_rows(), (std::vector<size_t>{0, 2, 3}));
  // Three ids for the three active rows, and one logit row for each of them.
  OrtTensor logits = ok(d->step_active(std::vector<int64_t>{5, 6, 7}, std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(logits.shape(), (Shape{3, 1, 64}));
  EXPECT_EQ(d->row_slot(0), 0u);
  EXPECT_EQ(d->row_slot(2), 1u);
  EXPECT_EQ(d->row_slot(3), 2u);
  EXPECT_EQ(d->row_slot(1), std::nullopt);
  EXPECT_EQ(ok(d->row_len(2)), 2u);
  // Row 1 was inactive during the second step, so it stayed at length 1 while row 2 reached 2.
  EXPECT_EQ(ok(d->row_len(1)), 1u);
  // A reset row takes the lowest free slot and starts over.
  expect_ok(d->reset_row(1), "reset");
  EXPECT_EQ(d->row_slot(1), 3u);
  EXPECT_EQ(ok(d->row_len(1)), 0u);
  // The reset row is appended to the active order after the rows already active.
  EXPECT_EQ(d->active_rows(), (std::vector<size_t>{0, 2, 3, 1}));
  // A deactivated row reset before any active-only step keeps its slot.
  expect_ok(d->deactivate_row(0), "deactivate");
  expect_ok(d->reset_row(0), "reset");
  EXPECT_EQ(d->row_slot(0), 0u);
  EXPECT_EQ(ok(d->row_len(0)), 0u);
}

TEST(BatchedStaticCache, Refusals) {
  auto session = load_fixture("decoder_small_static.onnx");
  auto plain = load_fixture("decoder_small.onnx");
  EXPECT_EQ(error_text(BatchedStaticCacheDecoder::create(*session, 0)), "Invalid argument: batch_size must be positive");
  // Only a negative size has its value echoed in the message.
  EXPECT_EQ(error_text(BatchedStaticCacheDecoder::create(*session, -3)),
            "Invalid argument: batch_size must be positive, got -3");
  // A model without the static-cache inputs is refused at creation.
  EXPECT_EQ(error_text(BatchedStaticCacheDecoder::create(*plain, 2)),
            "Invalid argument: model does not expose static-cache key_cache/write_indices inputs");

  auto d = ok(BatchedStaticCacheDecoder::create(*session, 2));
  const std::vector<int64_t> two{1, 2};
  // Each call runs while the array is built, and each is expected to fail its argument checks.
  struct Case {
    const char* what;
    OrtResult<OrtTensor> result;
    const char* error;
  } cases[] = {
      {"advance length", d->step(two, two, std::vector<uint8_t>{1}), "advance_rows length 1 does not match batch 2"},
      {"ids length", d->step(std::vector<int64_t>{1}, two, std::vector<uint8_t>{1, 1}),
       "input_ids length 1 does not match [B=2, S=1]"},
      {"positions length", d->step(two, std::vector<int64_t>{0}, std::vector<uint8_t>{1, 1}),
       "position_ids length must match input_ids length"},
      {"active ids length", d->step_active(std::vector<int64_t>{1, 2, 3}, two),
       "input_ids length 3 does not match [active=2, S=1]"},
      {"active positions length", d->step_active(two, std::vector<int64_t>{}),
       "position_ids length must match input_ids length"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.result), std::string("Invalid argument: ") + c.error) << c.what;
  EXPECT_EQ(error_text(d->row_len(2)), "Invalid argument: row 2 out of range for batch 2");
  EXPECT_EQ(error_text(d->reset_row(2)), "Invalid argument: row 2 out of range for batch 2");
  // A wrong call is refused before any run: the decoder stays in place form
  // and no row moved.
  EXPECT_FALSE(d->handle_swap());
  EXPECT_EQ(ok(d->row_len(0)), 0u);

  expect_ok(d->deactivate_row(0), "deactivate");
  expect_ok(d->deactivate_row(1), "deactivate");
  // With both rows inactive, the active-only step has nothing to run and is refused.
  EXPECT_EQ(error_text(d->step_active({}, {})),
            "Invalid argument: active-only static-cache step requires at least one active row");
  // An inactive row that is told to advance does not.
  expect_ok(d->reset_row(1), "reset");
  // Row 0 is inactive, so its advance flag is ignored. Row 1 was reset, is active, and moves to
  // length 1.
  ok(d->step(two, std::vector<int64_t>{0, 0}, std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(ok(d->row_len(0)), 0u);
  EXPECT_EQ(ok(d->row_len(1)), 1u);
}

TEST(BatchedStaticCache, FullRowsAreRefusedAndNothingIsWrittenPastTheCache) {
  auto session = load_fixture("decoder_small_static.onnx");
  auto d = ok(BatchedStaticCacheDecoder::create(*session, 2));
  expect_ok(d->deactivate_row(1), "deactivate");
  // Fills row 0 to the 64-position capacity with active-only steps; token ids cycle below 60.
  for (size_t i = 0; i < kMaxLen; ++i) {
    ok(d->step_active(std::vector<int64_t>{static_cast<int64_t>(i % 60)}, std::vector<int64_t>{int64_t(i)}));
  }
  EXPECT_EQ(ok(d->row_len(0)), kMaxLen);
  // The write range 64..65 starts one past the last valid index, 63.
  const std::string full = "Invalid argument: row 0 static-cache write 64..65 exceeds capacity 64";
  EXPECT_EQ(error_text(d->step_active(std::vector<int64_t>{1}, std::vector<int64_t>{64})), full);
  // The full step also refuses when the full row is asked to advance.
  EXPECT_EQ(error_text(d->step(std::vector<int64_t>{1, 1}, std::vector<int64_t>{64, 0}, std::vector<uint8_t>{1, 0})),
            full);
  // Row 1 joins; the full row 0 does not advance but is still active, so its
  // slot would have no place left for the step's placeholder.
  expect_ok(d->reset_row(1), "reset");
  EXPECT_EQ(error_text(d->step(std::vector<int64_t>{1, 1}, std::vector<int64_t>{0, 0}, std::vector<uint8_t>{0, 1})),
            full);
  // The refused step left row 1 at length 0.
  EXPECT_EQ(ok(d->row_len(1)), 0u);
  // Once deactivated, the full row's slot is computed without harm.
  expect_ok(d->deactivate_row(0), "deactivate");
  // Row 0 is inactive now and keeps length 64, while row 1 advances to 1.
  OrtTensor logits = ok(d->step(std::vector<int64_t>{1, 7}, std::vector<int64_t>{0, 0}, std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(ok(d->row_len(1)), 1u);
  EXPECT_EQ(ok(d->row_len(0)), kMaxLen);
  EXPECT_EQ(logits.shape(), (Shape{2, 1, 64}));
}

TEST(BatchedStaticCache, RunFailures) {
  // An input the static-cache step does not know fails every run, in both forms.
  auto extra = load_fixture("static_toy_extra_input.onnx");
  auto d = ok(BatchedStaticCacheDecoder::create(*extra, 1));
  // The active-only step tries an in-place alias run and then a handle-swap run. When both fail,
  // the message joins both errors and the decoder stays in handle-swap form.
  EXPECT_EQ(error_text(d->step_active(std::vector<int64_t>{1}, {})),
            "Invalid argument: active static-cache in-place alias run failed (Invalid argument: unsupported "
            "static-cache input 'attention_mask'); handle-swap fallback also failed (Invalid argument: unsupported "
            "static-cache input 'attention_mask')");
  EXPECT_TRUE(d->handle_swap());
  // The full step reports the error on its own, and the row does not advance.
  EXPECT_EQ(error_text(d->step(std::vector<int64_t>{1}, {}, std::vector<uint8_t>{1})),
            "Invalid argument: unsupported static-cache input 'attention_mask'");
  EXPECT_EQ(ok(d->row_len(0)), 0u);

  // Without logits: the active-only step fails (its attempt includes the
  // search) and does not advance; the full step advances, then fails.
  auto blind = load_fixture("static_toy_no_logits.onnx");
  auto b = ok(BatchedStaticCacheDecoder::create(*blind, 1));
  EXPECT_EQ(error_text(b->step_active(std::vector<int64_t>{1}, {})),
            "Invalid argument: active static-cache in-place alias run failed (Invalid argument: model did not "
            "produce logits); handle-swap fallback also failed (Invalid argument: model did not produce logits)");
  EXPECT_EQ(ok(b->row_len(0)), 0u);
  EXPECT_EQ(error_text(b->step(std::vector<int64_t>{1}, {}, std::vector<uint8_t>{1})),
            "Invalid argument: model did not produce logits");
  // The full step counted the token before finding no logits, leaving length 1.
  EXPECT_EQ(ok(b->row_len(0)), 1u);
}

TEST(BatchedSharedBuffer, Construction) {
  auto shared = load_fixture("decoder_small_shared.onnx");
  auto static_cache = load_fixture("decoder_small_static.onnx");
  struct Case {
    const char* file;
    int64_t rows;
    size_t max_len;
    const char* error;
  } cases[] = {
      {"decoder_small_shared.onnx", -1, 8, "batch_size must be positive, got -1"},
      {"decoder_small_shared.onnx", 0, 0, "batch_size must be positive"},
      {"decoder_small_static.onnx", 2, 0, "shared-buffer batch requires max_len > 0"},
      {"decoder_small_static.onnx", 2, 8, "model exposes no past/present KV pairs for shared-buffer batching"},
      {"batched_shared_no_mask.onnx", 2, 8,
       "shared-buffer batching requires an attention_mask input to signal per-row sequence lengths"},
      {"kv_toy_symbolic_heads.onnx", 2, 8, "cannot infer shared-buffer static dimension 1 for 'past_key_values.0.key'"},
  };
  // The checks run in order: batch size, max_len, KV pairs, attention mask, then static
  // dimensions. So the {0, 0} case reports the batch size rather than max_len.
  for (const Case& c : cases) {
    auto session = load_fixture(c.file);
    EXPECT_EQ(error_text(BatchedSharedBufferDecoder::create(*session, c.rows, c.max_len)),
              std::string("Invalid argument: ") + c.error)
        << c.file;
  }
  auto d = ok(BatchedSharedBufferDecoder::create(*shared, 4, 48));
  ASSERT_EQ(d->pairs().size(), 4u);
  for (const KvIoPair& pair : d->pairs()) {
    const OrtTensor* buffer = d->kv_tensor(pair.past_name);
    ASSERT_NE(buffer, nullptr) << pair.past_name;
    // The batch of 4 and the max_len of 48 fill dimensions 0 and 2 of each KV buffer.
    EXPECT_EQ(buffer->shape(), (Shape{4, 2, 48, 8})) << pair.past_name;
  }
  EXPECT_TRUE(d->has_position_ids());
  EXPECT_EQ(d->max_len(), 48u);
  // Every row starts active.
  EXPECT_EQ(d->active_rows(), (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(BatchedSharedBuffer, CapacityAndArgumentRefusals) {
  auto session = load_fixture("decoder_small_shared.onnx");
  auto d = ok(BatchedSharedBufferDecoder::create(*session, 2, 3));
  const std::vector<int64_t> two{1, 2};
  // Lengths are checked against the batch of two; the active-only step checks against the active
  // count, which is also two here.
  EXPECT_EQ(error_text(d->step(two, two, std::vector<uint8_t>{1})),
            "Invalid argument: advance_rows length 1 does not match batch 2");
  EXPECT_EQ(error_text(d->step(std::vector<int64_t>{1}, {}, std::vector<uint8_t>{1, 1})),
            "Invalid argument: next_token_ids length 1 does not match batch 2");
  EXPECT_EQ(error_text(d->step_active(std::vector<int64_t>{1}, {})),
            "Invalid argument: next_token_ids length 1 does not match active batch 2");
  EXPECT_EQ(error_text(d->row_len(5)), "Invalid argument: row 5 out of range for batch 2");

  // Row 0 fills its three positions while row 1 stays at 0 (positions from the lengths).
  for (int i = 0; i < 3; ++i) ok(d->step(two, {}, std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(ok(d->row_len(0)), 3u);
  EXPECT_EQ(ok(d->row_len(1)), 0u);
  // A full active row blocks every step, advancing or not.
  const std::string full = "Invalid argument: row 0 shared-buffer write at 3 exceeds capacity 3";
  // Even a step that advances only row 1 is refused while row 0 is full and active, since its
  // write index 3 equals the capacity.
  EXPECT_EQ(error_text(d->step(two, {}, std::vector<uint8_t>{0, 1})), full);
  EXPECT_EQ(error_text(d->step_active(two, {})), full);
  expect_ok(d->deactivate_row(0), "deactivate");
  EXPECT_EQ(d->active_rows(), (std::vector<size_t>{1}));
  // With row 0 inactive, the active-only step takes a single id for row 1.
  ok(d->step_active(std::vector<int64_t>{4}, {}));
  EXPECT_EQ(ok(d->row_len(1)), 1u);
  // reset_row sets row 0's length back to 0.
  expect_ok(d->reset_row(0), "reset");
  EXPECT_EQ(ok(d->row_len(0)), 0u);
  expect_ok(d->deactivate_row(0), "deactivate");
  expect_ok(d->deactivate_row(1), "deactivate");
  // With no active rows, the active-only step is refused.
  EXPECT_EQ(error_text(d->step_active({}, {})),
            "Invalid argument: active-only shared-buffer step requires at least one active row");
}

}  // namespace
}  // namespace sabrel::ort
