#!/usr/bin/env bash
# Completion of `env pull --env <TAB>` timed beside `--version` and beside reading the
# manifest (`cat` of it), in a scratch project with ten environments. The completion opens no
# identity and reads no record, so it should cost start-up plus the manifest.
# Usage: scripts/bench-completion.sh path/to/quillsafe
set -euo pipefail
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench-completion: hyperfine is not installed" >&2
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" QUILLSAFE_KEYSTORE="$scratch/identities" NO_COLOR=1
mkdir -p "$HOME"
git init -q "$scratch/project"
cd "$scratch/project"
"$bin" setup --name bench --env local,dev,test,qa,uat,staging,preview,demo,sandbox,production \
  --device-name bench --no-agent-instructions --no-adopt-prompt --json >/dev/null
hyperfine -N --warmup 50 --runs 300 "$bin --version" "cat .quillsafe/quillsafe.yaml" \
  "$bin __complete env pull --env ''"
