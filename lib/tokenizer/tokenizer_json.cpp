// Reading tokenizer.json into a Tokenizer.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "lib/base/display.h"
#include "lib/base/error.h"
#include "lib/base/mmap_file.h"
#include "lib/json/reader.h"
#include "lib/json/value.h"
#include "lib/tokenizer/tokenizer.h"

namespace tok {

namespace {

using json::JsonValue;

// A JSON object being read, with the dotted path used in messages.
class Obj {
 public:
  // Holds `v` by reference, so an Obj must not outlive the parsed document. Obj values are made
  // through `object`, which checks that `v` is a JSON object, and the members below rely on that.
  Obj(const JsonValue& v, std::string path) : v_(v), path_(std::move(path)) {}

  // Prefixes `what` with this object's path: path "model" gives "model: " followed by `what`.
  std::unexpected<Error> err(std::string_view what) const { return fail(fmt::format("{}: {}", path_, what)); }
  // A member's path: "model" and "vocab" give "model.vocab"; at an empty path the key stands
  // alone.
  std::string sub(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  // The member, or null when absent or JSON null.
  const JsonValue* get(std::string_view key) const {
    // Absent and null are the same to every reader below, so an explicit null takes the fallback.
    const JsonValue* m = v_.as_object().find(key);
    return m && !m->is_null() ? m : nullptr;
  }
  Result<const JsonValue*> require(std::string_view key) const {
    const JsonValue* m = get(key);
    if (!m) return fail(fmt::format("{}: missing field {}", path_, base::quoted(key)));
    return m;
  }
  Result<bool> boolean(std::string_view key, bool fallback) const {
    const JsonValue* m = get(key);
    if (!m) return fallback;
    // A present value of the wrong type is an error and never falls back: the string "true" fails
    // here.
    if (!m->is_bool()) return fail(fmt::format("{}: expected a boolean", sub(key)));
    return m->as_bool();
  }
  Result<std::optional<std::string>> opt_string(std::string_view key) const {
    const JsonValue* m = get(key);
    if (!m) return std::optional<std::string>();
    if (!m->is_string()) return fail(fmt::format("{}: expected a string", sub(key)));
    return std::optional<std::string>(m->as_string());
  }
  Result<std::string> string(std::string_view key, std::string_view fallback) const {
    auto s = opt_string(key);
    if (!s) return std::unexpected(s.error());
    return s->value_or(std::string(fallback));
  }
  Result<std::optional<uint64_t>> opt_uint(std::string_view key) const {
    const JsonValue* m = get(key);
    if (!m) return std::optional<uint64_t>();
    // Negative numbers, and any other number `is_u64` rejects, fail instead of being converted.
    if (!m->is_number() || !m->as_number().is_u64()) {
      return fail(fmt::format("{}: expected a non-negative integer", sub(key)));
    }
    return std::optional<uint64_t>(m->as_number().u64());
  }
  Result<const JsonValue::Array*> array(std::string_view key) const {
    auto m = require(key);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_array()) return fail(fmt::format("{}: expected an array", sub(key)));
    return &(*m)->as_array();
  }
  // A single character given as a string.
  Result<char32_t> character(std::string_view key, char32_t fallback) const {
    auto s = opt_string(key);
    if (!s) return std::unexpected(s.error());
    if (!*s) return fallback;
    // Exactly one code point is accepted. The string must be non-empty, and `next_char` advances
    // `i` past the first character, which must land on the string's end. "ab" stops at 1 of 2 and
    // fails.
    size_t i = 0;
    if ((*s)->empty()) return fail(fmt::format("{}: expected one character", sub(key)));
    char32_t c = uni::next_char(**s, i);
    if (i != (*s)->size()) return fail(fmt::format("{}: expected one character", sub(key)));
    return c;
  }
  const std::string& path() const { return path_; }

