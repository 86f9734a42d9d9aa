#!/usr/bin/env bash
# The secret scan over a generated tree of about 48 MiB of PHP, Ruby, JS/TS, Python, Go, YAML and
# JSON with planted secrets and near misses: first what it finds against what was planted, then
# its time beside ripgrep running the same expressions as one alternation, on one core and on
# all cores. Usage: scripts/bench-scan.sh [qs_scan_tree binary] [size in MiB]
set -euo pipefail
tool=$(realpath "${1:-build-bench/bench/qs_scan_tree}")
mib=${2:-48}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree

python3 - "$tree" "$mib" "$scratch/planted" "$scratch/near" <<'EOF'
import os, random, sys
root, mib, planted_path, near_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rnd = random.Random(7)
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
def r(n, a=alnum): return "".join(rnd.choice(a) for _ in range(n))
def j(*parts): return "".join(parts)  # tokens are only ever whole at run time
# kind, a real-shaped token, a near miss of the same family
def families():
    return [
        ("AWS access key", j("AK", "IA", r(16, upper)), j("AK", "IA", r(15, upper))),
        ("Anthropic API key", j("sk-", "ant-", "api03-", r(40)), j("sk-", "ant-", r(12))),
        ("OpenRouter API key", j("sk-", "or-v1-", r(48)), j("sk-", "or-v1-", r(10))),
        ("OpenAI API key", j("sk-", "proj-", r(40)), j("sk-", r(20))),
        ("Google API key", j("AI", "za", r(35)), j("AI", "za", r(30))),
        ("Hugging Face token", j("hf", "_", r(34)), j("hf", "_", r(20))),
        ("Groq API key", j("gs", "k_", r(52)), j("gs", "k_", r(20))),
        ("Perplexity API key", j("pp", "lx-", r(48)), j("pp", "lx-", r(20))),
        ("Replicate API token", j("r8", "_", r(37)), j("r8", "_", r(30))),
        ("xAI API key", j("xa", "i-", r(40)), j("xa", "i-", r(10))),
        ("Cerebras API key", j("cs", "k-", r(40)), j("cs", "k-", r(10))),
        ("GitHub token", j("gh", "p_", r(36)), j("gh", "p_", r(20))),
        ("Slack token", j("xo", "xb-", r(12, "0123456789"), "-", r(24)), j("xo", "xb-", r(10))),
        ("Stripe live secret", j("sk", "_live_", r(24)), j("sk", "_test_", r(24))),
        ("JWT", j("ey", "JhbGciOiJIUzI1NiJ9.", r(30), ".", r(40)), j("ey", "Jabc.", r(30))),
    ]
words = ["user", "order", "invoice", "cache", "client", "request", "session", "config",
         "payload", "account", "report", "queue", "token", "key", "secret", "password"]
def plain(): return rnd.choice(words[:12]) + rnd.choice(["", "_id", "_name"])
def ident(): return rnd.choice(words) + rnd.choice(["", "Id", "Name", "Count", "List", "_ttl"])
def noise(lang):
    a, b, n = ident(), ident(), rnd.randint(1, 999)
    if lang == "php":
        return rnd.choice([f"    ${a} = $this->{b}->find({n});",
                           f"    $key = config('services.{a}.key');",
                           f"    // TODO: refresh the {a} token before {b} expires",
                           f"    return env('APP_{a.upper()}', '{b}');",
                           f"    if (${a} === null) {{ throw new \\RuntimeException('{b}'); }}"])
    if lang == "rb":
        return rnd.choice([f"  def {a.lower()}_{n}; @{b.lower()} ||= fetch({n}); end",
                           f"  token = ENV.fetch('API_{a.upper()}', nil)",
                           f"  # password rules for {a} live in {b}"])
    if lang in ("js", "ts"):
        return rnd.choice([f"  const {a} = await {b}.load({n});",
                           f"  headers.authorization = `Bearer ${{token}}`;",
                           f"  const apiKey = process.env.API_KEY_{n};",
                           f"  export function {a}{n}({b}: string) {{ return {b}.trim(); }}"])
    if lang == "py":
        return rnd.choice([f"    {a.lower()} = self.{b.lower()}.get({n})",
                           f"    password = os.environ.get('DB_PASSWORD_{n}')",
                           f"    logger.info('{a} token refreshed for %s', {b.lower()})"])
    if lang == "go":
        return rnd.choice([f"\t{a} := {b}.Lookup({n})",
                           f"\tsecret := os.Getenv(\"SECRET_{n}\")",
                           f"\tif err != nil {{ return fmt.Errorf(\"{a} key: %w\", err) }}"])
    if lang == "yaml":
        return rnd.choice([f"  {plain()}: {b.lower()}-{n}",
                           f"  token: ${{{{ secrets.DEPLOY_{n} }}}}",
                           f"  password: changeme"])
    return rnd.choice([f'  "{a}": "{b}-{n}",', f'  "apiKey": "your_api_key_here",',
                       f'  "{a}Count": {n},'])
