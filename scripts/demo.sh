#!/usr/bin/env bash
# The main job, end to end, in a scratch project that is removed afterwards.
set -euo pipefail
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

run() {
  printf '\n$ %s\n' "$*"
  "$@"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
git init -q project
cd project
export QUILLSAFE_KEYSTORE="$scratch/identities"

run "$bin" --help
run "$bin" --version