 private:
  const JsonValue& v_;
  std::string path_;
};

// Every Obj is made here, after the object check.
Result<Obj> object(const JsonValue& v, std::string path) {
  if (!v.is_object()) return fail(fmt::format("{}: expected an object", path));
  return Obj(v, std::move(path));
}

// A missing or null type fails with its own message; a type that is not a string fails inside
// `opt_string`.
Result<std::string> type_of(const Obj& o) {
  auto t = o.opt_string("type");
  if (!t) return std::unexpected(t.error());
  if (!*t) return fail(fmt::format("{}: missing field \"type\"", o.path()));
  return **t;
}

std::unexpected<Error> unknown_type(const Obj& o, const std::string& type) {
  return fail(fmt::format("{}: unknown type {}", o.path(), base::quoted(type)));
}

// The pattern is an object with a String or Regex member. String is tried first, so it wins when
// both are strings, and a member of the wrong type counts as absent.
Result<Pattern> pattern(const Obj& o) {
  auto m = o.require("pattern");
  if (!m) return std::unexpected(m.error());
  auto p = object(**m, o.sub("pattern"));
  if (!p) return std::unexpected(p.error());
  if (auto s = p->get("String"); s && s->is_string()) return Pattern{Pattern::Kind::String, s->as_string()};
  if (auto r = p->get("Regex"); r && r->is_string()) return Pattern{Pattern::Kind::Regex, r->as_string()};
  return p->err("expected {\"String\": ...} or {\"Regex\": ...}");
}

Result<SplitBehavior> behavior(const Obj& o, std::string_view key, SplitBehavior fallback) {
  auto s = o.opt_string(key);
  if (!s) return std::unexpected(s.error());
  if (!*s) return fallback;
  // Names match exactly and are case-sensitive; the fallback applies only when the key is absent
  // or null.
  static const std::pair<std::string_view, SplitBehavior> names[] = {
      {"Removed", SplitBehavior::Removed},
      {"Isolated", SplitBehavior::Isolated},
      {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", SplitBehavior::MergedWithNext},
      {"Contiguous", SplitBehavior::Contiguous}};
  for (const auto& [name, b] : names) {
    if (**s == name) return b;
  }
  return fail(fmt::format("{}: unknown split behavior {}", o.sub(key), base::quoted(**s)));
}

Result<PrependScheme> prepend_scheme(const Obj& o) {
  auto s = o.opt_string("prepend_scheme");
  if (!s) return std::unexpected(s.error());
  if (!*s) {
    // Older files say add_prefix_space instead.
    auto add = o.boolean("add_prefix_space", true);
    if (!add) return std::unexpected(add.error());
    return *add ? PrependScheme::Always : PrependScheme::Never;
  }
  if (**s == "always") return PrependScheme::Always;
  if (**s == "never") return PrependScheme::Never;
  if (**s == "first") return PrependScheme::First;
  return fail(fmt::format("{}: unknown prepend scheme {}", o.sub("prepend_scheme"), base::quoted(**s)));
}

Result<std::string> base64_decode(std::string_view in, const std::string& path) {
  // Index of a character in the standard base64 alphabet, or -1; whitespace and line breaks are
  // therefore rejected.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Every four characters give three bytes.
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  // Each character adds 6 bits, and a byte is emitted once 8 are held, leaving 0 to 6 bits
  // pending. Example: 2 characters hold 12 bits, give one byte and drop the last 4. Bits shifted
  // off the top of `acc` were already emitted, and the mask keeps only the next byte.
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = value(in[i]);
    if (v < 0) return fail(fmt::format("{}: invalid base64", path));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // From the first '=' on, only '=' may follow; any other character fails.
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return fail(fmt::format("{}: invalid base64", path));
  }
  return out;
}

// Runs `read` on each element of the array at `key`.
template <class T, class F>
Result<std::vector<T>> each(const Obj& o, std::string_view key, F&& read) {
  auto arr = o.array(key);
  if (!arr) return std::unexpected(arr.error());
  std::vector<T> out;
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    // Elements get indexed paths such as "normalizer.normalizers[2]"; the first element that fails
    // stops the read.
    auto item = read((**arr)[i], fmt::format("{}[{}]", o.sub(key), i));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Normalizers

Result<NormalizerPtr> read_normalizer(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  auto type = type_of(*o);
  if (!type) return std::unexpected(type.error());
  // Type names are matched exactly; any other name ends in `unknown_type`.
  const std::string& t = *type;
  if (t == "NFC") return unicode_normalizer(UnicodeForm::NFC);
  if (t == "NFD") return unicode_normalizer(UnicodeForm::NFD);
  if (t == "NFKC") return unicode_normalizer(UnicodeForm::NFKC);
  if (t == "NFKD") return unicode_normalizer(UnicodeForm::NFKD);
  if (t == "Lowercase") return lowercase_normalizer();
  if (t == "StripAccents") return strip_accents_normalizer();
  if (t == "Strip") {
    // Both flags default to true and are read before either error is checked, so when both are bad
    // the left one's error is reported.
    auto left = o->boolean("strip_left", true);
    auto right = o->boolean("strip_right", true);
    if (!left) return std::unexpected(left.error());
    if (!right) return std::unexpected(right.error());
    return strip_normalizer(*left, *right);
  }
  if (t == "Replace") {
    auto p = pattern(*o);
    if (!p) return std::unexpected(p.error());
    // content defaults to the empty string.
    auto content = o->string("content", "");
    if (!content) return std::unexpected(content.error());
    return replace_normalizer(*p, std::move(*content));
  }
  if (t == "Prepend") {
    auto p = o->string("prepend", "");
    if (!p) return std::unexpected(p.error());
    return prepend_normalizer(std::move(*p));
  }
  if (t == "BertNormalizer") {
    BertNormalizerOptions opts;
    auto clean = o->boolean("clean_text", true);
    auto chinese = o->boolean("handle_chinese_chars", true);
    auto lower = o->boolean("lowercase", true);
    if (!clean) return std::unexpected(clean.error());
    if (!chinese) return std::unexpected(chinese.error());
    if (!lower) return std::unexpected(lower.error());
    opts.clean_text = *clean;
    opts.handle_chinese_chars = *chinese;
    opts.lowercase = *lower;
    // strip_accents is set only when given; absent or null leaves the default of
    // BertNormalizerOptions.
    if (const JsonValue* s = o->get("strip_accents")) {
      if (!s->is_bool()) return fail(fmt::format("{}: expected a boolean", o->sub("strip_accents")));
      opts.strip_accents = s->as_bool();
    }
    return bert_normalizer(opts);
  }
  if (t == "Precompiled") {
    // A missing map reads as the empty string. It decodes to no bytes and so takes the empty-map
    // branch below.
    auto map = o->string("precompiled_charsmap", "");
    if (!map) return std::unexpected(map.error());
    auto bytes = base64_decode(*map, o->sub("precompiled_charsmap"));
    if (!bytes) return std::unexpected(bytes.error());
    // An empty map (some converted tokenizers carry one) changes nothing.
    if (bytes->empty()) return sequence_normalizer({});
    auto n = precompiled_normalizer(*bytes);
    // The map parser's message gets the field's path in front.
    if (!n) return fail(fmt::format("{}: {}", o->sub("precompiled_charsmap"), n.error().message));
    return n;
  }
  if (t == "Sequence") {
    // Members are read recursively by this same function, each under its indexed path.
    auto items = each<NormalizerPtr>(*o, "normalizers", read_normalizer);
    if (!items) return std::unexpected(items.error());
    return sequence_normalizer(std::move(*items));
  }
  return unknown_type(*o, t);
}

// ---------------------------------------------------------------------------
// Pre-tokenizers

Result<PreTokenizerPtr> read_pre_tokenizer(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  auto type = type_of(*o);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "ByteLevel") {
    // add_prefix_space and use_regex both default to true.
    auto prefix = o->boolean("add_prefix_space", true);
    auto regex = o->boolean("use_regex", true);
    if (!prefix) return std::unexpected(prefix.error());
    if (!regex) return std::unexpected(regex.error());
    return byte_level_pre_tokenizer(*prefix, *regex);
  }
  if (t == "Split") {
    auto p = pattern(*o);
    if (!p) return std::unexpected(p.error());
    // behavior defaults to Isolated and invert to false.
    auto b = behavior(*o, "behavior", SplitBehavior::Isolated);
    if (!b) return std::unexpected(b.error());
    auto invert = o->boolean("invert", false);
    if (!invert) return std::unexpected(invert.error());
    return split_pre_tokenizer(*p, *b, *invert);
  }
  if (t == "Whitespace") return whitespace_pre_tokenizer();
  if (t == "WhitespaceSplit") return whitespace_split_pre_tokenizer();
  if (t == "BertPreTokenizer") return bert_pre_tokenizer();
  if (t == "UnicodeScripts") return unicode_scripts_pre_tokenizer();
  if (t == "Metaspace") {
    // The replacement defaults to U+2581 and must be a single character; split defaults to true.
    auto rep = o->character("replacement", U'\u2581');
    if (!rep) return std::unexpected(rep.error());
    auto scheme = prepend_scheme(*o);
    if (!scheme) return std::unexpected(scheme.error());
    auto split = o->boolean("split", true);
    if (!split) return std::unexpected(split.error());
    return metaspace_pre_tokenizer(*rep, *scheme, *split);
  }
  if (t == "Digits") {
    auto individual = o->boolean("individual_digits", false);
    if (!individual) return std::unexpected(individual.error());
    return digits_pre_tokenizer(*individual);
  }
  if (t == "Punctuation") {
    auto b = behavior(*o, "behavior", SplitBehavior::Isolated);
    if (!b) return std::unexpected(b.error());
    return punctuation_pre_tokenizer(*b);
  }
  if (t == "CharDelimiterSplit") {
    // The delimiter defaults to a space and must be a single character.
    auto d = o->character("delimiter", U' ');
    if (!d) return std::unexpected(d.error());
    return char_delimiter_pre_tokenizer(*d);
  }
  if (t == "Sequence") {
    auto items = each<PreTokenizerPtr>(*o, "pretokenizers", read_pre_tokenizer);
    if (!items) return std::unexpected(items.error());
    return sequence_pre_tokenizer(std::move(*items));
  }
  return unknown_type(*o, t);
}

// ---------------------------------------------------------------------------
// Post-processors

Result<uint32_t> token_id(const JsonValue& v, const std::string& path) {
  // An id must be an integer from 0 to 4294967295 so that it fits uint32_t: 4294967296 and -1 both
  // fail.
  if (!v.is_number() || !v.as_number().is_u64() || v.as_number().u64() > 0xFFFFFFFFull) {
    return fail(fmt::format("{}: expected a token id", path));
  }
  return static_cast<uint32_t>(v.as_number().u64());
}

// BertProcessing's ["[SEP]", 102].
Result<uint32_t> token_pair_id(const Obj& o, std::string_view key) {
  auto m = o.require(key);
  if (!m) return std::unexpected(m.error());
  // Needs exactly two elements with a string first. Nothing is compared with the string; only the
  // id is returned.
  if (!(*m)->is_array() || (*m)->as_array().size() != 2 || !(*m)->as_array()[0].is_string()) {
    return fail(fmt::format("{}: expected [token, id]", o.sub(key)));
  }
  return token_id((*m)->as_array()[1], o.sub(key));
}

Result<TemplatePiece> template_piece(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  // SpecialToken is checked before Sequence, so an object with both is read as a special token.
  if (const JsonValue* s = o->get("SpecialToken")) {
    auto so = object(*s, o->sub("SpecialToken"));
    if (!so) return std::unexpected(so.error());
    auto id = so->opt_string("id");
    if (!id) return std::unexpected(id.error());
    if (!*id) return so->err("missing field \"id\"");
    return TemplatePiece{TemplatePiece::Kind::SpecialToken, **id};
  }
  if (const JsonValue* s = o->get("Sequence")) {
    auto so = object(*s, o->sub("Sequence"));
    if (!so) return std::unexpected(so.error());
    // A Sequence without an id means A; only "A" and "B" are known.
    auto id = so->string("id", "A");
    if (!id) return std::unexpected(id.error());
    if (*id == "A") return TemplatePiece{TemplatePiece::Kind::SequenceA, {}};
    if (*id == "B") return TemplatePiece{TemplatePiece::Kind::SequenceB, {}};
    return fail(fmt::format("{}: unknown sequence {}", so->sub("id"), base::quoted(*id)));
  }
  return o->err("expected {\"SpecialToken\": ...} or {\"Sequence\": ...}");
}

Result<PostProcessorPtr> read_post_processor(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  auto type = type_of(*o);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "TemplateProcessing") {
    auto single = each<TemplatePiece>(*o, "single", template_piece);
    if (!single) return std::unexpected(single.error());
    std::vector<TemplatePiece> pair;
    // pair is optional; absent or null leaves it empty.
    if (o->get("pair")) {
      auto p = each<TemplatePiece>(*o, "pair", template_piece);
      if (!p) return std::unexpected(p.error());
      pair = std::move(*p);
    }
    std::map<std::string, TemplateSpecialToken> specials;
    if (const JsonValue* st = o->get("special_tokens")) {
      auto so = object(*st, o->sub("special_tokens"));
      if (!so) return std::unexpected(so.error());
      // Each entry is stored under its own "id" field, falling back to its member name; when two
      // entries share an id, the later one in iteration order replaces the earlier.
      for (const auto& [name, value] : st->as_object()) {
        auto entry = object(value, so->sub(name));
        if (!entry) return std::unexpected(entry.error());
        auto ids = each<uint32_t>(*entry, "ids", token_id);
        if (!ids) return std::unexpected(ids.error());
        auto id = entry->string("id", name);
        if (!id) return std::unexpected(id.error());
        specials[*id] = TemplateSpecialToken{std::move(*ids)};
      }
    }
    auto r = template_processing(std::move(*single), std::move(pair), std::move(specials));
    // Errors from building the template get the object's path in front.
    if (!r) return o->err(r.error().message);
    return r;
  }
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    // sep is read and checked before cls, so when both are bad the error names sep.
    auto sep = token_pair_id(*o, "sep");
    if (!sep) return std::unexpected(sep.error());
    auto cls = token_pair_id(*o, "cls");
    if (!cls) return std::unexpected(cls.error());
    // Both types read the same fields and differ only in the processor built.
    return t == "BertProcessing" ? bert_processing(*sep, *cls) : roberta_processing(*sep, *cls);
  }
  if (t == "ByteLevel") return byte_level_processing();
  if (t == "Sequence") {
    auto items = each<PostProcessorPtr>(*o, "processors", read_post_processor);
    if (!items) return std::unexpected(items.error());
    return sequence_processing(std::move(*items));
  }
  return unknown_type(*o, t);
}

