#!/usr/bin/env bash
# Whole-command timings: start-up of the binary beside /bin/true.
set -euo pipefail
bin=$1
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench-commands: hyperfine is not installed" >&2
  exit 0
fi
hyperfine -N --warmup 50 --runs 500 /bin/true "$bin --version"
