#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
# Quiet and quick when everything is already there; runs apt-get only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsodium-dev libre2-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev liburiparser-dev
  libssl-dev libpam0g-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-format hyperfine
  # prlimit, for the end-to-end tests that lower the file-size limit.
  util-linux
  # The shells whose completion scripts the end-to-end tests run.
  bash zsh fish
  # The dotenv readers of the frameworks users deploy with, for the interoperability test.
  php-cli php-vlucas-phpdotenv php-symfony-dotenv ruby-dotenv python3-dotenv
  # The validator the SARIF test checks the hygiene report's log with.
  python3-jsonschema
)

# clang with libFuzzer and the sanitizer runtimes, only for the fuzz harnesses (make fuzz):
# the tests replay the harnesses' corpora without it.
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