// ---------------------------------------------------------------------------
// Decoders

Result<DecoderPtr> read_decoder(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  auto type = type_of(*o);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "ByteLevel") return byte_level_decoder();
  if (t == "Metaspace") {
    auto rep = o->character("replacement", U'\u2581');
    if (!rep) return std::unexpected(rep.error());
    auto scheme = prepend_scheme(*o);
    if (!scheme) return std::unexpected(scheme.error());
    return metaspace_decoder(*rep, *scheme);
  }
  if (t == "WordPiece") {
    // prefix defaults to "##" and cleanup to true.
    auto prefix = o->string("prefix", "##");
    auto cleanup = o->boolean("cleanup", true);
    if (!prefix) return std::unexpected(prefix.error());
    if (!cleanup) return std::unexpected(cleanup.error());
    return wordpiece_decoder(std::move(*prefix), *cleanup);
  }
  if (t == "BPEDecoder") {
    // suffix defaults to "</w>".
    auto suffix = o->string("suffix", "</w>");
    if (!suffix) return std::unexpected(suffix.error());
    return bpe_decoder(std::move(*suffix));
  }
  if (t == "ByteFallback") return byte_fallback_decoder();
  if (t == "Fuse") return fuse_decoder();
  if (t == "Strip") {
    // content defaults to a space; start and stop must be non-negative integers and default to 0.
    auto content = o->character("content", U' ');
    if (!content) return std::unexpected(content.error());
    auto start = o->opt_uint("start");
    auto stop = o->opt_uint("stop");
    if (!start) return std::unexpected(start.error());
    if (!stop) return std::unexpected(stop.error());
    return strip_decoder(*content, start->value_or(0), stop->value_or(0));
  }
  if (t == "Replace") {
    auto p = pattern(*o);
    if (!p) return std::unexpected(p.error());
    auto content = o->string("content", "");
    if (!content) return std::unexpected(content.error());
    return replace_decoder(*p, std::move(*content));
  }
  if (t == "CTC") {
    // Defaults: pad token "<pad>", word delimiter "|", cleanup on.
    auto pad = o->string("pad_token", "<pad>");
    auto delim = o->string("word_delimiter_token", "|");
    auto cleanup = o->boolean("cleanup", true);
    if (!pad) return std::unexpected(pad.error());
    if (!delim) return std::unexpected(delim.error());
    if (!cleanup) return std::unexpected(cleanup.error());
    return ctc_decoder(std::move(*pad), std::move(*delim), *cleanup);
  }
  if (t == "Sequence") {
    auto items = each<DecoderPtr>(*o, "decoders", read_decoder);
    if (!items) return std::unexpected(items.error());
    return sequence_decoder(std::move(*items));
  }
  return unknown_type(*o, t);
}

