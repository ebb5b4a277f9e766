#!/usr/bin/python3
"""Writes the small tokenizer.json fixtures of the tokenizer tests.

One file per family of tokenizers that models ship:
  byte_level_bpe.json      byte-level BPE behind a split regex, NFC, chat special tokens
  sentencepiece_bpe.json   BPE with byte fallback behind Metaspace (Llama-2 style)
  wordpiece_bert.json      WordPiece with the BERT normalizer and pre-tokenizer
  unigram_precompiled.json Unigram with a SentencePiece precompiled character map
  wordlevel.json           WordLevel behind Whitespace, Digits and Punctuation

Merges come from a small BPE trainer below; the Unigram pieces, scores and the
precompiled character map come from SentencePiece itself (Debian's
python3-sentencepiece), trained on the corpus below with a custom
normalization rule table. Deterministic; run it from this folder.
"""
import collections
import io
import json
import os
import re
import tempfile
import unicodedata

CORPUS = """
The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs away.
Tokenizers split text into pieces: words, subwords and bytes. They're fast and they can't fail.
I'm reading the documentation, and it's clear that we've got work to do.
def tokenize(text):
    return [piece for piece in text.split() if piece]

for i in range(10):
    print(i * 2, "hello world")
café naïve résumé déjà vu — «guillemets» and “quotes”.
Der Käse ist gut. Ça va très bien, merci.
東京は日本の首都です。今日は良い天気ですね。
中文文本测试，我们的模型很好。
Привет, мир! Как дела сегодня?
Numbers like 2024, 3.14159 and 1,000,000 appear in text.
hello hello hello world world the the the and and of of to to in in
""" * 3

HERE = os.path.dirname(os.path.abspath(__file__))


def byte_symbols():
    keep = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return [table[b] for b in range(256)]


def train_bpe(words, merges_wanted, vocab):
    """Classic BPE training on word counts; words are tuples of symbols."""
    counts = collections.Counter(words)
    words = {w: c for w, c in counts.items()}
    merges = []
    for _ in range(merges_wanted):
        pairs = collections.Counter()
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += c
        if not pairs:
            break
        (a, b), n = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        if n < 2:
            break
        merges.append((a, b))
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
        new = {}
        for w, c in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new[tuple(out)] = new.get(tuple(out), 0) + c
        words = new
    return merges


def special(content, id_, special=True, normalized=False, **kw):
    t = {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": normalized, "special": special}
    t.update(kw)
    return t


SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
         r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def byte_level_bpe():
    sym = byte_symbols()
    vocab = {s: i for i, s in enumerate(sym)}
    # Pre-split the corpus roughly as the regex does; training only needs plausible words.
    pieces = re.findall(r" ?[A-Za-zÀ-ÿ\u0400-\u04FF\u3040-\u30FF\u4E00-\u9FFF]+| ?[0-9]{1,3}| ?[^\sA-Za-z0-9]+|\s+", CORPUS)
    words = [tuple(sym[b] for b in p.encode("utf-8")) for p in pieces]
    merges = train_bpe(words, 420, vocab)
    added = []
    for name in ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|begin_of_text|>"]:
        added.append(special(name, len(vocab) + len(added)))
    added.append(special("<think>", len(vocab) + len(added), special=False))
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT}, "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 1}},
                                    {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<|begin_of_text|>": {
                               "id": "<|begin_of_text|>", "ids": [added[3]["id"]], "tokens": ["<|begin_of_text|>"]}}},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }


def sentencepiece_bpe():
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    for b in range(256):
        vocab[f"<0x{b:02X}>"] = len(vocab)
    text = "▁" + CORPUS.replace(" ", "▁")
    # Characters that byte fallback must handle stay out of the vocabulary.
    missing = set("\n東京首都")
    for c in sorted(set(text) - missing):
        vocab.setdefault(c, len(vocab))
    words = [tuple(w) for w in re.findall(r"▁?[^▁\n]+", text) if not set(w) & missing]
    merges = train_bpe(words, 300, vocab)
    added = [special("<unk>", 0), special("<s>", 1), special("</s>", 2)]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": False},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }


def bert_clean(text):
    text = unicodedata.normalize("NFD", text.lower())
    return "".join(c for c in text if not unicodedata.category(c).startswith("M"))


