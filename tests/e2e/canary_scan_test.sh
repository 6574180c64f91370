#!/bin/sh
# scripts/canary-scan against planted folders: a secret anywhere below a folder
# (nested, in a binary capture) fails the scan and names the file, never the
# secret; clean or missing folders pass.
set -u
scan="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/clean/sub" "$work/leaky/deep/er"
echo "nothing to see; sk-canary without its dash is fine" > "$work/clean/sub/rivuzov.log"
printf 'head\0\001sk-canary-0123abcd\0tail' > "$work/leaky/deep/er/capture.bin"
echo "Bearer sk-test-0123456789abcdef" > "$work/leaky/worker.log"
# The login windows' canaries: a merchant admin token and a cloud account.
mkdir -p "$work/merchant"
echo "cookie: fx_admin_token=sk-canary-Zm9vYmFy_x-1" > "$work/merchant/rivuzov.log"
echo "x-pellar-account-id: sk-canary-00ff00ff00ff00ff00ff00ff00ff00ff" > "$work/merchant/account.log"

"$scan" "$work/clean" "$work/missing" > "$work/out" 2>&1 || fail "a clean folder failed the scan: $(cat "$work/out")"

"$scan" "$work/clean" "$work/leaky" > "$work/out" 2>&1
[ $? -eq 1 ] || fail "a leak was not reported"
grep -q "deep/er/capture.bin" "$work/out" || fail "the binary capture was not named"
grep -q "leaky/worker.log" "$work/out" || fail "the fixed test key was not found"
grep -q "sk-canary-0123abcd\|0123456789abcdef" "$work/out" && fail "the scan printed a secret"

"$scan" "$work/merchant" > "$work/out" 2>&1
[ $? -eq 1 ] || fail "a merchant token or account in a log was not reported"
grep -q "merchant/rivuzov.log" "$work/out" && grep -q "merchant/account.log" "$work/out" ||
  fail "not every merchant canary was named"
grep -q "Zm9vYmFy\|00ff00ff" "$work/out" && fail "the scan printed a merchant canary"

"$scan" > /dev/null 2>&1
[ $? -eq 2 ] || fail "no folder given is not a usage error"
echo "ok"