// ---------------------------------------------------------------------------
// Models

Result<VocabEntries> vocab_object(const Obj& o) {
  auto m = o.require("vocab");
  if (!m) return std::unexpected(m.error());
  // The vocab must be an object mapping each token to its id. Entries keep the object's iteration
  // order, and each id must fit uint32_t. An error names the vocab field, not the token.
  if (!(*m)->is_object()) return fail(fmt::format("{}: expected an object of token ids", o.sub("vocab")));
  VocabEntries entries;
  entries.reserve((*m)->as_object().size());
  for (const auto& [token, id] : (*m)->as_object()) {
    auto i = token_id(id, o.sub("vocab"));
    if (!i) return std::unexpected(i.error());
    entries.emplace_back(token, *i);
  }
  return entries;
}

Result<std::vector<std::pair<std::string, std::string>>> merges_of(const Obj& o) {
  auto arr = o.array("merges");
  if (!arr) return std::unexpected(arr.error());
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve((*arr)->size());
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    const JsonValue& m = (**arr)[i];
    if (m.is_string()) {
      const std::string& s = m.as_string();
      // Split at the first space: "a b c" gives "a" and "b c". The array form allows tokens that
      // contain spaces.
      size_t space = s.find(' ');
      if (space == std::string::npos) {
        return fail(fmt::format("{}[{}]: a merge needs two tokens separated by a space", o.sub("merges"), i));
      }
      merges.emplace_back(s.substr(0, space), s.substr(space + 1));
    } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() &&
               m.as_array()[1].is_string()) {
      merges.emplace_back(m.as_array()[0].as_string(), m.as_array()[1].as_string());
    } else {
      return fail(fmt::format("{}[{}]: expected \"a b\" or [\"a\", \"b\"]", o.sub("merges"), i));
    }
  }
  return merges;
}