langs = [("php", ".php"), ("rb", ".rb"), ("js", ".js"), ("ts", ".ts"), ("py", ".py"),
         ("go", ".go"), ("yaml", ".yaml"), ("json", ".json")]
files = []
target = mib * 1024 * 1024
total, i = 0, 0
while total < target:
    lang, ext = langs[i % len(langs)]
    d = os.path.join(root, f"pkg{i % 37}", f"mod{i % 11}")
    path = os.path.join(d, f"file{i}{ext}")
    lines = [noise(lang) for _ in range(rnd.randint(150, 450))]
    files.append([path, lines])
    total += sum(len(l) + 1 for l in lines)
    i += 1
planted, near = [], []
for round_ in range(3):
    for kind, token, miss in families():
        f = rnd.choice(files)
        at = rnd.randrange(len(f[1]))
        f[1].insert(at, f'  call("{token}") // ' + kind)
        for k, p in enumerate(planted):  # lines below an insertion move down
            if p[0] == f[0] and p[1] >= at + 1: planted[k] = (p[0], p[1] + 1, p[2])
        for k, p in enumerate(near):
            if p[0] == f[0] and p[1] >= at + 1: near[k] = (p[0], p[1] + 1)
        planted.append((f[0], at + 1, kind))
        g = rnd.choice(files)
        at = rnd.randrange(len(g[1]))
        g[1].insert(at, f'  call("{miss}")')
        for k, p in enumerate(planted):
            if p[0] == g[0] and p[1] >= at + 1: planted[k] = (p[0], p[1] + 1, p[2])
        for k, p in enumerate(near):
            if p[0] == g[0] and p[1] >= at + 1: near[k] = (p[0], p[1] + 1)
        near.append((g[0], at + 1))
# a private key header and assignments of real-looking secrets
for extra_kind, line in [("Private key", j("-----BEGIN ", "OPENSSH PRIVATE KEY-----")),
                         ("Secret assignment", "DB_PASSWORD=" + r(10) + "/" + r(10)),
                         ("Secret assignment", "  client_secret: '" + r(24) + "'")]:
    f = rnd.choice(files)
    f[1].append(line)
    planted.append((f[0], len(f[1]), extra_kind))
for path, lines in files:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out: out.write("\n".join(lines) + "\n")
rel = lambda p: os.path.relpath(p, root)
with open(planted_path, "w") as out:
    for p, l, k in planted: out.write(f"{rel(p)}:{l}:{k}\n")
with open(near_path, "w") as out:
    for p, l in near: out.write(f"{rel(p)}:{l}\n")
print(f"tree: {len(files)} files, {total / 1048576:.1f} MiB, {len(planted)} planted secrets, "
      f"{len(near)} near misses")
EOF

echo "## Recall on the planted secrets"
"$tool" "$tree" standard --list | sort >"$scratch/found"
sort "$scratch/planted" >"$scratch/planted.sorted"
missed=$(comm -23 "$scratch/planted.sorted" "$scratch/found" | wc -l)
extra=$(comm -13 "$scratch/planted.sorted" "$scratch/found" | wc -l)
near=$(cut -d: -f1,2 "$scratch/found" | grep -cxFf "$scratch/near" || true)
echo "planted $(wc -l <"$scratch/planted"), found $(( $(wc -l <"$scratch/planted") - missed )), missed $missed, findings on near misses $near, other findings $extra"
comm -23 "$scratch/planted.sorted" "$scratch/found" | sed 's/^/  missed: /'

if ! command -v rg >/dev/null 2>&1 || ! command -v hyperfine >/dev/null 2>&1; then
  echo "bench-scan: ripgrep or hyperfine is not installed; timing skipped" >&2
  exit 0
fi
"$tool" --patterns >"$scratch/pattern"
cores=$(nproc)
echo "## One core"
hyperfine -N --warmup 2 --runs 10 \
  -n "quillsafe scan (one core)" "taskset -c 0 $tool $tree standard" \
  -n "rg -j1 (same expressions)" "taskset -c 0 rg -j1 -uu -c -f $scratch/pattern $tree"
echo "## All $cores cores"
hyperfine -N --warmup 2 --runs 10 \
  -n "quillsafe scan" "$tool $tree standard" \
  -n "rg (same expressions)" "rg -j$cores -uu -c -f $scratch/pattern $tree"
