#!/usr/bin/env bash
# scripts/set-password.sh against a running ZymAdmin: on a configuration that the operator
# has edited (comments, attributes, a second account), the change of one account's password
# leaves every other byte of the folder as it was, and over HTTP (curl) the new password
# logs in while the old one is refused.
#   set_password_interop_test.sh ZYMADMIN CONFDIR
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2

here=$(cd "$(dirname "$0")" && pwd)
setpw="$here/../../scripts/set-password.sh"

svc_peer_lines=0
. "$here/service_test_lib.sh"

need curl curl
need xmllint libxml2-utils
need python3 python3

prepare_conf
conf="$work/conf"
users="$conf/Users.xml"
# The operator's own edits: a declaration, comments, attributes in an order of his own and
# a second account whose Password element looks like the first one's.
sed -i -e '1i <?xml version="1.0" encoding="UTF-8"?>' \
    -e 's|<Root>|<Root  zeta="1" alpha='"'"'2'"'"'>|' \
    -e 's|<User name="admin">|<User note="first" name="admin" >\n            <!-- <Password>not this</Password> -->|' \
    -e 's|</UserList>|    <User name="second"><Password encrypt="true">cHc=</Password></User>\n    </UserList>|' \
    "$users"
sed -i -e 's|<Server>|<Server   kind="edited"><!-- edited by hand -->|' "$conf/Server.xml"
old='<Password encrypt="true">cHc=</Password>'
[ "$(grep -c "$old" "$users")" = 2 ] || fail "the edited Users.xml: $(cat "$users")"
cp -a "$conf" "$work/before"

launch_service
base="http://127.0.0.1:$port/admin"
# http_login USER PASSWORD: the administrator type of an HTTP login, or the refusal code.
http_login() {
    fetch_answer "$base/getAdminContext?auser=$1&apswd=$2" getAdminContext
    local type
    type=$(xmllint --xpath 'string(/result/data/admin_type)' "$work/answer.xml" 2>/dev/null)
    [ -n "$type" ] && echo "$type" && return
    xmllint --xpath 'string(/result/code)' "$work/answer.xml" 2>/dev/null
}
rejected=NetConnection.Connect.Rejected
expect "$(http_login admin pw)" server "admin before the change"
expect "$(http_login second pw)" server "second before the change"

# Refusals change nothing.
echo "x" | bash "$setpw" nobody "$users" 2>"$work/refused" && fail "an unknown account was accepted"
grep -q "has no account nobody" "$work/refused" || fail "refusal text: $(cat "$work/refused")"
echo "x" | bash "$setpw" admin "$conf/Missing.xml" 2>"$work/refused" && fail "a missing file was accepted"
grep -q "Missing.xml does not exist" "$work/refused" || fail "refusal text: $(cat "$work/refused")"
echo "" | bash "$setpw" admin "$users" 2>/dev/null && fail "an empty password was accepted"
diff -r "$work/before" "$conf" >/dev/null || fail "a refusal changed the folder"

# The new password on standard input, as a pipe gives it.
printf 'new-secret\n' | bash "$setpw" admin "$users" 2>"$work/changed" ||
    fail "set-password.sh: $(cat "$work/changed")"
grep -q "new-secret" "$users" && fail "the password is stored in clear"
expect "$(stat -c %a "$users")" 600 "mode of Users.xml"
expect "$(ls -A "$conf" | grep -c '^\.')" 0 "temporary files left in the folder"
# Every other file byte for byte; in Users.xml only the admin's Password element differs.
expect "$(cd "$work/before" && find . | sort)" "$(cd "$conf" && find . | sort)" "files of the folder"
while IFS= read -r name; do
    [ "$name" = ./Users.xml ] && continue
    cmp "$work/before/$name" "$conf/$name" || fail "$name changed"
done < <(cd "$work/before" && find . -type f)
expect "$(grep -c '<Password encrypt="pbkdf2">100000\$[A-Za-z0-9+/=]*\$[A-Za-z0-9+/=]*</Password>' "$users")" \
    1 "one PBKDF2 Password element"
sed 's|<Password encrypt="pbkdf2">100000\$[A-Za-z0-9+/=]*\$[A-Za-z0-9+/=]*</Password>|'"$old"'|' \
    "$users" >"$work/restored"
cmp "$work/before/Users.xml" "$work/restored" || fail "Users.xml changed beyond the Password element"
[ "$(grep -n '<Password encrypt="pbkdf2">100000' "$users" | cut -d: -f1)" = "$(grep -n 'not this' "$users" | cut -d: -f1 | awk '{print $1 + 1}')" ] ||
    fail "another Password element was replaced: $(cat "$users")"

expect_soon 'http_login admin new-secret' server "admin with the new password"
expect "$(http_login admin pw)" "$rejected" "admin with the old password"
expect "$(http_login second pw)" server "the other account"

# The password from the environment, for the other account.
ZYM_ADMIN_PASSWORD=other-secret bash "$setpw" second "$users" </dev/null 2>/dev/null ||
    fail "set-password.sh from the environment"
expect_soon 'http_login second other-secret' server "second with its new password"
expect "$(http_login second pw)" "$rejected" "second with its old password"
expect "$(http_login admin new-secret)" server "admin after the other change"

stop_service
echo "PASSED"
