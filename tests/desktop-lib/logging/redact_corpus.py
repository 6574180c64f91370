#!/usr/bin/python3
"""Seeded generator of log text for redaction tests and benchmarks.

  redact_corpus.py --kind realistic|adversarial|mixed --size BYTES [--seed N] [--home TEXT]
                   [--longest N] > out

"realistic" imitates the shell's log: records of the cloud client, the model
channel and the business sign-in, with URLs, headers, JSON bodies, tokens,
addresses, paths and prose in several scripts, most of them with nothing to
hide. "adversarial" is made to be slow or confusing for the rules: long runs
of secret-name characters, separators without values, near-miss tokens, hex
and random-looking runs cut by word characters, and the Unicode characters on
which engines tend to disagree (case variants, unusual spaces, numeric
letters, combining marks). Lines are valid UTF-8 and end with "\\n".
"""
import argparse
import random
import sys

ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
HEX = "0123456789abcdef"
B64 = ALNUM + "+/"
URLSAFE = ALNUM + "_-"

# Characters where Unicode-aware engines differ in case folding, \s or \w.
TRICKY = ["\u212a", "\u017f", "\u0130", "\u0131", "\u180e", "\u0085", "\u001c", "\u001f", "\u00a0",
          "\u2028", "\u3000", "\u200b", "\u0660", "\u0669", "\u2160", "\u00b2", "\u0301", "\u05d0",
          "\u00e9", "\u00df", "\u1e9e", "\u03a3", "\u03c2", "\ufb00", "\u4e2d", "\U0001f600", "\ufffd",
          "\u00aa", "\u02b0", "\u2070", "\u3007", "\u0b83", "\t", "\r", "\u000b", "\u000c"]

WORDS = ("worker started stopped posted result status elapsed job claimed offer window page load "
         "navigation committed handshake version cloud model channel session business login merchant "
         "receipt timeout retry connection identity update tray command refused allowed desktop text "
         "event provider stream done error queue idle pool").split()
SCRIPTS = ["连接已断开，请重试", "Соединение потеряно", "Verbindung unterbrochen – Größe", "接続がタイムアウトしました",
           "σύνδεση ΑΣΣ", "הודעה", "الاتصال ١٢٣", "café naïve façade"]
SECRET_KEYS = ["api_key", "apiKey", "x-api-key", "client_secret", "access_token", "refresh_token", "password",
               "passwd", "pwd", "Cookie", "authorization", "credentials", "private_key", "accessKey", "session_id",
               "SESSIONID", "db.password", "my-key", "KEY", "tokenizer", "secretary", "pk"]
TARGETS = ["", "", "", "hyper::client: ", "wry::webview: ", "reqwest: "]


def pick(r, s, n):
    return "".join(r.choice(s) for _ in range(n))


