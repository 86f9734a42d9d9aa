#!/usr/bin/env bash
# The main job, end to end, in a scratch project that is removed afterwards: set up a project
# from an existing .env, push a change, pull the values back out, check them against rules,
# run commands with them (masked and not), write a deploy file, and share the project with a
# second machine through a git remote.
# Usage: scripts/demo.sh path/to/quillsafe
set -euo pipefail

if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/quillsafe" >&2
  exit 2
fi
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

# typed prints the words of a command as they would be typed at a shell: a word of only
# safe characters as it is, any other in single quotes (a quote inside as '\'').
typed() {
  local out="" word
  for word in "$@"; do
    if [[ -n $word && $word =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
      out+=" $word"
    else
      out+=" '${word//\'/\'\\\'\'}'"
    fi
  done
  printf '%s' "${out# }"
}

# quillsafe shows each command as a user would type it, then runs it.
quillsafe() {
  printf '\n$ %s\n' "$(typed quillsafe "$@")"
  "$bin" "$@"
}

show() {
  printf '\n$ %s\n' "$(typed "$@")"
  "$@"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export QUILLSAFE_KEYSTORE="$scratch/identities"
unset QUILLSAFE_CI_TOKEN
mkdir -p "$HOME"
git init -q "$scratch/project"
cd "$scratch/project"

cat >.env <<'DOTENV'
APP_NAME=demo
APP_URL=http://localhost:8000
GREETING="hello, world"
DB_PASSWORD=change-me
DOTENV
show cat .env

quillsafe setup --name demo --env local --device-name demo-laptop \
  --no-agent-instructions --no-adopt-prompt
quillsafe env push --env local

# Change one value and add another, then push again.
sed -i.bak 's/^DB_PASSWORD=.*/DB_PASSWORD=s3cret-rotated/' .env && rm -f .env.bak
echo 'CACHE_DRIVER=redis' >>.env
show cat .env
quillsafe env push --env local

quillsafe env pull --env local --file .env.pulled
show cat .env.pulled

# Rules for the values, checked against what is stored.
quillsafe schema rule add --key APP_URL --rule url
quillsafe schema rule add --key DB_PASSWORD --rule min:12
show cat .quillsafe/schema.yaml
quillsafe validate --env local

# Run commands with the values in their environment, without writing a file; masked output
# shows no stored value.
quillsafe env run --env local -- sh -c 'echo "$GREETING from $APP_NAME"'
quillsafe env run --env local --mask-output -- sh -c 'echo "connecting with $DB_PASSWORD"'

# A deploy script's file of values.
quillsafe deploy local local --file .env.deploy

quillsafe agent capabilities

# Second act: a teammate's machine joins through git alone. The project is published to a bare
# remote; the second machine, with its own home and identity store, clones it and joins; the
# first machine shares local with it; the second machine reads the values.
git_quiet() { git -c user.name=demo -c user.email=demo@example.test "$@" >/dev/null; }
git init -q --bare "$scratch/remote.git"
git_quiet remote add origin "$scratch/remote.git"
git_quiet add .quillsafe
git_quiet commit -q -m "Add quillsafe store"
git_quiet push -q -u origin HEAD
first_home=$HOME first_identities=$QUILLSAFE_KEYSTORE

printf '\n--- on a second machine ---\n'
export HOME="$scratch/home-2" QUILLSAFE_KEYSTORE="$scratch/identities-2"
mkdir -p "$HOME"
git clone -q "$scratch/remote.git" "$scratch/clone"
cd "$scratch/clone"
quillsafe access join --name demo-desktop
# The id the first machine shares with (shown above as Device ID).
desktop=$("$bin" access status --json | sed -n 's/^  "deviceId": "\(.*\)",$/\1/p')
git_quiet add .quillsafe
git_quiet commit -q -m "Join as demo-desktop"
git_quiet push -q

printf '\n--- back on the first machine ---\n'
export HOME=$first_home QUILLSAFE_KEYSTORE=$first_identities
cd "$scratch/project"
git_quiet pull -q --ff-only
quillsafe access share --device-id "$desktop" --env local --role reader
quillsafe access matrix
git_quiet add .quillsafe
git_quiet commit -q -m "Share local with demo-desktop"
git_quiet push -q

printf '\n--- on the second machine ---\n'
export HOME="$scratch/home-2" QUILLSAFE_KEYSTORE="$scratch/identities-2"
cd "$scratch/clone"
git_quiet pull -q --ff-only
quillsafe access status
quillsafe env pull --env local --file .env.shared
show cat .env.shared
