#!/usr/bin/env bash
# The everyday commands beside what they could not be faster than, in one hyperfine run per
# size so that the figures compare as ratios: env push of every variable anew and of one
# changed value beside age encrypting the same dotenv file, env pull beside age decrypting it,
# env run -- true beside spawning a child with the same environment (xargs -0 -a env.nul env
# true), and --version beside true, every command started without a shell. With a second
# binary, each quillsafe command is measured for both, side by side. Usage:
#   bench/side-by-side.sh [quillsafe binary] [baseline quillsafe binary]
# Peers come from Debian packages (hyperfine, age); run as root, the script installs missing
# ones with apt-get.
set -euo pipefail
bin=$(realpath "${1:-build/quillsafe}")
base=${2:+$(realpath "$2")}
sizes=${QS_BENCH_SIZES:-100 1000}

for tool in hyperfine age; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [[ $(id -u) == 0 ]]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$tool" >/dev/null
    else
      echo "side-by-side: $tool is not installed (apt-get install $tool)" >&2
      exit 1
    fi
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QUILLSAFE_KEYSTORE=$scratch/keystore HOME=$scratch/home NO_COLOR=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
unset QUILLSAFE_CI_TOKEN
mkdir -p "$HOME"
age-keygen -o "$scratch/age.key" 2>/dev/null
recipient=$(age-keygen -y "$scratch/age.key")

binaries=("$bin")
[[ -n $base ]] && binaries=("$base" "$bin")
label() { [[ $1 == "$bin" && -n $base ]] && echo new || { [[ -n $base ]] && echo base || echo qs; }; }

# Commands run without a shell (hyperfine -N), each project's from inside it: a shell in front
# of every command would add its own start-up to both sides of each ratio and pull it toward
# 1. Whatever needs a shell (the set-up before a run) goes into --prepare, which is not timed.
# Each size is one hyperfine call, so the figures of one row compare as ratios.
names=() cmds=() prepares=()
add() { names+=("$1") cmds+=("$2") prepares+=("$3"); }
measure() {
  local dir=$1 report=$2
  local args=(-N --warmup 2 --min-runs 10 --export-markdown "$report")
  for i in "${!cmds[@]}"; do
    args+=(--command-name "${names[$i]}" --prepare "${prepares[$i]}")
  done
  (cd "$dir" && hyperfine "${args[@]}" "${cmds[@]}" >/dev/null)
  names=() cmds=() prepares=()
}

add true true true
for b in "${binaries[@]}"; do add "version-$(label "$b")" "$b --version" true; done
measure "$scratch" "$scratch/report-start.md"
for n in $sizes; do
  dir=$scratch/p$n
  mkdir -p "$dir" && git init -q "$dir" && git -C "$dir" commit -q --allow-empty -m start
  (cd "$dir" && "$bin" setup --name "bench$n" --env local --device-name bench --json >/dev/null)
  for ((i = 0; i < n; i++)); do
    echo "VARIABLE_$((100000 + i))=postgres://app:s3cr3t-$i@db.internal:5432/app"
  done >"$dir/.env"
  cp "$dir/.env" "$dir/all.env"
  (cd "$dir" && "$bin" env push --env local --assume-yes >/dev/null)
  tr '\n' '\0' <"$dir/.env" >"$dir/env.nul"
  age -r "$recipient" -o "$dir/env.age" "$dir/.env"
  env_dir=$dir/.quillsafe/environments/local
  # A fresh push: the environment's values and key records go, the environment itself stays.
  fresh="sh -c 'rm -rf $env_dir/values $env_dir/keys; cp $dir/all.env $dir/.env'"
  # One value of n changes: the first line takes a new value every run.
  one="sh -c 'sed -i \"1s/=.*/=changed-\$(date +%N)/\" $dir/.env'"
  for b in "${binaries[@]}"; do
    l=$(label "$b")
    add "push-$n-$l" "$b env push --env local --assume-yes" "$fresh"
    add "push1-$n-$l" "$b env push --env local --assume-yes" "$one"
    add "pull-$n-$l" "$b env pull --env local --file out.env --no-backup" true
    add "run-$n-$l" "$b env run --env local -- true" true
  done
  add "age-encrypt-$n" "age -r $recipient -o enc.age .env" "sh -c 'cp $dir/all.env $dir/.env'"
  add "age-decrypt-$n" "age -d -i $scratch/age.key -o dec.env env.age" true
  add "spawn-floor-$n" "xargs -0 -a env.nul env true" true
  measure "$dir" "$scratch/report-$n.md"
done

# One table: the first report's header, then every report's rows, without hyperfine's
# "Relative" column, which is relative to the fastest command of each call.
{
  head -2 "$scratch/report-start.md"
  for report in "$scratch"/report-start.md "$scratch"/report-[0-9]*.md; do tail -n +3 "$report"; done
} | sed -E -e "s|$scratch/||g" -e 's/[^|]*\|$//'