class Realistic:
    def __init__(self, r, home):
        self.r, self.home = r, home

    def token(self):
        r = self.r
        return r.choice([
            lambda: "sk-proj-" + pick(r, URLSAFE, r.randint(6, 40)),
            lambda: "sk_live_" + pick(r, ALNUM, r.randint(6, 30)),
            lambda: "ghp_" + pick(r, ALNUM, r.randint(18, 36)),
            lambda: "github_pat_" + pick(r, ALNUM + "_", r.randint(18, 60)),
            lambda: "glpat-" + pick(r, URLSAFE, r.randint(18, 24)),
            lambda: "xoxb-" + pick(r, ALNUM + "-", r.randint(8, 40)),
            lambda: "AKIA" + pick(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", r.choice([15, 16, 17])),
            lambda: "AIza" + pick(r, URLSAFE, r.choice([34, 35, 36])),
            lambda: "ya29." + pick(r, URLSAFE, r.randint(10, 80)),
            lambda: "npm_" + pick(r, ALNUM, r.choice([35, 36, 40])),
            lambda: "hf_" + pick(r, ALNUM, r.randint(28, 34)),
            lambda: "eyJ" + pick(r, URLSAFE, r.randint(5, 40)) + "." + pick(r, URLSAFE, r.randint(0, 60)) + "."
            + pick(r, URLSAFE, r.randint(0, 40)),
            lambda: pick(r, HEX, r.randint(28, 70)),
            lambda: pick(r, ALNUM, r.randint(16, 48)),
            lambda: pick(r, "abcdefghijklmnopqrstuvwxyz0123456789", r.randint(18, 40)),
        ])()

    def url(self):
        r = self.r
        scheme = r.choice(["https", "http", "wss", "velk-app", "HTTPS", "git+ssh"])
        user = r.choice(["", "", "", "bob:hunter2@", "alice@", "u:" + pick(r, ALNUM, 10) + "@", ":pw@"])
        host = r.choice(["api.velk.test", "cloud.velk.test", "127.0.0.1:8443", "localhost", "例子.测试"])
        path = "/" + "/".join(r.choice(WORDS) for _ in range(r.randint(0, 4)))
        q = []
        for _ in range(r.randint(0, 4)):
            k = r.choice(["code", "state", "code_verifier", "sig", "signature", "key", "auth", "page", "lang",
                          "Code", "redirect_uri", "scope", "keys"])
            q.append(k + "=" + r.choice([self.token(), pick(r, ALNUM, r.randint(1, 12)), "", "a%20b"]))
        frag = r.choice(["", "", "#top", "#code=abc"])
        return "%s://%s%s%s%s%s" % (scheme, user, host, path, ("?" + "&".join(q)) if q else "", frag)

    def message(self):
        r = self.r
        kind = r.random()
        if kind < 0.35:
            parts = [r.choice(WORDS) for _ in range(r.randint(3, 14))]
            if r.random() < 0.3:
                parts.append("elapsed_ms=%d" % r.randint(0, 99999))
            if r.random() < 0.2:
                parts.append(r.choice(SCRIPTS))
            return " ".join(parts)
        if kind < 0.50:
            return "%s %s -> %d" % (r.choice(["GET", "POST", "DELETE"]), self.url(), r.choice([200, 204, 401, 502]))
        if kind < 0.62:
            h = r.choice(["Authorization: Bearer " + self.token(), "authorization: Basic " + pick(r, B64, r.randint(8, 40))
                          + r.choice(["", "=", "=="]), "Set-Cookie: sid=" + self.token() + "; Path=/; HttpOnly",
                          "cookie=" + pick(r, ALNUM, 12), "Proxy-Authorization: basic " + pick(r, B64, 16),
                          "Mcp-Session-Id: " + self.token(), "bearer", "Bearer\t" + self.token()])
            return "request header " + h
        if kind < 0.75:
            fields = []
            for _ in range(r.randint(1, 5)):
                k = r.choice(SECRET_KEYS + WORDS)
                v = r.choice(['"%s"' % self.token(), "'%s'" % r.choice(WORDS), str(r.randint(0, 999)), "null",
                              '"Bearer"', '""', '"%s"' % r.choice(SCRIPTS)])
                fields.append('"%s":%s%s' % (k, r.choice(["", " "]), v))
            return "[desktop-mcp] body {" + ",".join(fields) + "}"
        if kind < 0.85:
            k = r.choice(SECRET_KEYS)
            return "%s%s%s%s" % (r.choice(["config ", "env ", ""]), k, r.choice(["=", " = ", ": ", ":", "= "]),
                                 r.choice(['"' + self.token() + '"', self.token(), "'x y'", "Bearer", "basic"]))
        if kind < 0.92:
            return "wrote %s/.config/velk-bot/%s for %s.%s@%s" % (
                self.home, r.choice(["connection.json", "window-state"]), r.choice(["alice", "bob.smith", "a+b"]),
                pick(r, "abc", 2), r.choice(["example.com", "mail.velk.test", "例子.cn", "x.y"]))
        return "%s id=%s digest=%s" % (r.choice(WORDS), self.token(), pick(r, HEX, r.choice([31, 32, 40, 64])))

    def line(self):
        r = self.r
        msg = self.message()
        if r.random() < 0.03:
            msg += "\r"
        ts = "2025-03-04T05:%02d:%02d.%03dZ" % (r.randint(0, 59), r.randint(0, 59), r.randint(0, 999))
        level = r.choice(["INFO ", "INFO ", "WARN ", "ERROR"])
        return "%s %s %s%s" % (ts, level, r.choice(TARGETS), msg)


class Adversarial(Realistic):
    longest = 3000

    def message(self):
        r = self.r
        n = r.randint(100, self.longest)
        kind = r.randrange(9)
        if kind == 0:  # a long name-like run that keeps looking like a secret name
            return pick(r, ["key", "_key", "token", "-", ".", "secret", "x"], n // 3) + r.choice(["", "=", ":", " = "])
        if kind == 1:  # many separators, few values
            return pick(r, ["api_key", "=", ":", " ", '"', "'", "token", "&", "password"], n // 4)
        if kind == 2:  # random-looking runs cut just short of 20, or by one wrong class
            return pick(r, [pick(r, ALNUM, 19), pick(r, ALNUM.lower(), 25), "-", " ", "+", "=", ".", "\u00e9"], n // 10)
        if kind == 3:  # hex runs next to word characters
            return pick(r, [pick(r, HEX, r.choice([31, 32, 33, 50])), "g", "_", " ", "\u00e9", "\u0660", "-"], n // 20)
        if kind == 4:  # address-like runs
            return pick(r, ["a", ".", "@", "b-c", "@x.", "com", "%", "+", " "], n // 2)
        if kind == 5:  # scheme words and URLs cut short
            return pick(r, ["bearer ", "Basic ", "basic ", "https://", "a:b", "@", "/", "cookie", ":", " "], n // 4)
        if kind == 6:  # engine-sensitive characters among rule words
            return pick(r, TRICKY + ["key", "_", "=", "Token", "bearer", "a", "0", "AbC1", "@", "://"], n // 2)
        if kind == 7:  # one long opaque or almost-opaque run
            return pick(r, r.choice([ALNUM, ALNUM.lower(), URLSAFE + "+="]), n)
        return " ".join(Realistic.message(self) for _ in range(r.randint(3, 12)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["realistic", "adversarial", "mixed"], required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--home", default="/home/velk-tester")
    p.add_argument("--longest", type=int, default=3000, help="rough length limit of adversarial lines")
    a = p.parse_args()
    write(sys.stdout.buffer, a.kind, a.size, a.seed, a.home, a.longest)


def write(out, kind, size, seed, home="/home/velk-tester", longest=3000):
    r = random.Random(seed)
    realistic, adversarial = Realistic(r, home), Adversarial(r, home)
    adversarial.longest = longest
    written = 0
    chunk = []
    while written < size:
        if kind == "realistic" or (kind == "mixed" and r.random() < 0.8):
            text = realistic.line()
        else:
            text = adversarial.line()
        data = (text + "\n").encode("utf-8")
        chunk.append(data)
        written += len(data)
        if len(chunk) >= 4096:
            out.write(b"".join(chunk))
            chunk.clear()
    out.write(b"".join(chunk))


if __name__ == "__main__":
    main()