Result<ModelPtr> read_model(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  auto declared = o->opt_string("type");
  if (!declared) return std::unexpected(declared.error());
  std::string t;
  // A given type is used as stated, while a type that is not a string fails above.
  if (*declared) {
    t = **declared;
  } else {
    // Files written before models carried a type: tell them apart by shape.
    const JsonValue* vocab = o->get("vocab");
    // Checked in this order: merges means BPE, an array vocab means Unigram, a WordPiece-only key
    // means WordPiece, and anything else is WordLevel.
    if (o->get("merges")) {
      t = "BPE";
    } else if (vocab && vocab->is_array()) {
      t = "Unigram";
    } else if (o->get("continuing_subword_prefix") || o->get("max_input_chars_per_word")) {
      t = "WordPiece";
    } else {
      t = "WordLevel";
    }
  }
  if (t == "BPE") {
    auto vocab = vocab_object(*o);
    if (!vocab) return std::unexpected(vocab.error());
    auto merges = merges_of(*o);
    if (!merges) return std::unexpected(merges.error());
    BpeOptions opts;
    auto unk = o->opt_string("unk_token");
    auto prefix = o->opt_string("continuing_subword_prefix");
    auto suffix = o->opt_string("end_of_word_suffix");
    auto fuse = o->boolean("fuse_unk", false);
    auto fallback = o->boolean("byte_fallback", false);
    auto ignore = o->boolean("ignore_merges", false);
    // Every field is read first; errors are then reported in field order, strings before booleans.
    for (auto* r : {&unk, &prefix, &suffix}) {
      if (!*r) return std::unexpected(r->error());
    }
    for (auto* r : {&fuse, &fallback, &ignore}) {
      if (!*r) return std::unexpected(r->error());
    }
    opts.unk_token = *unk;
    opts.continuing_subword_prefix = *prefix;
    opts.end_of_word_suffix = *suffix;
    opts.fuse_unk = *fuse;
    opts.byte_fallback = *fallback;
    opts.ignore_merges = *ignore;
    auto m = bpe_model(std::move(*vocab), *merges, std::move(opts));
    // Errors from building the model get the model's path in front; the other model types do the
    // same.
    if (!m) return o->err(m.error().message);
    return m;
  }
  if (t == "WordPiece") {
    auto vocab = vocab_object(*o);
    if (!vocab) return std::unexpected(vocab.error());
    WordPieceOptions opts;
    // Defaults: unk "[UNK]", prefix "##" and, below, at most 100 characters per word.
    auto unk = o->string("unk_token", "[UNK]");
    auto prefix = o->string("continuing_subword_prefix", "##");
    auto max = o->opt_uint("max_input_chars_per_word");
    if (!unk) return std::unexpected(unk.error());
    if (!prefix) return std::unexpected(prefix.error());
    if (!max) return std::unexpected(max.error());
    opts.unk_token = std::move(*unk);
    opts.continuing_subword_prefix = std::move(*prefix);
    opts.max_input_chars_per_word = max->value_or(100);
    auto m = wordpiece_model(std::move(*vocab), std::move(opts));
    if (!m) return o->err(m.error().message);
    return m;
  }
  if (t == "WordLevel") {
    auto vocab = vocab_object(*o);
    if (!vocab) return std::unexpected(vocab.error());
    // unk_token defaults to "<unk>".
    auto unk = o->string("unk_token", "<unk>");
    if (!unk) return std::unexpected(unk.error());
    auto m = wordlevel_model(std::move(*vocab), std::move(*unk));
    if (!m) return o->err(m.error().message);
    return m;
  }
  if (t == "Unigram") {
    auto arr = o->array("vocab");
    if (!arr) return std::unexpected(arr.error());
    std::vector<std::pair<std::string, double>> pieces;
    pieces.reserve((*arr)->size());
    for (size_t i = 0; i < (*arr)->size(); ++i) {
      const JsonValue& e = (**arr)[i];
      // Each element must be a two-element array of a string and a number; the pieces keep the
      // array's order.
      if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() || !e.as_array()[1].is_number()) {
        return fail(fmt::format("{}[{}]: expected [piece, score]", o->sub("vocab"), i));
      }
      // Scores are read as doubles, whatever the JSON number's form.
      pieces.emplace_back(e.as_array()[0].as_string(), e.as_array()[1].as_number().as_f64());
    }
    auto unk = o->opt_uint("unk_id");
    if (!unk) return std::unexpected(unk.error());
    auto fallback = o->boolean("byte_fallback", false);
    if (!fallback) return std::unexpected(fallback.error());
    std::optional<size_t> unk_id;
    // Without unk_id the model gets no unknown id.
    if (*unk) unk_id = static_cast<size_t>(**unk);
    auto m = unigram_model(std::move(pieces), unk_id, *fallback);
    if (!m) return o->err(m.error().message);
    return m;
  }
  return unknown_type(*o, t);
}

