/*
 * Implements slicing of NormalizedString and the cutting of a string into Splits by pattern spans.
 * split_by_spans first merges the spans into byte ranges according to the SplitBehavior, then
 * slices each non-empty range. Slicing carries origins along when the string is tracked.
 */
#include "lib/tokenizer/normalized.h"

#include <algorithm>

namespace tok {

// Requires begin <= end <= text.size(). start_origin is set from origin_at(begin), so an empty
// slice still records where it stood in the input.
NormalizedString NormalizedString::slice(size_t begin, size_t end) const {
  NormalizedString out;
  out.tracked = tracked;
  out.text.assign(text, begin, end - begin);
  if (tracked) {
    out.origin.assign(origin.begin() + begin, origin.begin() + end);
    out.start_origin = origin_at(begin);
  }
  return out;
}

void split_by_spans(const NormalizedString& s, const std::vector<PatternSpan>& spans, SplitBehavior behavior,
                    Splits& out) {
  // Ranges to keep, after merging according to the behaviour.
  thread_local std::vector<std::pair<uint32_t, uint32_t>> keep;
  // keep is a per-thread buffer reused across calls, so it must be emptied first.
  keep.clear();
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& sp : spans) keep.emplace_back(sp.begin, sp.end);
      break;
    case SplitBehavior::Removed:
      for (const auto& sp : spans) {
        if (!sp.is_match) keep.emplace_back(sp.begin, sp.end);
      }
      break;
    // Runs of spans with the same is_match merge into one range. For example, match, match,
    // non-match gives two ranges.
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& sp : spans) {
        if (sp.is_match == previous && !keep.empty()) {
          keep.back().second = sp.end;
        } else {
          keep.emplace_back(sp.begin, sp.end);
        }
        previous = sp.is_match;
      }
      break;
    }
    // A match directly after a non-match extends that range: a non-match "ab" followed by a match
    // "," gives "ab,". A match after another match starts its own range.
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& sp : spans) {
        if (sp.is_match && !previous && !keep.empty()) {
          keep.back().second = sp.end;
        } else {
          keep.emplace_back(sp.begin, sp.end);
        }
        previous = sp.is_match;
      }
      break;
    }
    // Walks the spans backwards so that a match directly before a non-match can be prepended to
    // it; the reverse then restores text order.
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous && !keep.empty()) {
          keep.back().first = it->begin;
        } else {
          keep.emplace_back(it->begin, it->end);
        }
        previous = it->is_match;
      }
      std::reverse(keep.begin(), keep.end());
      break;
    }
  }
  for (auto [b, e] : keep) {
    // The b < e test drops empty ranges, such as the single empty span produced for an empty text.
    if (b < e) out.push_back(Split{s.slice(b, e), std::nullopt});
  }
}

}  // namespace tok
