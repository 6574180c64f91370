#!/usr/bin/python3
"""velk-redact against the independent Python redaction, line by line.

  redact_differential.py VELK_REDACT [--size BYTES] [--seed N]

Generates a seeded corpus of realistic and adversarial log lines, runs the
real velk-redact on it as a child process, redacts the same lines with
redact_reference.py (spread over the machine's CPUs) and reports every line
on which the two disagree. Exit status 0 only when all lines agree.
"""
import argparse
import concurrent.futures
import io
import multiprocessing
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import redact_corpus  # noqa: E402
import redact_reference  # noqa: E402

HOME = "/home/velk-tester"
PARTS = 16


def generate(args):
    seed, size = args
    out = io.BytesIO()
    redact_corpus.write(out, "mixed", size, seed, HOME, longest=600)
    return out.getvalue()


def reference(lines):
    return [redact_reference.scrub(line.decode("utf-8"), HOME).encode("utf-8") for line in lines]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tool")
    p.add_argument("--size", type=int, default=10_500_000)
    p.add_argument("--seed", type=int, default=20250304)
    a = p.parse_args()
    redact_reference.check_word_characters()

    with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        parts = pool.map(generate, [(a.seed + i, a.size // PARTS + 1) for i in range(PARTS)])
        corpus = b"".join(parts)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "corpus.log")
            with open(path, "wb") as f:
                f.write(corpus)
            with open(path, "rb") as f:
                tool = subprocess.Popen([a.tool, "--home", HOME], stdin=f, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                reader = concurrent.futures.ThreadPoolExecutor(1).submit(tool.communicate, timeout=300)
                lines = corpus.split(b"\n")[:-1]
                step = len(lines) // (4 * PARTS) + 1
                expected = [x for chunk in pool.map(reference, [lines[i:i + step] for i in range(0, len(lines), step)])
                            for x in chunk]
                out, err = reader.result()
    if tool.returncode != 0:
        sys.exit("velk-redact exited with %d: %s" % (tool.returncode, err.decode(errors="replace")))
    got = out.split(b"\n")
    if got[-1] != b"" or len(got) - 1 != len(lines):
        sys.exit("velk-redact wrote %d lines for %d" % (len(got) - 1, len(lines)))
    wrong = [i for i in range(len(lines)) if got[i] != expected[i]]
    for i in wrong[:10]:
        print("line %d differs\n  input:     %r\n  velk:      %r\n  reference: %r"
              % (i + 1, lines[i].decode(), got[i].decode(errors="replace"), expected[i].decode()))
    print("%d lines, %d bytes, %d differ" % (len(lines), len(corpus), len(wrong)))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
