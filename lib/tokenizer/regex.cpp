/*
 * Wraps Oniguruma through onig_api. compile stores the regex_t in a Compiled that copies of a
 * Regex share, and the last copy frees it. find_all scans with a per-thread OnigRegion.
 * regex_spans and literal_spans turn matches into alternating non-match and match PatternSpans for
 * split_by_spans.
 */
#include "lib/tokenizer/regex.h"

#include "lib/tokenizer/onig_api.h"

#include <fmt/format.h>

#include "lib/base/display.h"

#include <mutex>

namespace tok {

struct Regex::Compiled {
  regex_t* re = nullptr;
  ~Compiled() {
    if (re) onig_api().free_regex(re);
  }
};

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const OnigApi& api = onig_api();
  // Compile errors pass their OnigErrorInfo so that the message can quote the offending part of
  // the pattern; search errors have none. n is the message length, and a non-positive n yields an
  // empty string.
  int n = info ? api.error_text(buf, code, info) : api.error_text(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

// One region per thread, reused across searches.
OnigRegion* thread_region() {
  struct Holder {
    // Each thread allocates its region on first use. The destructor releases it at thread exit,
    // and the argument 1 frees the region struct itself as well.
    OnigRegion* region = onig_api().region_new();
    ~Holder() { onig_api().region_free(region, 1); }
  };
  thread_local Holder holder;
  return holder.region;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  const OnigApi& api = onig_api();
  if (!api.ok()) return fail(api.load_error);
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = api.new_regex(&compiled->re, p, p + pattern.size(), ONIG_OPTION_NONE, api.utf8, api.syntax, &info);
  if (rc != ONIG_NORMAL) {
    // Clearing re makes ~Compiled skip free_regex for a pattern that did not compile.
    compiled->re = nullptr;
    return fail(fmt::format("invalid regular expression {}: {}", base::quoted(pattern), onig_message(rc, &info)));
  }
  Regex r;
  r.re_ = std::move(compiled);
  r.pattern_ = std::string(pattern);
  return r;
}

Result<Regex> Regex::literal(std::string_view literal) {
  std::string escaped;
  for (char c : literal) {
    // Each meta character gets a backslash: "a.b" becomes "a\.b".
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return compile(escaped);
}

Result<void> Regex::find_all(std::string_view text, std::vector<std::pair<uint32_t, uint32_t>>& out) const {
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = thread_region();
  size_t pos = 0;
  bool have_last = false;
  size_t last_end = 0;
  // The loop runs while pos equals text.size() so that an empty match at the very end can still be
  // found.
  while (pos <= text.size()) {
    int rc = onig_api().search(re_->re, begin, end, begin + pos, end, region, ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) return fail(fmt::format("regular expression {} failed: {}", base::quoted(pattern_), onig_message(rc, nullptr)));
    auto s = static_cast<size_t>(region->beg[0]);
    auto e = static_cast<size_t>(region->end[0]);
    // Example with pattern "x*" on "ab": the empty match at 0 is kept. The repeat at 0 is skipped
    // by moving one UTF-8 character ahead, then the matches at 1 and 2 are kept, giving (0,0),
    // (1,1), (2,2).
    if (s == e && have_last && last_end == e) {
      if (pos >= text.size()) break;
      pos += uni::utf8_len(static_cast<unsigned char>(text[pos]));
      continue;
    }
    pos = e;
    have_last = true;
    last_end = e;
    out.emplace_back(static_cast<uint32_t>(s), static_cast<uint32_t>(e));
  }
  return {};
}

Result<void> regex_spans(const Regex& re, std::string_view text, std::vector<PatternSpan>& out) {
  if (text.empty()) {
    out.push_back({0, 0, false});
    return {};
  }
  thread_local std::vector<std::pair<uint32_t, uint32_t>> matches;
  matches.clear();
  if (auto r = re.find_all(text, matches); !r) return r;
  uint32_t prev = 0;
  for (auto [s, e] : matches) {
    // The text between the previous match and this one becomes a non-match span. Adjacent matches
    // produce none.
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({prev, static_cast<uint32_t>(text.size()), false});
  return {};
}

void literal_spans(std::string_view literal, std::string_view text, std::vector<PatternSpan>& out) {
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  size_t prev = 0;
  // Each search resumes after the previous match, so matches never overlap: literal "aa" in "aaa"
  // gives the match [0,2) and the non-match [2,3).
  size_t at = text.find(literal);
  while (at != std::string_view::npos) {
    if (prev != at) out.push_back({static_cast<uint32_t>(prev), static_cast<uint32_t>(at), false});
    out.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(at + literal.size()), true});
    prev = at + literal.size();
    at = text.find(literal, prev);
  }
  if (prev != text.size()) out.push_back({static_cast<uint32_t>(prev), static_cast<uint32_t>(text.size()), false});
}

}  // namespace tok