def wordpiece_bert():
    vocab = {t: i for i, t in enumerate(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])}
    cleaned = bert_clean(CORPUS)
    words = re.findall(r"[a-z0-9\u0400-\u04ff]+|[^\sa-z0-9\u0400-\u04ff]", cleaned)
    freq = collections.Counter(words)
    for c in sorted(set("".join(words))):
        vocab.setdefault(c, len(vocab))
        if c.isalnum() and ord(c) < 0x3000:
            vocab.setdefault("##" + c, len(vocab))
    for w, n in sorted(freq.items(), key=lambda kv: (-kv[1], kv[0])):
        if n >= 3 and len(w) > 1:
            vocab.setdefault(w, len(vocab))
    for piece in ["##s", "##ing", "##ed", "##er", "##ly", "un", "##able", "token", "##izer", "##izers"]:
        vocab.setdefault(piece, len(vocab))
    added = [special(t, vocab[t]) for t in ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                                    {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
                           "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                              "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


RULES = [
    ("FB01", "66 69"),        # ﬁ -> fi
    ("2460", "31"),           # ① -> 1
    ("00B2", "32"),           # ² -> 2
    ("3000", "20"),           # ideographic space -> space
    ("00A0", "20"),           # no-break space -> space
    ("2019", "27"),           # ’ -> '
    ("65 301", "E9"),         # e + combining acute -> é (a two-character key)
    ("FF21", "41"), ("FF22", "42"), ("FF43", "63"),  # full-width A B c
    ("200B", ""),             # zero width space is removed
]


def read_varint(b, i):
    v, shift = 0, 0
    while True:
        x = b[i]
        i += 1
        v |= (x & 0x7F) << shift
        shift += 7
        if x < 0x80:
            return v, i


def proto_fields(b):
    i, out = 0, []
    while i < len(b):
        key, i = read_varint(b, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            v, i = read_varint(b, i)
        elif wire == 2:
            n, i = read_varint(b, i)
            v = b[i:i + n]
            i += n
        elif wire == 5:
            v = b[i:i + 4]
            i += 4
        elif wire == 1:
            v = b[i:i + 8]
            i += 8
        else:
            raise ValueError(wire)
        out.append((field, v))
    return out


def unigram_precompiled():
    import base64
    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2 as pb
    with tempfile.TemporaryDirectory() as d:
        corpus = os.path.join(d, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write(CORPUS)
        rules = os.path.join(d, "rules.tsv")
        with open(rules, "w", encoding="utf-8") as f:
            for src, dst in RULES:
                f.write(f"{src}\t{dst}\n")
        prefix = os.path.join(d, "m")
        spm.SentencePieceTrainer.train(
            input=corpus, model_prefix=prefix, vocab_size=160, model_type="unigram",
            normalization_rule_tsv=rules, character_coverage=0.98, pad_id=0, eos_id=1, unk_id=2, bos_id=-1,
            pad_piece="<pad>", eos_piece="</s>", unk_piece="<unk>", minloglevel=2, num_threads=1, seed_sentencepiece_size=2000)
        m = pb.ModelProto()
        with open(prefix + ".model", "rb") as f:
            m.ParseFromString(f.read())
    pieces = [[p.piece, float(p.score)] for p in m.pieces]
    charsmap = base64.b64encode(m.normalizer_spec.precompiled_charsmap).decode()
    added = [special("<pad>", 0), special("</s>", 1), special("<unk>", 2)]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": pieces, "byte_fallback": False},
    }


def wordlevel():
    vocab = {"[UNK]": 0, "[PAD]": 1}
    cleaned = bert_clean(CORPUS)
    for w in sorted(set(re.findall(r"[a-z\u0400-\u04ff]+", cleaned))):
        vocab[w] = len(vocab)
    for c in "0123456789.,;:!?()[]\"'«»—":
        vocab.setdefault(c, len(vocab))
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [special("[UNK]", 0), special("[PAD]", 1)],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Whitespace"}, {"type": "Digits", "individual_digits": True},
            {"type": "Punctuation", "behavior": "Isolated"}]},
        "post_processor": None, "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "[UNK]"},
    }


def main():
    for name, make in [("byte_level_bpe", byte_level_bpe), ("sentencepiece_bpe", sentencepiece_bpe),
                       ("wordpiece_bert", wordpiece_bert), ("unigram_precompiled", unigram_precompiled),
                       ("wordlevel", wordlevel)]:
        with open(os.path.join(HERE, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(make(), f, ensure_ascii=False, indent=None, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
