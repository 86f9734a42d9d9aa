#!/usr/bin/env bash
# Checks a built .deb: it unpacks, holds the binary, the manual page and the three completion
# scripts, names its library dependencies, and the unpacked binary answers --version and a
# completion request.
# Usage: scripts/check-package.sh path/to/quillsafe_<version>_<arch>.deb
set -euo pipefail
deb=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "check-package: $*" >&2
  exit 1
}
dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/quillsafe usr/share/man/man1/quillsafe.1 \
  usr/share/bash-completion/completions/quillsafe usr/share/zsh/vendor-completions/_quillsafe \
  usr/share/fish/vendor_completions.d/quillsafe.fish; do
  [[ -f $scratch/root/$f ]] || fail "$f is missing from $deb"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends names no libc6: $depends"
bin=$scratch/root/usr/bin/quillsafe
version=$("$bin" --version)
[[ -n $version ]] || fail "--version printed nothing"
[[ $(NO_COLOR=1 "$bin" __complete env p) == $'push\t'*$'pull\t'* ]] ||
  fail "the unpacked binary does not complete env p"
bash -c "source '$scratch/root/usr/share/bash-completion/completions/quillsafe' &&
  complete -p quillsafe" >/dev/null || fail "the bash completion does not load"
echo "check-package: $(basename "$deb") $version: Depends: $depends"
