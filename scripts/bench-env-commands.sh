#!/usr/bin/env bash
# env push and env pull of 10, 100 and 1,000 variables beside `quillsafe --version`, in one
# hyperfine run per size. Each push stores every variable anew (the prepare step empties the
# environment), each pull decrypts all of them into a file.
set -euo pipefail
bin=$(realpath "${1:-build/quillsafe}")
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench-env-commands: hyperfine is not installed" >&2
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
  for ((i = 0; i < n; i++)); do echo "VARIABLE_$((100000 + i))=postgres://app:s3cr3t-$i@db.internal:5432/app"; done >"$dir/.env"
  (cd "$dir" && "$bin" env push --env local --assume-yes >/dev/null)
done
# One hyperfine run for every command, so the figures can be compared as ratios; shell mode
# (its start-up is measured and subtracted by hyperfine) lets each command run in its project.
cmds=() prepares=()
cmds+=("$bin --version") prepares+=(true)
for n in 10 100 1000; do
  cmds+=("cd $scratch/p$n && $bin env pull --env local --file out.env --no-backup")
  prepares+=(true)
done
for n in 10 100 1000; do
  env_dir=$scratch/p$n/.quillsafe/environments/local
  cmds+=("cd $scratch/p$n && $bin env push --env local --assume-yes")
  prepares+=("rm -rf $env_dir/values $env_dir/keys")
done
args=(--warmup 2 --min-runs 10 --export-markdown "$scratch/report.md")
for p in "${prepares[@]}"; do args+=(--prepare "$p"); done
hyperfine "${args[@]}" "${cmds[@]}" >/dev/null
sed "s|$scratch/||g; s|$bin|quillsafe|g" "$scratch/report.md"
