#!/usr/bin/env bash
# machine: <machine>
# timeout: 60
#
# An init script. The platform runs it once per session, as root, on the
# machine named above, after the machine boots and before the student gets
# it. The header above is read up to the first line that is not a comment:
# exactly one machine line, and at most one timeout line (1 to 300 seconds;
# the scripts of one machine may take 600 seconds in all).
#
# - A non-zero exit fails the session; the last lines of this script's
#   output become the reason the student and you are shown.
# - Be fast: no package installs (bake them into the image), and no network
#   unless the lab's egress allows the names you fetch.
# - Never print or trace a secret: the output goes to the platform, and a
#   live preview also keeps it in the machine under /var/log/ruvi-init/.
# - When the lab hides something from the student, store answer keys as
#   hashes (answer_hash) and take sudo away (drop_sudo).
# - A pipeline that starts with "!" never fails the script, even when it
#   fails: write  if cmd; then die "..."; fi  instead.
# - main, at the bottom, is the one entry point: put your steps there.
# - Run with DEBUG=1 to trace every command with its line number.
# - RUVI_MACHINE holds the name of the machine the script runs on.

set -Eeuo pipefail
shopt -s inherit_errexit

SCRIPT=${0##*/}
printf -v START '%(%s)T' -1
LAB_USER=${LAB_USER:-student}
RUVI_STATE=${RUVI_INIT_STATE:-/var/lib/ruvi-init}

elapsed() {
  local now
  printf -v now '%(%s)T' -1
  echo $((now - START))
}

on_error() {
  local code=$? line=$1 cmd=$2
  # Subshells fail too; only the script's own shell reports and exits.
  if [[ $BASHPID == "$$" ]]; then
    printf '%s FAILED at line %s: %s (exit %d) after %ss\n' \
      "$SCRIPT" "$line" "$cmd" "$code" "$(elapsed)" >&2
    exit "$code"
  fi
}
on_exit() {
  local code=$?
  if ((code == 0)); then
    printf '%s ok in %ss\n' "$SCRIPT" "$(elapsed)"
  fi
}
trap 'on_error "$LINENO" "$BASH_COMMAND"' ERR
trap on_exit EXIT

if [[ ${DEBUG:-} == 1 ]]; then
  PS4='+ ${SCRIPT}:${LINENO}: '
  set -x
fi

# log MESSAGE...: one line on standard output with the time of day.
log() {
  local now
  printf -v now '%(%H:%M:%S)T' -1
  printf '%s %s %s\n' "$now" "$SCRIPT" "$*"
}
info() { log "info: $*"; }
ok() { log "ok: $*"; }
warn() { log "warn: $*" >&2; }
# fail MESSAGE...: report an error and carry on; die stops.
fail() { log "error: $*" >&2; }
# die MESSAGE [CODE]: report an error and exit with CODE (1 by default).
die() {
  fail "$1"
  exit "${2:-1}"
}

# require_cmd CMD...: die unless every command is installed.
require_cmd() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || die "$c is not installed"
  done
}

# retry TRIES CMD...: run CMD until it succeeds, at most TRIES times,
# waiting 1s, 2s, 4s... between tries.
retry() {
  local tries=$1 n=1 delay=1
  shift
  until "$@"; do
    if ((n >= tries)); then
      die "gave up after $tries tries: $*"
    fi
    warn "try $n of $tries failed: $*; again in ${delay}s"
    sleep "$delay"
    n=$((n + 1))
    delay=$((delay * 2))
  done
}

# wait_for SECONDS CMD...: run CMD every second until it succeeds; die when
# SECONDS have passed.
wait_for() {
  local seconds=$1 waited=0
  shift
  until "$@"; do
    if ((waited >= seconds)); then
      die "still failing after ${seconds}s: $*"
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# as_student CMD...: run CMD as the lab user, in the user's home.
as_student() {
  local home
  home=$(getent passwd "$LAB_USER" | cut -d: -f6)
  [[ -n $home ]] || die "no user $LAB_USER"
  (cd "$home" && runuser -u "$LAB_USER" -- \
    env HOME="$home" USER="$LAB_USER" LOGNAME="$LAB_USER" "$@")
}

# write_file PATH [MODE] [OWNER]: write standard input to PATH in one step.
# MODE defaults to 644, OWNER (user:group) to the current user.
write_file() {
  local path=$1 mode=${2:-644} owner=${3:-$(id -u):$(id -g)} tmp
  tmp=$(mktemp "$path.XXXXXX")
  if ! { cat >"$tmp" && chown "$owner" "$tmp" && chmod "$mode" "$tmp" &&
    mv -f "$tmp" "$path"; }; then
    rm -f "$tmp"
    die "could not write $path"
  fi
}

# random_token [BYTES]: BYTES random bytes (16 by default) as hexadecimal.
random_token() {
  od -An -N"${1:-16}" -tx1 /dev/urandom | tr -d ' \n'
}

# answer_hash VALUE PATH: store the SHA-256 of VALUE (no line feed) in PATH,
# readable by the current user only. A check compares hashes, so the answer
# itself never lands on the disk.
answer_hash() {
  local value=$1 path=$2 sum
  if command -v sha256sum >/dev/null 2>&1; then
    sum=$(printf '%s' "$value" | sha256sum)
  else
    sum=$(printf '%s' "$value" | shasum -a 256)
  fi
  printf '%s\n' "${sum%% *}" | write_file "$path" 600
}

# drop_sudo: take root away from the lab user.
drop_sudo() {
  local g
  rm -f "/etc/sudoers.d/$LAB_USER" || true
  for g in sudo wheel docker; do
    gpasswd -d "$LAB_USER" "$g" >/dev/null 2>&1 || true
  done
}

# once KEY CMD...: run CMD unless it already succeeded under KEY on this
# machine (a resumed disk keeps the markers).
once() {
  local key=$1 marker
  shift
  marker="$RUVI_STATE/${key//\//_}.done"
  if [[ -e $marker ]]; then
    info "already done: $key"
    return 0
  fi
  "$@" || return
  mkdir -p "$RUVI_STATE"
  : >"$marker"
}

main() {
  info "nothing to do yet"
}

main "$@"
