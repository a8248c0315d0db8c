#!/usr/bin/env bash
# prepare-conf.sh [--force] [folder]
#
# Copies the sample configuration conf/ to folder (default: build/run/conf) and sets the
# administrator's password in the copy's Users.xml: the value of ZYM_ADMIN_PASSWORD when
# it is set and not empty, else 16 random letters and digits, printed once. The copy is
# readable by its owner only. An existing folder is kept unless --force is given, which
# discards every edit of it; scripts/set-password.sh changes a password and nothing else.
set -euo pipefail
umask 077

repo=$(cd "$(dirname "$0")/.." && pwd)
force=0
target=""
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "prepare-conf.sh: unknown option $arg" >&2; exit 2 ;;
    *) [ -z "$target" ] || { echo "prepare-conf.sh: one folder only" >&2; exit 2; }
       target=$arg ;;
  esac
done
[ -n "$target" ] || target="$repo/build/run/conf"

if [ -e "$target" ]; then
  if [ "$force" -eq 0 ]; then
    echo "prepare-conf.sh: $target exists and is kept (--force replaces it;" \
         "scripts/set-password.sh changes a password in it)" >&2
    exit 0
  fi
  # Only ever remove a folder that holds a configuration.
  if [ ! -f "$target/Server.xml" ]; then
    echo "prepare-conf.sh: $target holds no Server.xml; not replacing it" >&2
    exit 1
  fi
fi

parent=$(dirname "$target")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.conf.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$repo/conf/." "$work/"

users="$work/Users.xml"
chmod 600 "$users"

generated=0
if [ -n "${ZYM_ADMIN_PASSWORD:-}" ]; then
  password=$ZYM_ADMIN_PASSWORD
else
  password=""
  while [ "${#password}" -lt 16 ]; do
    chunk=$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
    password="$password$chunk"
  done
  password=${password:0:16}
  generated=1
fi

# The password goes in as the salted PBKDF2-HMAC-SHA256 form that the service reads
# (encrypt="pbkdf2": iterations$salt$hash, salt and hash in Base64), with the service's own
# iteration count. It reaches the hashing program on its standard input only: no command
# line carries it.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "prepare-conf.sh: python3 is needed to hash the password" >&2
  exit 1
fi
hashed=$(printf '%s' "$password" | "$python" -c '
import base64, hashlib, os, sys
password = sys.stdin.buffer.read()
iterations = 100000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", password, salt, iterations, 32)
print("%d$%s$%s" % (iterations, base64.b64encode(salt).decode(), base64.b64encode(digest).decode()))
')
case "$hashed" in
  100000\$*\$*) ;;
  *) echo "prepare-conf.sh: the password could not be hashed" >&2; exit 1 ;;
esac
marker='<Password encrypt="true"></Password>'
content=$(<"$users")
rest=${content#*"$marker"}
if [ "$rest" = "$content" ] || [ "${rest#*"$marker"}" != "$rest" ]; then
  echo "prepare-conf.sh: conf/Users.xml must hold exactly one empty $marker" >&2
  exit 1
fi
printf '%s\n' "${content/"$marker"/<Password encrypt=\"pbkdf2\">$hashed</Password>}" >"$users.new"
chmod 600 "$users.new"
mv "$users.new" "$users"

if [ -e "$target" ]; then
  rm -rf "$target"
fi
mv "$work" "$target"
trap - EXIT

echo "prepare-conf.sh: configuration written to $target" >&2
if [ "$generated" -eq 1 ]; then
  echo "Administrator password (user admin), shown only now: $password" >&2
fi
