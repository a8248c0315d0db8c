#!/usr/bin/env bash
# set-password.sh ACCOUNT [USERS_FILE]
#
# Sets the password of ACCOUNT in USERS_FILE (default: build/run/conf/Users.xml) and
# changes nothing else in the file: only that account's Password element is replaced, by
# the salted PBKDF2 form (encrypt="pbkdf2"). The password is ZYM_ADMIN_PASSWORD when it is
# set and not empty, else it is asked for on a terminal, else it is the first line of
# standard input; it is never taken from the command line. The file is replaced through a
# temporary file in its folder and keeps its owner; it is readable by its owner only.
set -euo pipefail
umask 077

repo=$(cd "$(dirname "$0")/.." && pwd)
me=set-password.sh
account=""
file=""
for arg in "$@"; do
  case "$arg" in
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "$me: unknown option $arg" >&2; exit 2 ;;
    *) if [ -z "$account" ]; then account=$arg
       elif [ -z "$file" ]; then file=$arg
       else echo "$me: too many arguments" >&2; exit 2
       fi ;;
  esac
done
if [ -z "$account" ]; then
  echo "usage: $me ACCOUNT [USERS_FILE]" >&2
  exit 2
fi
[ -n "$file" ] || file="$repo/build/run/conf/Users.xml"
if [ ! -f "$file" ]; then
  echo "$me: $file does not exist; nothing changed" >&2
  exit 1
fi

python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "$me: python3 is needed to hash the password" >&2
  exit 1
fi

if [ -n "${ZYM_ADMIN_PASSWORD:-}" ]; then
  password=$ZYM_ADMIN_PASSWORD
elif [ -t 0 ]; then
  IFS= read -rs -p "New password for $account: " password; echo >&2
  IFS= read -rs -p "Again: " again; echo >&2
  if [ "$password" != "$again" ]; then
    echo "$me: the two passwords differ; nothing changed" >&2
    exit 1
  fi
else
  IFS= read -r password || true
  password=${password%$'\r'}
fi
if [ -z "$password" ]; then
  echo "$me: an empty password never logs in; nothing changed" >&2
  exit 1
fi

# The password reaches python on its standard input only. The file is located with the
# XML parser (so that comments and CDATA sections are not mistaken for elements), the
# account found as the service finds it (the first User of the first UserList below the
# document element whose name matches exactly), and its first Password element replaced
# as text; every other byte stays.
printf '%s' "$password" | "$python" -c '
import base64, hashlib, os, sys, tempfile
import xml.parsers.expat

me, path, account = sys.argv[1], sys.argv[2], sys.argv[3]

def refuse(text):
    sys.stderr.write("%s: %s; nothing changed\n" % (me, text))
    sys.exit(1)

password = sys.stdin.buffer.read()
with open(path, "rb") as f:
    data = f.read()

depth = 0
user_list_seen = False
in_list = in_user = False
user_depth = 0
done = False
found_user = False
span = None  # (start of the start tag, start of the end tag)
start = None

def on_start(name, attributes):
    global depth, user_list_seen, in_list, in_user, user_depth, found_user, start
    depth += 1
    if done:
        return
    if depth == 2 and name == "UserList" and not user_list_seen:
        user_list_seen = True
        in_list = True
    elif in_list and depth == 3 and name == "User" and not found_user:
        if attributes.get("name", "") == account:
            found_user = True
            in_user = True
            user_depth = depth
    elif in_user and depth == user_depth + 1 and name == "Password" and start is None:
        start = parser.CurrentByteIndex

def on_end(name):
    global depth, in_list, in_user, done, span
    if not done:
        if in_user and depth == user_depth + 1 and name == "Password" and span is None:
            span = (start, parser.CurrentByteIndex)
        elif in_user and depth == user_depth:
            in_user = False
            done = True
        elif in_list and depth == 2:
            in_list = False
    depth -= 1

parser = xml.parsers.expat.ParserCreate()
parser.StartElementHandler = on_start
parser.EndElementHandler = on_end
try:
    parser.Parse(data, True)
except xml.parsers.expat.ExpatError as e:
    refuse("%s does not parse (line %d, column %d: %s)"
           % (path, e.lineno, e.offset + 1, xml.parsers.expat.ErrorString(e.code)))

if not found_user:
    refuse("%s has no account %s" % (path, account))
if span is None:
    refuse("the account %s in %s has no Password element; add <Password></Password> to it"
           % (account, path))

def tag_end(at):
    # The index just past the ">" of the tag that begins at at (quotes respected).
    quote = None
    for i in range(at, len(data)):
        c = data[i:i + 1]
        if quote:
            if c == quote:
                quote = None
        elif c in (b"\"", b"\x27"):
            quote = c
        elif c == b">":
            return i + 1
    refuse("%s ends inside a tag" % path)

first, last = span
end = tag_end(first)
if data[end - 2:end] != b"/>":  # not an empty-element tag: up to its end tag
    end = tag_end(last)

iterations = 100000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", password, salt, iterations, 32)
stored = "%d$%s$%s" % (iterations, base64.b64encode(salt).decode(), base64.b64encode(digest).decode())
element = ("<Password encrypt=\"pbkdf2\">%s</Password>" % stored).encode()

folder = os.path.dirname(os.path.abspath(path))
info = os.stat(path)
fd, temp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
try:
    with os.fdopen(fd, "wb") as out:
        out.write(data[:first] + element + data[end:])
        out.flush()
        os.fsync(out.fileno())
    os.chmod(temp, 0o600)
    if os.geteuid() == 0:
        os.chown(temp, info.st_uid, info.st_gid)
    os.replace(temp, path)
except BaseException:
    try:
        os.unlink(temp)
    except OSError:
        pass
    raise
dirfd = os.open(folder, os.O_RDONLY)
try:
    os.fsync(dirfd)
finally:
    os.close(dirfd)
' "$me" "$file" "$account"

echo "$me: the password of $account in $file is changed" >&2
