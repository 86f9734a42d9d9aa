#!/usr/bin/env bash
# git diff of a change to 1,000 value records, with the diff driver that `quillsafe git setup`
# configures (one run of the program per side of each changed record) and without it
# (--no-textconv: git's own line diff of the JSON). Two cases: the working tree against the
# index, and one commit against its parent. Prints hyperfine's figures and the ratio of the
# means (driver / plain). RUNS and WARMUP set hyperfine's runs (default 10 and 2): the driver
# diff of 1,000 records is some 4,000 runs of the program, which takes minutes on a busy machine.
# Usage: [RUNS=n] [WARMUP=n] bench/git-diff.sh [quillsafe binary] [records]
set -euo pipefail
qs=$(realpath "${1:-build/quillsafe}")
records=${2:-1000}
runs=${RUNS:-10}
warmup=${WARMUP:-2}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home QUILLSAFE_KEYSTORE=$scratch/keystore NO_COLOR=1
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$scratch/gitconfig
mkdir -p "$HOME"
cat >"$GIT_CONFIG_GLOBAL" <<'EOF'
[user]
  name = Bench
  email = bench@example.com
[commit]
  gpgsign = false
[init]
  defaultBranch = main
EOF
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench/git-diff.sh: hyperfine is not installed" >&2
  exit 1
fi

# values <file> <records> <round>: an env file of that many keys, every value new each round.
values() {
  python3 - "$@" <<'EOF'
import sys
path, count, round_ = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, "w") as f:
    for i in range(count):
        f.write(f"KEY_{i:04d}=value-{round_}-{i}\n")
EOF
}

# ratio <json> <label>: the mean of the first command over the second's.
ratio() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
a, b = results[0]["mean"], results[1]["mean"]
ca = results[0]["user"] + results[0]["system"]
cb = results[1]["user"] + results[1]["system"]
print(f"{sys.argv[2]}: driver {a * 1000:.1f} ms, --no-textconv {b * 1000:.1f} ms, "
      f"ratio {a / b:.1f}; CPU (user + system) {ca * 1000:.1f} ms against {cb * 1000:.1f} ms, "
      f"ratio {ca / cb:.1f}")
EOF
}

project=$scratch/project
mkdir -p "$project"
cd "$project"
git init -q
"$qs" setup --name bench --env local --device-name bench --json >/dev/null
"$qs" git setup >/dev/null
values "$scratch/one.env" "$records" 1
"$qs" env push --env local --file "$scratch/one.env" --json >/dev/null
git add -A && git commit -qm "first values"
values "$scratch/two.env" "$records" 2
"$qs" env push --env local --file "$scratch/two.env" --json >/dev/null
changed=$(git diff --no-textconv --name-only -- .quillsafe | wc -l)
echo "changed files under .quillsafe: $changed"

echo "## Working tree against the index"
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$scratch/tree.json" \
  -n "git diff (driver)" "git --no-pager diff" \
  -n "git diff --no-textconv" "git --no-pager diff --no-textconv"
ratio "$scratch/tree.json" "working tree"

echo "## One commit against its parent"
git add -A && git commit -qm "second values"
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$scratch/commit.json" \
  -n "git diff HEAD~1 HEAD (driver)" "git --no-pager diff HEAD~1 HEAD" \
  -n "git diff --no-textconv HEAD~1 HEAD" "git --no-pager diff --no-textconv HEAD~1 HEAD"
ratio "$scratch/commit.json" "commit"
