#!/usr/bin/python3
"""An independent implementation of the log's redaction, on Python's `re`.

The shell's redaction runs on PCRE2 (UTF, UCP, caseless where a rule says so).
Python's engine is also a leftmost-first backtracking engine with greedy
repetition, so the same patterns give the same matches once the places where
the two engines read a pattern differently are spelled out:

1. Case-insensitivity. Under IGNORECASE Python lets "i" match U+0130 and
   U+0131, which PCRE2's simple case folding does not; both let "k" match
   U+212A KELVIN SIGN and "s" match U+017F LONG S. So IGNORECASE is never
   used here: `translate()` rewrites each ASCII letter of a pattern into a class
   of its case variants, adding U+212A to k and U+017F to s.
2. `\\s`. PCRE2 with UCP takes \\p{Z}, \\h and \\v: that includes U+0085 and
   U+180E, and not U+001C..U+001F, which Python's str.isspace() accepts and
   U+180E it rejects. `\\s` is therefore replaced by the explicit PCRE2 set.
3. `\\b`. PCRE2 with UCP counts \\p{L}, \\p{N} and "_" as word characters;
   Python's str \\w is str.isalnum() and "_". Under Unicode 14.0.0 (PCRE2
   10.42 and Python 3.11 both) the two sets are the same, so Python's own
   `\\b` is used, and `check_word_characters()` proves the sets equal before
   anything is compared.
4. Invalid UTF-8. PCRE2 lets invalid sequences match nothing; Python has no
   such notion. The comparison covers valid UTF-8 only: lines that do not
   decode are reported and not compared.

Everything else (named groups written (?P<name>...), \\x22, counted repeats,
negated classes matching line feeds) means the same in both engines.

Usage: redact_reference.py [--home TEXT] < in > out   (line by line, like
velk-redact; line ends are "\\n" and kept).
"""
import re
import sys
import unicodedata

SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u180e\u2000-\u200a\u2028\u2029"
         "\u202f\u205f\u3000")


def check_word_characters():
    """Python's \\w must be exactly \\p{L}, \\p{N} and "_" for \\b to mean what it means in PCRE2."""
    word = re.compile(r"\w")
    odd = [cp for cp in range(sys.maxunicode + 1)
           if (unicodedata.category(chr(cp))[0] in "LN" or cp == 0x5F) != bool(word.match(chr(cp)))]
    if odd:
        sys.exit("redact_reference: \\w differs from PCRE2 at %s" % ", ".join("U+%04X" % c for c in odd[:10]))


EXTRA = {"k": "\u212a", "s": "\u017f"}


def _variants(c):
    low = c.lower()
    return c.lower() + c.upper() + EXTRA.get(low, "")


def translate(pattern, caseless):
    """Rewrites a PCRE2 pattern of the rules into Python `re` syntax."""
    out, i, in_class = [], 0, False
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            e = pattern[i + 1]
            if e == "s":
                out.append(SPACE if in_class else "[" + SPACE + "]")
            elif e == "x":
                out.append(pattern[i:i + 4])
                i += 2
            else:
                out.append(pattern[i:i + 2])
            i += 2
            continue
        if pattern.startswith("(?P<", i):
            end = pattern.index(">", i)
            out.append(pattern[i:end + 1])
            i = end + 1
            continue
        if in_class:
            if c == "]":
                in_class = False
                out.append(c)
            elif caseless and c.isascii() and c.isalpha():
                if pattern[i + 1] == "-" and pattern[i + 2].isalpha():
                    a, b = c, pattern[i + 2]
                    out.append(a.lower() + "-" + b.lower() + a.upper() + "-" + b.upper())
                    # The extra code points of every letter the range covers.
                    for x in range(ord(a.lower()), ord(b.lower()) + 1):
                        out.append(EXTRA.get(chr(x), ""))
                    i += 3
                    continue
                out.append(_variants(c))
            else:
                out.append(c)
            i += 1
            continue
        if c == "[":
            in_class = True
            out.append(c)
            if pattern[i + 1] == "^":
                out.append("^")
                i += 1
        elif caseless and c.isascii() and c.isalpha():
            out.append("[" + _variants(c) + "]")
        else:
            out.append(c)
        i += 1
    return "".join(out)


SECRET_NAME = (r"[A-Za-z0-9_.\-]*(?:api[_\-]?key|apikey|[_\-]key\b|secret|token|password|passwd|pwd|"
               r"cookie|authorization|credential|private[_\-]?key|access[_\-]?key|session[_\-]?id)"
               r"[A-Za-z0-9_.\-]*")


