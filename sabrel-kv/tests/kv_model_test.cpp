// Drives many sequences through append, overwrite, fork, rewind, sliding
// windows, prefix caching and release against a plain reference model: a list
// of token numbers per sequence. After every step the touched sequences must
// gather exactly the reference rows, and every page's reference count must be
// explained by the block tables and the prefix cache, so no page leaks and no
// page has two owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "sabrel-kv/paged_cache.h"
#include "sabrel-kv/prefix_cache.h"

namespace {

using namespace sabrel::kv;

// Two layers with different shapes, as {num_kv_heads, head_dim}: layer 0 has 2 heads of 3 dims (6
// floats per key or value row) and layer 1 has 1 head of 2 dims (2 floats), so any mix-up between
// layers shows up as a size or value mismatch.
const std::vector<LayerShape> kLayers = {{2, 3}, {1, 2}};
// Tokens per page, which is also the divisor for every block-table index below: for example, 10
// held slots need (10 + 3) / 4 = 3 pages, and physical slot 9 lives in pages[2].
constexpr uint64_t P = 4;

// The rows of token number t, and what a page of the given dtype reads back.
class TokenRows {
 public:
  // The dtype decides what the scratch page in entry() rounds each row to, and so what stored()
  // returns.
  explicit TokenRows(KvCacheDtype dtype) : dtype_(dtype) {}

  const std::vector<std::vector<float>>& raw(uint32_t t) { return entry(t).raw; }
  const std::vector<std::vector<float>>& stored(uint32_t t) { return entry(t).stored; }
  // The raw list interleaves tensors as key, value per layer, so layer l takes rows 2l and 2l+1 to
  // build the LayerRows the cache's append and write_token take.
  std::vector<LayerRows> rows(uint32_t t) {
    const auto& r = raw(t);
    std::vector<LayerRows> out;
    for (size_t l = 0; l < kLayers.size(); ++l) out.push_back({r[2 * l], r[2 * l + 1]});
    return out;
  }

 private:
  struct Entry {
    std::vector<std::vector<float>> raw, stored;  // 2L rows: key, value per layer
  };
  // Rows are built once per token number and memoised; std::map keeps element references valid
  // across later inserts, so references returned by raw() and stored() stay usable.
  Entry& entry(uint32_t t) {
    auto it = cache_.find(t);
    if (it != cache_.end()) return it->second;
    Entry e;
    // The seed depends only on t, so a token number always produces the same rows, even after the
    // memo entry was built on an earlier call.
    std::mt19937 gen(t * 7919u + 17u);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    for (size_t tensor = 0; tensor < 2 * kLayers.size(); ++tensor) {
      const LayerShape& shape = kLayers[tensor / 2];
      std::vector<float> row(shape.num_kv_heads * shape.head_dim);
      for (float& v : row) v = dist(gen);
      // Through a one-slot page: each row is quantised on its own, so this is
      // what any page must read back for it.
      const KvCacheDtype dtypes[] = {dtype_, dtype_};
      const LayerShape one[] = {shape};
      // One page of one slot with the cache's dtype for both tensors; slot 0 is written and read
      // back per head, so stored rows carry exactly the rounding a real page applies.
      PageStorage scratch = PageStorage::create(1, one, dtypes);
      std::vector<float> back(row.size());
      for (size_t h = 0; h < shape.num_kv_heads; ++h) {
        const std::span<const float> head(row.data() + h * shape.head_dim, shape.head_dim);
        quantize_row(scratch, 1, shape.head_dim, 0, h, 0, head);
        dequantize_rows(scratch, 1, shape.head_dim, 0, h, 0, 1, back.data() + h * shape.head_dim);
      }
      e.raw.push_back(std::move(row));
      e.stored.push_back(std::move(back));
    }
    return cache_.emplace(t, std::move(e)).first->second;
  }