// ---------------------------------------------------------------------------
// Added tokens, truncation, padding

Result<AddedToken> read_added_token(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  AddedToken t;
  auto content = o->opt_string("content");
  if (!content) return std::unexpected(content.error());
  if (!*content) return o->err("missing field \"content\"");
  t.content = std::move(**content);
  // special is read before normalized because normalized defaults to its inverse: a special token
  // is not normalized unless the file says so.
  auto special = o->boolean("special", false);
  if (!special) return std::unexpected(special.error());
  t.special = *special;
  auto single = o->boolean("single_word", false);
  auto lstrip = o->boolean("lstrip", false);
  auto rstrip = o->boolean("rstrip", false);
  auto normalized = o->boolean("normalized", !t.special);
  // All four flags are read before any error is checked; the first bad one in this order is
  // reported.
  for (auto* r : {&single, &lstrip, &rstrip, &normalized}) {
    if (!*r) return std::unexpected(r->error());
  }
  t.single_word = *single;
  t.lstrip = *lstrip;
  t.rstrip = *rstrip;
  t.normalized = *normalized;
  return t;
}

Result<Side> side(const Obj& o, std::string_view key) {
  // A missing direction means Right; the names are case-sensitive.
  auto s = o.string(key, "Right");
  if (!s) return std::unexpected(s.error());
  if (*s == "Right") return Side::Right;
  if (*s == "Left") return Side::Left;
  return fail(fmt::format("{}: unknown direction {}", o.sub(key), base::quoted(*s)));
}

