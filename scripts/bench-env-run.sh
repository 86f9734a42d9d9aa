#!/usr/bin/env bash
# env run with 10, 100 and 1,000 variables beside /bin/true and the store's verified read of
# the same sizes, then masking throughput: a child writing 200 MB through env run --mask-output
# with 1,000 values to hide, beside cat of the same bytes. Usage:
#   scripts/bench-env-run.sh [quillsafe binary] [store benchmark binary]
set -euo pipefail
bin=$(realpath "${1:-build/quillsafe}")
store_bench=${2:-build-bench/bench/qs_bench_store_variables}
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench-env-run: hyperfine is not installed" >&2
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QUILLSAFE_KEYSTORE=$scratch/keystore HOME=$scratch/home NO_COLOR=1
unset QUILLSAFE_CI_TOKEN
mkdir -p "$HOME"
for n in 10 100 1000; do
  dir=$scratch/p$n
  mkdir -p "$dir" && git init -q "$dir"
  (cd "$dir" && "$bin" setup --name "bench$n" --env local --device-name bench --json >/dev/null)
  for ((i = 0; i < n; i++)); do
    echo "VARIABLE_$((100000 + i))=postgres://app:s3cr3t-$i-$RANDOM$RANDOM@db.internal:5432/app"
  done >"$dir/.env"
  (cd "$dir" && "$bin" env push --env local --assume-yes >/dev/null)
done

echo "## Start-up: env run -- true"
if [[ -x "$store_bench" ]]; then
  "$store_bench" --benchmark_filter='BM_ReadVariables/(10|100|1000)/' \
    2>/dev/null | grep BM_ || true
fi
# Each command runs in its own project, so each gets a two-line wrapper; /bin/true gets the
# same wrapper so the shell start-up of the wrapper cancels out in the ratios.
for n in 10 100 1000; do
  printf '#!/bin/sh\ncd %s && exec %s env run --env local -- true\n' "$scratch/p$n" "$bin" \
    >"$scratch/run$n"
  chmod +x "$scratch/run$n"
done
printf '#!/bin/sh\nexec /bin/true\n' >"$scratch/true"
chmod +x "$scratch/true"
hyperfine --warmup 3 --min-runs 20 -N --export-markdown "$scratch/start.md" \
  "$scratch/true" "$scratch/run10" "$scratch/run100" "$scratch/run1000" >/dev/null
sed "s|$scratch/||g; s|$bin|quillsafe|g" "$scratch/start.md"

echo
echo "## Masking: 200 MB through env run --mask-output with 1,000 values"
# Log-like lines with a stored value on every 50th line.
python3 - "$scratch/p1000/.env" "$scratch/big.txt" <<'PY'
import sys, random
values = [line.split("=", 1)[1].rstrip("\n") for line in open(sys.argv[1])]
random.seed(7)
out = open(sys.argv[2], "w")
size, i = 0, 0
target = 200 * 1000 * 1000
while size < target:
    i += 1
    if i % 50 == 0:
        line = f"{i} connecting with {random.choice(values)} done\n"
    else:
        line = f"{i} GET /api/items/{random.randrange(1 << 30)} 200 {random.random():.6f}s ok\n"
    out.write(line)
    size += len(line)
PY
printf '#!/bin/sh\ncd %s && exec %s env run --env local --mask-output -- cat %s\n' \
  "$scratch/p1000" "$bin" "$scratch/big.txt" >"$scratch/mask"
printf '#!/bin/sh\nexec cat %s\n' "$scratch/big.txt" >"$scratch/cat"
printf '#!/bin/sh\ncat %s | cat\n' "$scratch/big.txt" >"$scratch/catpipe"
chmod +x "$scratch/mask" "$scratch/cat" "$scratch/catpipe"
# Output goes to a pipe read by hyperfine's --output=pipe, as a terminal or a log collector would.
hyperfine --warmup 1 --min-runs 5 -N --output=pipe --export-markdown "$scratch/mask.md" \
  "$scratch/cat" "$scratch/catpipe" "$scratch/mask" >/dev/null
sed "s|$scratch/||g; s|$bin|quillsafe|g" "$scratch/mask.md"
masked=$("$scratch/mask" | grep -c '\[secret\]' || true)
echo "lines with [secret]: $masked"