  KvCacheDtype dtype_;
  std::map<uint32_t, Entry> cache_;
};

struct RefSeq {
  std::vector<uint32_t> tokens;  // token number at every logical position
  uint64_t window = 0;           // 0: this sequence never slides
  uint64_t sink = 0;
};

class Model {
 public:
  // with_layer_configs returns an expected-like result that is dereferenced without a check, so a
  // refused configuration fails here rather than in a step.
  Model(KvCacheDtype dtype, uint64_t resident_pages, uint32_t seed)
      : cache_(*PagedKvCache::with_layer_configs(P, dtype, kLayers, resident_pages)),
        prefix_(12),
        rows_(dtype),
        gen_(seed) {}

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      one_step();
      // ASSERT failures inside helpers only return from that helper, so the loop must check for
      // them to stop instead of running on a broken model.
      if (::testing::Test::HasFatalFailure()) return;
      if (step % 25 == 0) check_all();
    }
    check_all();
    // Freeing every sequence must leave only prefix-cache references, which check_pages and the
    // count below then confirm.
    for (auto& [id, ref] : seqs_) ASSERT_TRUE(cache_.free_sequence(id));
    seqs_.clear();
    check_pages();
    // Only the prefix cache holds pages now, and each of those exactly once per entry.
    uint64_t in_use = 0;
    for (PageId p = 0; p < cache_.table().page_count(); ++p) in_use += cache_.table().page(p)->refcount > 0;
    EXPECT_EQ(in_use, prefix_.cached_pages());
    EXPECT_GT(stats_.spills + stats_.cow + stats_.hits + stats_.windows, 0u);
    EXPECT_GT(stats_.spills, 0u) << "the pool never ran out; the test lost its pressure";
    EXPECT_GT(stats_.hits, 0u) << "no prefix lookup ever matched";
  }

 private:
  // Uniform in [0, n-1]; n must be at least 1, which callers ensure by only picking from non-empty
  // sets.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }
  SequenceId any_sequence() {
    auto it = seqs_.begin();
    std::advance(it, static_cast<long>(pick(seqs_.size())));
    return it->first;
  }
  const SequenceTable& table_of(SequenceId id) { return *cache_.table().sequence(id); }
  uint32_t new_token() { return next_token_++; }

  // With at least 2 and fewer than 14 sequences, op 0-7 creates, 8-44 appends, 45-51 overwrite,
  // 52-59 fork, 60-69 rewind, 70-75 slide, 76-83 cache a prefix, 84-91 reuse one, 92-99 release;
  // with 14 sequences op 0-7 appends instead.
  void one_step() {
    const uint64_t op = pick(100);
    if (seqs_.size() < 2 || (op < 8 && seqs_.size() < 14)) return create();
    const SequenceId id = any_sequence();
    if (op < 45) return append(id, 1 + pick(6));
    if (op < 52) return overwrite(id);
    if (op < 60) return fork(id);
    if (op < 70) return rewind(id);
    if (op < 76) return slide(id);
    if (op < 84) return cache_prefix(id);
    if (op < 92) return reuse_prefix();
    return release(id);
  }

  void create() {
    const SequenceId id = cache_.create_sequence();
    RefSeq ref;
    // One sequence in three slides: window 6..15, and sink either 0 or 1..5 with equal odds;
    // create may append zero tokens, leaving an empty sequence.
    if (pick(3) == 0) {
      ref.window = 6 + pick(10);
      ref.sink = pick(2) ? 0 : 1 + pick(5);
    }
    seqs_[id] = ref;
    append(id, pick(12));
  }

  void append(SequenceId id, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t t = new_token();
      const uint64_t spilled_before = spilled_count();
      // The returned position must equal the reference length, so each append lands at the logical
      // end even after slides or rewinds.
      auto pos = cache_.append(id, rows_.rows(t));
      ASSERT_TRUE(pos.has_value()) << pos.error().to_string();
      ASSERT_EQ(*pos, seqs_[id].tokens.size());
      seqs_[id].tokens.push_back(t);
      // A spill is credited when the number of referenced spilled pages grew during this append.
      if (spilled_count() > spilled_before) ++stats_.spills;
    }
    check_sequence(id);
  }

  void overwrite(SequenceId id) {
    const SequenceTable& t = table_of(id);
    if (t.length == 0) return;
    // A held position: in the sink region or at/after the window start.
    std::vector<uint64_t> held;
    for (uint64_t p = 0; p < t.length; ++p) {
      if (p < t.sink_len || p >= t.window_start) held.push_back(p);
    }
    const uint64_t pos = held[pick(held.size())];
    const uint32_t tok = new_token();
    // The physical slot divided by P picks the block-table entry; reading its refcount before the
    // write tells whether the write had to copy a shared page.
    const PageId before = t.pages[cache_.table().physical_slot(id, pos).value() / P];
    const bool shared = cache_.table().page(before)->refcount > 1;
    ASSERT_TRUE(cache_.write_token(id, pos, rows_.rows(tok)));
    seqs_[id].tokens[pos] = tok;
    if (shared) ++stats_.cow;
    check_sequence(id);
    // check_pages then proves that any copy released exactly one reference on the shared page and
    // took one on its replacement.
    check_pages();
  }

  void fork(SequenceId source) {
    const SequenceId id = cache_.create_sequence();
    const SequenceTable src = table_of(source);  // copy: the map may move
    SequenceTable& dst = *cache_.table().sequence_mut(id);
    for (PageId p : src.pages) {
      // Each shared page gains one reference per fork; check_pages counts it once for each block
      // table that lists it.
      ASSERT_TRUE(cache_.table().retain_page(p));
      dst.pages.push_back(p);
    }
    dst.length = src.length;
    dst.window_start = src.window_start;
    dst.sink_len = src.sink_len;
    seqs_[id] = seqs_[source];
    check_sequence(id);
  }

  void rewind(SequenceId id) {
    const SequenceTable& t = table_of(id);
    std::vector<uint64_t> allowed;
    // The range runs to length inclusive, so rewinding to the current end is also exercised;
    // positions dropped by the window are never targets.
    for (uint64_t p = 0; p <= t.length; ++p) {
      if (p < t.sink_len || p >= t.window_start) allowed.push_back(p);
    }
    const uint64_t to = allowed[pick(allowed.size())];
    ASSERT_TRUE(cache_.rewind(id, to));
    seqs_[id].tokens.resize(to);
    check_sequence(id);
    check_pages();
  }

  void slide(SequenceId id) {
    RefSeq& ref = seqs_[id];
    if (ref.window == 0) return;
    auto dropped = cache_.apply_sliding_window(id, ref.window, ref.sink);
    ASSERT_TRUE(dropped) << dropped.error().to_string();
    if (*dropped > 0) ++stats_.windows;
    const SequenceTable& t = table_of(id);
    // Everything inside the window is still held; so are the sink tokens.
    if (t.length > ref.window) {
      // After sliding, the window start may not pass length minus window, so the last window
      // tokens stay held.
      EXPECT_LE(t.window_start, t.length - ref.window);
    }
    if (ref.sink > 0 && t.sink_len > 0) {
      EXPECT_GE(t.sink_len, ref.sink);
    }
    check_sequence(id);
    check_pages();
  }

  void cache_prefix(SequenceId id) {
    const SequenceTable& t = table_of(id);
    if (t.window_start != 0 || t.sink_len != 0 || t.length == 0) return;  // only whole prefixes are cacheable
    // n is in 1..length, and (n + P - 1) / P pages cover it: n = 9 hands over 3 pages, the last
    // one holding a single covered slot.
    const uint64_t n = 1 + pick(t.length);
    const std::vector<uint32_t> tokens(seqs_[id].tokens.begin(), seqs_[id].tokens.begin() + static_cast<long>(n));
    // Prefixes already fully cached are skipped, so cached_ never gets the same token list twice.
    if (prefix_.longest_match(tokens).matched == n) return;
    const std::vector<PageId> pages(t.pages.begin(), t.pages.begin() + static_cast<long>((n + P - 1) / P));
    ASSERT_TRUE(prefix_.insert(tokens, pages, cache_.table()));
    cached_.push_back(tokens);
    check_pages();
  }

  void reuse_prefix() {
    if (cached_.empty()) return;
    std::vector<uint32_t> prompt = cached_[pick(cached_.size())];
    prompt.resize(1 + pick(prompt.size()));
    // 0 to 2 never-seen tokens are added, so no lookup can match beyond the truncated cached
    // prefix.
    for (uint64_t i = pick(3); i > 0; --i) prompt.push_back(new_token());
    const PrefixMatch m = prefix_.lookup(prompt, cache_.table());
    const SequenceId id = cache_.create_sequence();
    if (m.matched > 0) {
      ++stats_.hits;
      const uint64_t reuse = m.matched;
      SequenceTable& dst = *cache_.table().sequence_mut(id);
      // Only the pages covering the matched tokens are retained: matched = 6 takes 2 pages, the
      // second with 2 matched slots that later appends must not overwrite in place.
      for (uint64_t b = 0; b < (reuse + P - 1) / P; ++b) {
        ASSERT_TRUE(cache_.table().retain_page(m.pages[b]));
        dst.pages.push_back(m.pages[b]);
      }
      dst.length = reuse;
      // Releasing what lookup handed out must return the same pages, leaving the entry's own
      // references and the new sequence's retains for check_pages to count.
      auto back = prefix_.release(prompt, m.matched, cache_.table());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, m.pages);
    }
    RefSeq ref;
    ref.tokens.assign(prompt.begin(), prompt.begin() + static_cast<long>(m.matched));
    seqs_[id] = ref;
    check_sequence(id);
    // The rest of the prompt goes in as fresh tokens, copying the shared last page.
    for (size_t i = m.matched; i < prompt.size(); ++i) {
      auto pos = cache_.append(id, rows_.rows(prompt[i]));
      ASSERT_TRUE(pos) << pos.error().to_string();
      seqs_[id].tokens.push_back(prompt[i]);
    }
    check_sequence(id);
    check_pages();
  }

  void release(SequenceId id) {
    ASSERT_TRUE(cache_.free_sequence(id));
    seqs_.erase(id);
    check_pages();
  }

  // Only referenced pages count; a freed page keeps no spilled mark that would matter here.
  uint64_t spilled_count() const {
    uint64_t n = 0;
    for (PageId p = 0; p < cache_.table().page_count(); ++p) {
      const Page* page = cache_.table().page(p);
      n += page->refcount > 0 && page->location.spilled;
    }
    return n;
  }

  void check_sequence(SequenceId id) {
    const RefSeq& ref = seqs_[id];
    const SequenceTable& t = table_of(id);
    // The logical length includes positions dropped by the window, so it is compared with the full
    // reference list.
    ASSERT_EQ(t.length, ref.tokens.size());
    auto g = cache_.gather_sequence(id);
    ASSERT_TRUE(g) << g.error().to_string();
    std::vector<uint64_t> positions;
    for (uint64_t p = 0; p < t.length; ++p) {
      if (p < t.sink_len || p >= t.window_start) positions.push_back(p);
    }
    ASSERT_EQ(g->held, positions.size());
    ASSERT_EQ(t.pages.size(), (g->held + P - 1) / P) << "block table does not match the held slots";
    for (uint64_t s = 0; s < g->held; ++s) {
      const auto& want = rows_.stored(ref.tokens[positions[s]]);
      for (size_t l = 0; l < kLayers.size(); ++l) {
        const LayerKv& layer = g->layers[l];
        for (size_t h = 0; h < layer.num_kv_heads; ++h) {
          for (size_t i = 0; i < layer.head_dim; ++i) {
            // Gathered tensors are head-major: for layer 0 with held = 5, head 1, slot 2 and dim 0
            // sit at (1 * 5 + 2) * 3 + 0 = 21.
            const size_t at = (h * g->held + s) * layer.head_dim + i;
            // Comparison is exact against the quantised round trip, not the raw rows, so any
            // rounding other than the single-slot one fails.
            ASSERT_EQ(layer.key[at], want[2 * l][h * layer.head_dim + i]) << "seq " << id << " slot " << s;
            ASSERT_EQ(layer.value[at], want[2 * l + 1][h * layer.head_dim + i]) << "seq " << id << " slot " << s;
          }
        }
      }
    }
  }

  void check_all() {
    for (const auto& [id, ref] : seqs_) {
      check_sequence(id);
      if (::testing::Test::HasFatalFailure()) return;
    }
    check_pages();
  }

  // Every reference is accounted for, free pages are exactly the unreferenced
  // ones, and the resident count matches the marks.
  void check_pages() {
    const PageTable& table = cache_.table();
    std::map<PageId, uint64_t> expected;
    for (const auto& [id, ref] : seqs_) {
      for (PageId p : table.sequence(id)->pages) ++expected[p];
    }
    uint64_t free = 0, resident = 0;
    for (PageId p = 0; p < table.page_count(); ++p) {
      const Page& page = *table.page(p);
      // operator[] yields 0 for pages no block table lists, so such pages must be held only by
      // prefix-cache entries or be free.
      const uint64_t want = expected[p] + prefix_.cache_references(p);
      ASSERT_EQ(page.refcount, want) << "page " << p;
      free += page.refcount == 0;
      resident += page.refcount > 0 && !page.location.spilled;
      if (page.refcount == 0) {
        // A free page must have its fill mark cleared, so a page handed out again starts empty.
        ASSERT_EQ(page.filled, 0u) << "free page " << p << " kept its fill mark";
      }
    }
    // All free pages sit in the resident pool; none may be free on the spilled side.
    ASSERT_EQ(table.free_page_count(PageLocation::resident(0)), free);
    ASSERT_EQ(table.free_page_count(PageLocation::spilled_out()), 0u);
    ASSERT_EQ(table.resident_in_use(), resident);
  }

  PagedKvCache cache_;
  PrefixCache prefix_;
  TokenRows rows_;
  std::mt19937_64 gen_;
  std::map<SequenceId, RefSeq> seqs_;
  std::vector<std::vector<uint32_t>> cached_;
  uint32_t next_token_ = 1;
  // Counters only prove the random run reached spills, copy-on-write, prefix hits and window
  // drops; they do not affect the model.
  struct {
    uint64_t spills = 0, cow = 0, hits = 0, windows = 0;
  } stats_;
};

TEST(KvModel, RandomOperationsMatchTheReference) {
  struct Case {
    KvCacheDtype dtype;
    uint64_t resident_pages;
    uint32_t seed;
  } cases[] = {
      {KvCacheDtype::F32, 24, 1},
      {KvCacheDtype::F32, 8, 2},
      {KvCacheDtype::Int8, 24, 3},
      {KvCacheDtype::Fp8E4m3, 16, 4},
      {KvCacheDtype::Fp8E5m2, 16, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dtype " + std::to_string(static_cast<int>(c.dtype)) + " seed " + std::to_string(c.seed));
    Model model(c.dtype, c.resident_pages, c.seed);
    model.run(3000);
    // A fatal failure in one case stops the remaining cases, so one broken case does not bury its
    // first error under later ones.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