Result<TruncationParams> read_truncation(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  TruncationParams p;
  auto max = o->opt_uint("max_length");
  if (!max) return std::unexpected(max.error());
  // Defaults: max_length 512, LongestFirst, Right.
  p.max_length = max->value_or(512);
  auto strategy = o->string("strategy", "LongestFirst");
  if (!strategy) return std::unexpected(strategy.error());
  if (*strategy == "LongestFirst") {
    p.strategy = TruncationStrategy::LongestFirst;
  } else if (*strategy == "OnlyFirst") {
    p.strategy = TruncationStrategy::OnlyFirst;
  } else if (*strategy == "OnlySecond") {
    p.strategy = TruncationStrategy::OnlySecond;
  } else {
    return fail(fmt::format("{}: unknown strategy {}", o->sub("strategy"), base::quoted(*strategy)));
  }
  auto dir = side(*o, "direction");
  if (!dir) return std::unexpected(dir.error());
  p.direction = *dir;
  return p;
}

Result<PaddingParams> read_padding(const JsonValue& v, const std::string& path) {
  auto o = object(v, path);
  if (!o) return std::unexpected(o.error());
  PaddingParams p;
  // A missing strategy means BatchLongest, which leaves fixed_length unset, so `finish_encoding`
  // pads only up to a multiple. {"Fixed": n} needs an integer that fits uint32_t. The doubled
  // braces print one literal brace each.
  if (const JsonValue* s = o->get("strategy")) {
    if (s->is_object()) {
      const JsonValue* fixed = s->as_object().find("Fixed");
      if (!fixed) return fail(fmt::format("{}: expected \"BatchLongest\" or {{\"Fixed\": n}}", o->sub("strategy")));
      auto n = token_id(*fixed, o->sub("strategy.Fixed"));
      if (!n) return std::unexpected(n.error());
      p.fixed_length = *n;
    } else if (!s->is_string() || s->as_string() != "BatchLongest") {
      return fail(fmt::format("{}: expected \"BatchLongest\" or {{\"Fixed\": n}}", o->sub("strategy")));
    }
  }
  auto dir = side(*o, "direction");
  if (!dir) return std::unexpected(dir.error());
  p.direction = *dir;
  auto multiple = o->opt_uint("pad_to_multiple_of");
  if (!multiple) return std::unexpected(multiple.error());
  // 0 is stored as given; `finish_encoding` treats it as no rounding.
  if (*multiple) p.pad_to_multiple_of = static_cast<size_t>(**multiple);
  auto pad = o->opt_uint("pad_id");
  if (!pad) return std::unexpected(pad.error());
  p.pad_id = static_cast<uint32_t>(pad->value_or(0));
  return p;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error().to_string());
  auto root = object(*doc, "tokenizer");
  if (!root) return std::unexpected(root.error());
  // A missing version is accepted; any given version other than "1.0" fails, and one that is not a
  // string fails as a type error.
  if (auto version = root->opt_string("version"); !version) {
    return std::unexpected(version.error());
  } else if (*version && **version != "1.0") {
    return fail(fmt::format("unsupported tokenizer.json version {}", base::quoted(**version)));
  }
  TokenizerParts parts;
  // model is required and read first. The optional parts follow in a fixed order, and the first
  // failure ends the read with its dotted path.
  auto model = root->require("model");
  if (!model) return std::unexpected(model.error());
  auto m = read_model(**model, "model");
  if (!m) return std::unexpected(m.error());
  parts.model = std::move(*m);
  if (const JsonValue* v = root->get("normalizer")) {
    auto n = read_normalizer(*v, "normalizer");
    if (!n) return std::unexpected(n.error());
    parts.normalizer = std::move(*n);
  }
  if (const JsonValue* v = root->get("pre_tokenizer")) {
    auto p = read_pre_tokenizer(*v, "pre_tokenizer");
    if (!p) return std::unexpected(p.error());
    parts.pre_tokenizer = std::move(*p);
  }
  if (const JsonValue* v = root->get("post_processor")) {
    auto p = read_post_processor(*v, "post_processor");
    if (!p) return std::unexpected(p.error());
    parts.post_processor = std::move(*p);
  }
  if (const JsonValue* v = root->get("decoder")) {
    auto d = read_decoder(*v, "decoder");
    if (!d) return std::unexpected(d.error());
    parts.decoder = std::move(*d);
  }
  // added_tokens keep file order; `build` then resolves them against the model and normalizer.
  if (root->get("added_tokens")) {
    auto added = each<AddedToken>(*root, "added_tokens", read_added_token);
    if (!added) return std::unexpected(added.error());
    parts.added_tokens = std::move(*added);
  }
  if (const JsonValue* v = root->get("truncation")) {
    auto t = read_truncation(*v, "truncation");
    if (!t) return std::unexpected(t.error());
    parts.truncation = *t;
  }
  if (const JsonValue* v = root->get("padding")) {
    auto p = read_padding(*v, "padding");
    if (!p) return std::unexpected(p.error());
    parts.padding = *p;
  }
  return build(std::move(parts));
}

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  // The file is mapped, not read. A missing file fails here with the OS error text, e.g. "No such
  // file or directory (os error 2)" after "cannot read" and the path.
  auto mapped = base::MappedFile::open(path);
  if (!mapped) return fail(fmt::format("cannot read {}: {}", path, base::os_error_text(mapped.error())));
  // Checked before any byte is parsed: a 512 MiB file of 536870912 bytes is refused, while one of
  // exactly 268435456 bytes goes on to the parser.
  if (mapped->size() > kMaxFileBytes) {
    return fail(fmt::format("{} is {} bytes, more than the {} bytes (256 MiB) a tokenizer file may have", path,
                            mapped->size(), kMaxFileBytes));
  }
  auto t = from_json(mapped->text());
  // Parse and build errors get the path in front.
  if (!t) return fail(fmt::format("{}: {}", path, t.error().message));
  return t;
}

}  // namespace tok
