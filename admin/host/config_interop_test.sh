#!/usr/bin/env bash
# The configuration commands and folder listings of ZymAdmin over the HTTP administration
# API, read with curl and checked with xmllint, on loopback ports:
#   config_interop_test.sh ZYMADMIN CONFDIR
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2

here=$(cd "$(dirname "$0")" && pwd)

svc_answer_lines=20
svc_err_lines=20
svc_peer_lines=0
svc_lint_detail=1
commands="getConfig,setConfig,getConfig2,setConfig2,getAdaptors,getVHosts"
svc_users_edits=(-e "s|<Allow>getAdminContext,|<Allow>$commands,getAdminContext,|")
. "$here/service_test_lib.sh"
need curl curl
need xmllint libxml2-utils

# The sample configuration with the password "pw" for admin, the configuration commands
# open over HTTP, and a virtual host "alpha" (with an application folder) administered by
# valpha.
prepare_conf
alpha="$work/conf/_defaultRoot_/alpha"
mkdir -p "$alpha" "$work/conf/apps/chat"
cat >"$alpha/Users.xml" <<XML
<Root><UserList><User name="valpha"><Password>vpw</Password></User></UserList>
<AdminServer><HTTPCommands><Enable>true</Enable><Allow>$commands</Allow><Deny>all</Deny>
</HTTPCommands></AdminServer></Root>
XML
cat >"$alpha/Vhost.xml" <<XML
<VirtualHost><AppsDir>$work/conf/apps</AppsDir><Proxy><Mode>local</Mode></Proxy></VirtualHost>
XML
echo '<Application><Tag>t</Tag></Application>' >"$alpha/Application.xml"
echo '<Application><Tag>chat</Tag></Application>' >"$work/conf/apps/chat/Application.xml"

launch_service
base="http://127.0.0.1:$port/admin"
login="auser=admin&apswd=pw"
vlogin="auser=valpha&apswd=vpw&_mav_vhost=alpha"
# xpath COMMAND?QUERY EXPRESSION reads the answers of $base.
svc_url_prefix="$base/"
level='string(/result/level)'
data='string(/result/data)'

