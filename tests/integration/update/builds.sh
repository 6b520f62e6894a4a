#!/usr/bin/env bash
# Test fixture of the update tests: makes their Ed25519 keys, picks the port
# of their release-site stand-in, writes both into release_settings.cmake and
# builds the test variants of ruvictl that use them.
#   builds.sh <build-dir> <this-test-dir> <cmake>
set -euo pipefail
build=$1 dir=$2 cmake=$3

mkdir -p "$dir/keys"
for k in trusted1 trusted2 untrusted; do
  [ -s "$dir/keys/$k.pem" ] || openssl genpkey -algorithm ed25519 -out "$dir/keys/$k.pem" 2>/dev/null
done
# The DER public key ends with its 32 raw bytes.
pub() { openssl pkey -in "$dir/keys/$1.pem" -pubout -outform DER | tail -c 32 | base64 -w0; }
keys="$(pub trusted1),$(pub trusted2)"

# A port below the ephemeral range, so that no outgoing connection takes it,
# with nothing listening on it. The last one is kept while it stays free, so
# that an unchanged tree rebuilds nothing.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=$(cat "$dir/port" 2>/dev/null || true)
if [ -z "$port" ] || listening "$port"; then
  port=
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    if ! listening "$p"; then
      port=$p
      break
    fi
  done
  [ -n "$port" ] || { echo "builds.sh: no free port for the release-site stand-in" >&2; exit 1; }
  echo "$port" >"$dir/port"
fi

settings="set(RUVICTL_RELEASE_BASE \"http://127.0.0.1:$port\")
set(RUVICTL_UPDATE_KEYS \"$keys\")"
[ "$(cat "$dir/release_settings.cmake" 2>/dev/null)" = "$settings" ] ||
  printf '%s\n' "$settings" >"$dir/release_settings.cmake"
exec "$cmake" --build "$build" --target update_builds