def always(_):
    return True


def named_value(m):
    low = "".join(c.lower() if "A" <= c <= "Z" else c for c in m)
    for word in ("bearer", "basic"):
        if len(low) > len(word) and low.endswith(word) and low[-len(word) - 1] in " \"':=":
            return False
    return True


def opaque(m):
    return (any("A" <= c <= "Z" for c in m) and any("a" <= c <= "z" for c in m)
            and any("0" <= c <= "9" for c in m))


# (pattern, caseless, replacement, test)
RULES_SOURCE = [
    (r"\b(?P<scheme>[a-z][a-z0-9+.\-]*://)[^\s/:@]+:[^\s/@]+@", True, "${scheme}[redacted]@", always),
    (r"\b(?P<name>set-cookie|cookie)(?P<sep>\s*[:=]\s*)[^\r\n]+", True, "${name}${sep}[redacted]", always),
    (r"\b(?P<scheme>bearer)\s+[^\s\x22',;]+", True, "${scheme} [redacted]", always),
    (r"\b(?P<scheme>Basic)\s+[A-Za-z0-9+/]{12,}={0,2}", False, "${scheme} [redacted]", always),
    (r"(?P<name>" + SECRET_NAME + r""")(?P<sep>\s*=\s*)(?:"[^"\r\n]*"|'[^'\r\n]*')""", True,
     "${name}${sep}[redacted]", always),
    (r"(?P<name>" + SECRET_NAME + r""")(?P<sep>["']?\s*[:=]\s*["']?)[^\s"'&,;}\]\[][^\s"'&,;}\]]*""",
     True, "${name}${sep}[redacted]", named_value),
    (r"(?P<name>[?&](?:code|state|code_verifier|sig|signature|key|auth)=)[^&\s#\x22']+", True,
     "${name}[redacted]", always),
    (r"\b(?:sk-[A-Za-z0-9_\-]{8,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{8,}|gh[pousr]_[A-Za-z0-9]{20,}|"
     r"github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,}|xox[abposr]-[A-Za-z0-9\-]{10,}|"
     r"xapp-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[0-9A-Za-z_\-]{35}|ya29\.[0-9A-Za-z_\-]+|"
     r"npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)",
     False, "[redacted]", always),
    (r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b", False, "[email]", always),
    (r"\b[0-9a-fA-F]{32,}\b", False, "[redacted]", always),
    (r"[A-Za-z0-9_\-+=]{20,}", False, "[redacted]", opaque),
]

TEMPLATE = re.compile(r"\$\{(\w+)\}")


# Every alternative of the secret-name pattern contains one of these words, so
# rules 5 and 6 need not be tried on a text without any (they are by far the
# slowest in this engine).
SECRET_WORD = re.compile(translate("key|secret|token|passw|pwd|cookie|authorization|credential|session", True))


def _rule(pattern, caseless, replacement, test):
    needs_word = pattern.startswith("(?P<name>" + SECRET_NAME)
    if needs_word:
        # Only the first character of a run of name characters can start a
        # match: from inside a run the same match also works one character
        # earlier, the leading [A-Za-z0-9_.\-]* taking it. And the search
        # never resumes inside a run, since each match ends on a quote or
        # before a character the value may not hold, none of them name
        # characters. So the look-behind below changes no result and spares
        # this engine from trying every position of every word.
        pattern = r"(?<![A-Za-z0-9_.\-])" + pattern
    regex = re.compile(translate(pattern, caseless))

    def substitute(m):
        if not test(m.group(0)):
            return m.group(0)
        return TEMPLATE.sub(lambda t: m.group(t.group(1)) or "", replacement)

    if needs_word:
        return lambda text: regex.sub(substitute, text) if SECRET_WORD.search(text) else text
    return lambda text: regex.sub(substitute, text)


RULES = [_rule(*r) for r in RULES_SOURCE]


def redact(text):
    for rule in RULES:
        text = rule(text)
    return text


def scrub(text, home):
    text = redact(text)
    return text.replace(home, "~") if home else text


def main():
    check_word_characters()
    home = None
    if len(sys.argv) == 3 and sys.argv[1] == "--home":
        home = sys.argv[2]
    data = sys.stdin.buffer.read()
    lines = data.split(b"\n")
    out = sys.stdout.buffer
    for n, raw in enumerate(lines):
        last = n == len(lines) - 1
        if last and not raw:
            break
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            out.write(b"\0undecodable\0")
        else:
            out.write(scrub(text, home).encode("utf-8"))
        if not last:
            out.write(b"\n")


if __name__ == "__main__":
    main()
