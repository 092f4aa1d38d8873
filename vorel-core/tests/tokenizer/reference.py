#!/usr/bin/python3
"""Reference encoder for a byte-level BPE "tokenizer.json" of the kind the engine ships with.

Independent of the C++ tokenizer: added tokens are cut out by leftmost-longest search,
the rest is NFC-normalised (unicodedata), split by a hand-written scanner equivalent to the
file's pre-tokenizer pattern

  (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+

(alternatives tried in order at each position, with the backtracking the regex would do),
byte-mapped with the GPT-2 byte alphabet and merged by rank (lowest-rank pair first, every
occurrence left to right).

Usage: reference.py TOKENIZER_JSON < texts.json > ids.json   (a JSON list of strings in, a
JSON list of id lists out), or with --cpp to print C++ table rows.
"""
import json
import sys
import unicodedata

EXPECTED_PATTERN = ("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
                    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+")


def is_letter(c):
    return unicodedata.category(c).startswith("L")


def is_number(c):
    return unicodedata.category(c).startswith("N")


def is_space(c):
    return c in "\t\n\x0b\x0c\r\x85 " or unicodedata.category(c) in ("Zs", "Zl", "Zp")


def is_other(c):
    return not is_space(c) and not is_letter(c) and not is_number(c)


def match_end(s, i):
    n = len(s)
    c = s[i]
    if c == "'":
        for suffix in ("s", "t", "re", "ve", "m", "ll", "d"):
            part = s[i + 1:i + 1 + len(suffix)]
            if len(part) == len(suffix) and all(a in (b, b.upper()) for a, b in zip(part, suffix)):
                return i + 1 + len(suffix)

    def letters_from(j):
        while j < n and is_letter(s[j]):
            j += 1
        return j

    if c not in "\r\n" and not is_letter(c) and not is_number(c) and i + 1 < n and is_letter(s[i + 1]):
        return letters_from(i + 1)
    if is_letter(c):
        return letters_from(i)
    if is_number(c):
        return i + 1
    j = i + 1 if (c == " " and i + 1 < n and is_other(s[i + 1])) else i
    if is_other(s[j]):
        while j < n and is_other(s[j]):
            j += 1
        while j < n and s[j] in "\r\n":
            j += 1
        return j
    k = i
    while k < n and is_space(s[k]):
        k += 1
    assert k > i, "every character starts a match"
    newlines = [p for p in range(i, k) if s[p] in "\r\n"]
    if newlines:
        return newlines[-1] + 1
    if k == n:
        return k
    if k - i >= 2:
        return k - 1
    return k


def pre_tokenize(s):
    pieces, i = [], 0
    while i < len(s):
        e = match_end(s, i)
        pieces.append(s[i:e])
        i = e
    return pieces


def byte_alphabet():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


class Reference:
    def __init__(self, path):
        doc = json.load(open(path, encoding="utf-8"))
        assert doc["normalizer"] == {"type": "NFC"}
        pre = doc["pre_tokenizer"]["pretokenizers"]
        assert pre[0]["type"] == "Split" and pre[0]["pattern"]["Regex"] == EXPECTED_PATTERN
        assert pre[0]["behavior"] == "Isolated" and not pre[0]["invert"]
        assert pre[1]["type"] == "ByteLevel" and not pre[1]["add_prefix_space"] and not pre[1]["use_regex"]
        model = doc["model"]
        self.vocab = model["vocab"]
        self.ranks = {}
        for r, m in enumerate(model["merges"]):
            pair = tuple(m.split(" ")) if isinstance(m, str) else tuple(m)
            self.ranks.setdefault(pair, r)
        for t in doc["added_tokens"]:
            assert not (t["normalized"] or t["lstrip"] or t["rstrip"] or t["single_word"])
        self.added = {t["content"]: t["id"] for t in doc["added_tokens"]}
        self.alphabet = byte_alphabet()

    def bpe(self, piece):
        word = list(piece)
        while len(word) > 1:
            pairs = [(self.ranks.get((a, b)), k) for k, (a, b) in enumerate(zip(word, word[1:]))]
            pairs = [p for p in pairs if p[0] is not None]
            if not pairs:
                break
            best = min(pairs)[0]
            a, b = word[min(pairs)[1]], word[min(pairs)[1] + 1]
            merged, k = [], 0
            while k < len(word):
                if k + 1 < len(word) and word[k] == a and word[k + 1] == b and self.ranks[(a, b)] == best:
                    merged.append(a + b)
                    k += 2
                else:
                    merged.append(word[k])
                    k += 1
            word = merged
        return [self.vocab[t] for t in word]

    def encode_plain(self, text):
        ids = []
        for piece in pre_tokenize(unicodedata.normalize("NFC", text)):
            mapped = "".join(self.alphabet[b] for b in piece.encode("utf-8"))
            ids += self.bpe(mapped)
        return ids

    def encode(self, text):
        ids, start, i = [], 0, 0
        while i < len(text):
            hits = [c for c in self.added if text.startswith(c, i)]
            if hits:
                best = max(hits, key=len)
                ids += self.encode_plain(text[start:i])
                ids.append(self.added[best])
                i = start = i + len(best)
            else:
                i += 1
        return ids + self.encode_plain(text[start:])


def cpp_string(s):
    out = []
    for c in s:
        o = ord(c)
        if c in "\n\t\r":
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}[c])
        elif c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= o < 0x7F:
            out.append(c)
        elif o < 0x10000:
            out.append("\\u%04x" % o)
        else:
            out.append("\\U%08x" % o)
    return '"' + "".join(out) + '"'


def main():
    ref = Reference(sys.argv[1])
    texts = json.load(sys.stdin)
    results = [ref.encode(t) for t in texts]
    if "--cpp" in sys.argv:
        for t, ids in zip(texts, results):
            print("      {%s, {%s}}," % (cpp_string(t), ", ".join(map(str, ids))))
    else:
        json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