# Round trips of text holding markup characters, sent as XML text (values quoted: a bare
# number would be read as a number).
for pair in 'R%26amp%3BD%20%26lt%3B1%26gt%3B|R&D <1>' '%26lt%3Bx|<x' \
    'a%20%26amp%3B%26amp%3B%20b%20%3E%20c|a && b > c' '%5D%5D%26gt%3B|]]>' \
    '%3C!%5BCDATA%5Bx%20%3C%20y%20%26%20z%5D%5D%3E|x < y & z'; do
    sent=${pair%%|*}
    wanted=${pair#*|}
    expect "$(xpath "setConfig2?$login&key=Server/Odd&value=%22$sent%22&scope=/" "$level")" \
        status "setConfig2 $wanted"
    expect "$(xpath "getConfig2?$login&key=Server/Odd&scope=/" "$data")" "$wanted" \
        "getConfig2 $wanted"
    # The whole element as markup inside the answer.
    expect "$(xpath "getConfig2?$login&key=Server&scope=/" 'string(/result/data/Server/Odd)')" \
        "$wanted" "subtree $wanted"
    xmllint --noout "$work/conf/Server.xml" || fail "Server.xml after $wanted"
done
# A value that is neither an element nor XML text once wrapped fails, without a
# description, and the file stays byte for byte as it was.
key="Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Proxy/Mode"
vhostxml="$work/conf/_defaultRoot_/_defaultVHost_/Vhost.xml"
cp -p "$vhostxml" "$work/vhost.before"
for bad in 'a%26b' '%3Cx' 'x%20%3C%20y' '%5D%5D%3E' 't%3Cb/%3E'; do
    expect "$(xpath "setConfig?$login&key=$key&value=%22$bad%22" \
        'concat(/result/level, "|", count(/result/description))')" "error|0" "setConfig of $bad"
    cmp "$vhostxml" "$work/vhost.before" || fail "setConfig of $bad changed the file"
    expect "$(xpath "setConfig2?$login&key=Proxy/Mode&value=%22$bad%22&scope=adaptor:_defaultRoot_/vhost:_defaultVHost_" \
        "$level")" error "setConfig2 of $bad"
    cmp "$vhostxml" "$work/vhost.before" || fail "setConfig2 of $bad changed the file"
done
# The older pair, on the default virtual host's file.
expect "$(xpath "setConfig?$login&key=$key&value=%22a%26amp%3Bb%22" "$level")" status "setConfig"
expect "$(xpath "getConfig?$login&key=$key" "$data")" "a&b" "getConfig"
expect "$(xpath "getConfig?$login&key=$key&scope=x" 'string(/result/description)')" \
    "This API is deprecated; use getConfig2." "getConfig notice"
# An XML element value is appended.
expect "$(xpath "setConfig2?$login&key=Server/List&value=%22%3CItem%3E1%3C/Item%3E%22&scope=/" \
    "$level")" status "append"
expect "$(xpath "getConfig2?$login&key=Server/List&scope=/" 'string(/result/data/List/Item)')" 1 \
    "appended"

# Stored passwords never leave the service.
xpath "getConfig2?$login&key=UserList&scope=Users" "$level" >/dev/null
grep -q "cHc=" "$work/answer.xml" && fail "a password in the answer"
expect "$(xmllint --xpath 'count(//Password)' "$work/answer.xml")" 1 "the Password element stays"
expect "$(xpath "getConfig2?$login&key=UserList/User:valpha/Password&scope=adaptor:_defaultRoot_/vhost:alpha/Users" "concat(/result/level, '|', /result/data)")" "status|" "vhost password"

# The virtual-host administrator: his own files, nothing else.
expect "$(xpath "setConfig2?$vlogin&key=Proxy/Mode&value=%22v%22&scope=adaptor:_defaultRoot_/vhost:alpha" "$level")" \
    status "own vhost"
expect "$(xpath "getConfig2?$vlogin&key=Tag&scope=adaptor:_defaultRoot_/vhost:alpha/app:chat" "$data")" \
    chat "own application"
for scope in / Users Logger adaptor:_defaultRoot_ adaptor:_defaultRoot_/vhost:_defaultVHost_; do
    expect "$(xpath "getConfig2?$vlogin&key=%22%22&scope=$scope" "concat(/result/level, /result/code)")" \
        errorNetConnection.Call.Failed "vhost admin $scope"
done
before=$(md5sum <"$work/conf/Server.xml")
expect "$(xpath "setConfig2?$vlogin&key=Server/Name&value=%22x%22&scope=/" "$level")" error \
    "vhost admin writes Server.xml"
expect "$(md5sum <"$work/conf/Server.xml")" "$before" "Server.xml after the refusal"
# A vhost administrator may not point AppsDir out of his host's folder; when a server
# administrator does, the folder is not followed for the vhost administrator, while the
# server administrator reads and writes the configuration of the applications there.
mkdir -p "$work/outside/evil" && echo '<Application><Tag>evil</Tag></Application>' \
    >"$work/outside/evil/Application.xml"
expect "$(xpath "setConfig2?$vlogin&key=AppsDir&value=%22$work/outside%22&scope=adaptor:_defaultRoot_/vhost:alpha" "$level")" \
    error "vhost admin's AppsDir outside"
expect "$(xpath "setConfig2?$login&key=AppsDir&value=%22$work/outside%22&scope=adaptor:_defaultRoot_/vhost:alpha" "$level")" \
    status "AppsDir outside"
expect "$(xpath "getConfig2?$vlogin&key=Tag&scope=adaptor:_defaultRoot_/vhost:alpha/app:evil" "$level")" \
    error "application outside the tree"
cp -p "$work/outside/evil/Application.xml" "$work/evil.before"
expect "$(xpath "setConfig2?$vlogin&key=Tag&value=%22x%22&scope=adaptor:_defaultRoot_/vhost:alpha/app:evil" "$level")" \
    error "vhost administrator writes an application outside the tree"
cmp "$work/outside/evil/Application.xml" "$work/evil.before" || fail "an outside application changed"
expect "$(xpath "getConfig2?$login&key=Tag&scope=adaptor:_defaultRoot_/vhost:alpha/app:evil" "$data")" \
    evil "server administrator reads an application outside the tree"
expect "$(xpath "setConfig2?$login&key=Tag&value=%22changed%22&scope=adaptor:_defaultRoot_/vhost:alpha/app:evil" "$level")" \
    status "server administrator writes an application outside the tree"
expect "$(xmllint --xpath 'string(/Application/Tag)' "$work/outside/evil/Application.xml")" changed \
    "the outside application's file"
expect "$(xpath "getConfig?$login&key=Adaptor:_defaultRoot_/VirtualHost:alpha/Application:evil/Tag" "$data")" \
    changed "server administrator reads it through getConfig"
expect "$(xpath "setConfig?$login&key=Adaptor:_defaultRoot_/VirtualHost:alpha/Application:evil/Tag&value=%22again%22" "$level")" \
    status "server administrator writes it through setConfig"
expect "$(xpath "getConfig2?$login&key=Tag&scope=adaptor:_defaultRoot_/vhost:alpha/app:evil" "$data")" \
    again "the older write"

# A read-only file: a failure, and the file stays byte for byte.
chmod 0444 "$work/conf/Logger.xml"
before=$(md5sum <"$work/conf/Logger.xml")
expect "$(xpath "setConfig2?$login&key=Logging/X&value=%22y%22&scope=Logger" "$level")" error \
    "read-only Logger.xml"
expect "$(md5sum <"$work/conf/Logger.xml")" "$before" "read-only file unchanged"
chmod 0644 "$work/conf/Logger.xml"

# Folder listings, sorted by name.
mkdir -p "$work/conf/Zeta" "$work/conf/beta" "$work/conf/noadaptor"
echo '<Root/>' >"$work/conf/Zeta/Adaptor.xml"
echo '<Root/>' >"$work/conf/beta/Adaptor.xml"
expect "$(xpath "getAdaptors?$login" 'concat(/result/data/_0, ",", /result/data/_1, ",", /result/data/_2, ",", count(/result/data/*))')" \
    "_defaultRoot_,beta,Zeta,3" "getAdaptors"
expect "$(xpath "getVHosts?$login" 'concat(/result/data/_0, ",", /result/data/_1, ",", count(/result/data/*))')" \
    "_defaultVHost_,alpha,2" "getVHosts"
expect "$(xpath "getVHosts?$login&adaptor=nosuch" 'concat(/result/level, count(/result/data/*))')" \
    "status0" "getVHosts of no adaptor"
expect "$(xpath "getAdaptors?$vlogin" "$level")" error "getAdaptors by a vhost administrator"

stop_service
echo "PASSED"
