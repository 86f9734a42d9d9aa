#!/usr/bin/env bash
# deploy laravel-cloud of 1,000 variables to a fake cloud tool that exits at once, beside the
# floor it cannot beat: the same 1,000 starts of that tool from a bare spawning loop plus the store's
# read of the environment (the same deploy as a dry run). Prints the three timings and the
# ratio of the deploy to the floor. Usage: scripts/bench-deploy.sh [quillsafe binary]
set -euo pipefail
bin=$(realpath "${1:-build/quillsafe}")
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench-deploy: hyperfine is not installed" >&2
  exit 0
fi
n=1000
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QUILLSAFE_KEYSTORE=$scratch/keystore HOME=$scratch/home NO_COLOR=1 TMPDIR=$scratch/tmp
unset QUILLSAFE_CI_TOKEN
mkdir -p "$HOME" "$TMPDIR" "$scratch/bin"
dir=$scratch/project
mkdir -p "$dir" && git init -q "$dir"
(cd "$dir" && "$bin" setup --name bench --env local --device-name bench --json >/dev/null)
for ((i = 0; i < n; i++)); do
  echo "VARIABLE_$((100000 + i))=postgres://app:s3cr3t-$i-$RANDOM$RANDOM@db.internal:5432/app"
done >"$dir/.env"
(cd "$dir" && "$bin" env push --env local --assume-yes >/dev/null)

printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cloud"
chmod +x "$scratch/bin/cloud"
export PATH=$scratch/bin:$PATH
printf '#!/bin/sh\ncd %s && exec %s deploy laravel-cloud local\n' "$dir" "$bin" >"$scratch/deploy"
printf '#!/bin/sh\ncd %s && exec %s deploy laravel-cloud local --dry-run\n' "$dir" "$bin" \
  >"$scratch/read"
# The floor of the spawns: the tool started n times as deploy starts it (posix_spawn by path,
# the same arguments, a value on a pipe to its standard input, then a wait), with nothing else.
cat >"$scratch/spawns.c" <<'C'
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
int main(int argc, char** argv) {
  int n = atoi(argv[2]);
  // A tool that exits without reading its input must not end the loop; it starts at the default.
  signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  for (int i = 0; i < n; i++) {
    char key[32];
    snprintf(key, sizeof key, "--key=K%d", i);
    char* args[] = {argv[1], "environment:variables", "local", "--json", "--no-interaction",
                    "--action=set", key, "--value-stdin", NULL};
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &fa, &attr, args, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    (void)!write(in[1], "value", 5);
    close(in[1]);
    char buf[256];
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
  }
  return 0;
}
C
cc -O2 -o "$scratch/spawner" "$scratch/spawns.c"
printf '#!/bin/sh\nexec %s %s %d\n' "$scratch/spawner" "$scratch/bin/cloud" "$n" >"$scratch/spawns"
chmod +x "$scratch/deploy" "$scratch/read" "$scratch/spawns"

hyperfine --warmup 1 --min-runs 5 -N --export-json "$scratch/times.json" \
  --export-markdown "$scratch/times.md" "$scratch/spawns" "$scratch/read" "$scratch/deploy" \
  >/dev/null
sed "s|$scratch/||g; s|$bin|quillsafe|g" "$scratch/times.md"
# Wall time on a busy machine drifts between the commands; CPU time (user + system, the
# children's included) is the steadier comparison.
python3 - "$scratch/times.json" <<'PY'
import json, sys
res = {x["command"].rsplit("/", 1)[1]: x for x in json.load(open(sys.argv[1]))["results"]}
for what, t in (("wall", lambda x: x["mean"]), ("cpu", lambda x: x["user"] + x["system"])):
    d, s, r = t(res["deploy"]), t(res["spawns"]), t(res["read"])
    print(f"{what}: deploy / (spawns + read) = {d:.3f} s / {s + r:.3f} s = {d / (s + r):.2f}x")
PY
