#!/usr/bin/env bash
# The change review against what it cannot do without: git's own diff of the same changes plus
# the secret scan of the changed files. Two cases: a branch range adding 5,000 lines over 200
# files, and a staged change of 1,000 lines in a tree of about 40 MiB. Prints hyperfine's
# figures and the ratio of the means (review / (git diff + scan)).
# Usage: bench/review.sh [quillsafe binary] [tree size in MiB]
set -euo pipefail
qs=$(realpath "${1:-build/quillsafe}")
mib=${2:-40}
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
  echo "bench/review.sh: hyperfine is not installed" >&2
  exit 1
fi

# generate <dir> <files> <lines per file> <seed>: code files that read environment variables,
# with a plaintext secret now and then.
generate() {
  python3 - "$@" <<'EOF'
import os, random, sys
root, files, lines, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(seed)
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
def token(): return "gh" + "p_" + "".join(rnd.choice(alnum) for _ in range(36))
for i in range(files):
    d = os.path.join(root, f"pkg{i % 17}")
    os.makedirs(d, exist_ok=True)
    out = []
    for n in range(lines):
        k = rnd.randrange(100)
        if k < 8:
            out.append(f"const v{n} = process.env.SERVICE_{rnd.randrange(400)}_URL;")
        elif k == 8 and rnd.randrange(20) == 0:
            out.append(f'login("{token()}");')
        else:
            out.append(f"export function f{n}_{rnd.randrange(10**6)}(a, b) {{ return a + b * {n}; }}")
    with open(os.path.join(d, f"seed{seed}_file{i}.js"), "w") as f:
        f.write("\n".join(out) + "\n")
EOF
}

setup_project() {
  (cd "$1" && git init -q && "$qs" setup --name bench --env local,production --device-name bench \
    --json >/dev/null && git add -A && git commit -qm "set up")
}

# ratio <json A> <json B>: mean of A over mean of B.
ratio() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
ra = json.load(open(sys.argv[1]))["results"][0]
rb = json.load(open(sys.argv[2]))["results"][0]
a, b = ra["mean"], rb["mean"]
ca, cb = ra["user"] + ra["system"], rb["user"] + rb["system"]
print(f"review {a * 1000:.1f} ms, git diff + scan {b * 1000:.1f} ms, ratio {a / b:.2f}; "
      f"CPU (user + system) {ca * 1000:.1f} ms against {cb * 1000:.1f} ms, ratio {ca / cb:.2f}")
EOF
}

echo "## Range: 5,000 added lines over 200 files"
range=$scratch/range
mkdir -p "$range"
setup_project "$range"
(cd "$range" && git checkout -qb head && mkdir -p src)
generate "$range/src" 200 25 1
(cd "$range" && git add -A && git commit -qm "add code" && git branch -q base main)
(cd "$range" && hyperfine -N -i --warmup 2 --runs 30 --export-json "$scratch/r1.json" \
  -n "quillsafe review --base main --head head" "$qs review --base main --head head")
(cd "$range" && hyperfine -i --warmup 2 --runs 30 --export-json "$scratch/r2.json" \
  -n "git diff main...head + quillsafe scan src" \
  "git diff main...head >/dev/null; $qs scan src >/dev/null")
ratio "$scratch/r1.json" "$scratch/r2.json"

echo "## Staged: 1,000 lines in a ${mib} MiB tree"
tree=$scratch/tree
mkdir -p "$tree"
setup_project "$tree"
# About 57 bytes a line, 400 lines a file.
files=$((mib * 1024 * 1024 / 22800))
generate "$tree/app" "$files" 400 2
(cd "$tree" && git add -A && git commit -qm "tree")
echo "tree: $(du -sm --exclude=.git "$tree" | cut -f1) MiB in $(find "$tree/app" -type f | wc -l) files"
generate "$tree/app" 20 50 3
(cd "$tree" && git add -A)
staged=$(cd "$tree" && git diff --cached --name-only | tr '\n' ' ')
(cd "$tree" && hyperfine -N -i --warmup 2 --runs 30 --export-json "$scratch/s1.json" \
  -n "quillsafe review --staged" "$qs review --staged")
(cd "$tree" && hyperfine -i --warmup 2 --runs 30 --export-json "$scratch/s2.json" \
  -n "git diff --cached + quillsafe scan (staged files)" \
  "git diff --cached >/dev/null; $qs scan $staged >/dev/null")
ratio "$scratch/s1.json" "$scratch/s2.json"
