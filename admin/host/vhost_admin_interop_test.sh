#!/usr/bin/env bash
# What a virtual-host administrator may change and see, tried from his side against the
# running ZymAdmin over the HTTP administration API (curl, xmllint), with a stand-in server
# process reporting several hosts:
#   vhost_admin_interop_test.sh ZYMADMIN CONFDIR FAKE_SERVER_PROCESS
# Exit 0 passed, 1 failed, 77 skipped (an outside program is missing).
set -u
program=$1
confsrc=$2
fake=$3

here=$(cd "$(dirname "$0")" && pwd)

svc_answer_lines=20
svc_err_lines=30
svc_peer_lines=20
svc_lint_detail=1
fakes=""
export ZYM_SHM_NAMESPACE="vhostinterop$$"
stop_fakes() {
    for f in $fakes; do kill -TERM "$f" 2>/dev/null; done
}
svc_before_stop=stop_fakes
commands="getConfig,setConfig,getConfig2,setConfig2,removeApp,addApp,getApps,getVHostStats,getActiveVHostStats,getActiveVHosts,addVHostAlias"
svc_users_edits=(-e "s|<Allow>getAdminContext,|<Allow>$commands,getAdminContext,|")
svc_env=(ZYM_VHOST_TEST_SECRET=the-service-secret)
. "$here/service_test_lib.sh"
need curl curl
need xmllint libxml2-utils

# The sample configuration with the password "pw" for admin and, under _defaultRoot_, the
# virtual hosts alpha (administrator valpha), vh2 (vvh2, alias v2.example) and zeta (vzeta).
prepare_conf
root="$work/conf/_defaultRoot_"
for spec in alpha:valpha:apw vh2:vvh2:v2pw zeta:vzeta:zpw; do
    IFS=: read -r host user password <<<"$spec"
    mkdir -p "$root/$host"
    cat >"$root/$host/Users.xml" <<XML
<Root><UserList><User name="$user"><Password>$password</Password></User></UserList>
<AdminServer><HTTPCommands><Enable>true</Enable><Allow>getAdminContext,$commands</Allow>
<Deny>all</Deny></HTTPCommands></AdminServer></Root>
XML
    echo '<VirtualHost><Proxy><Mode>local</Mode></Proxy></VirtualHost>' >"$root/$host/Vhost.xml"
    echo "<Application><Tag>$host</Tag></Application>" >"$root/$host/Application.xml"
done
echo '<VirtualHost><AliasList><Alias>v2.example</Alias></AliasList><Proxy><Mode>local</Mode></Proxy></VirtualHost>' \
    >"$root/vh2/Vhost.xml"
cp -rp "$root/vh2" "$work/vh2.before"

launch_service
base="http://127.0.0.1:$port/admin"
login="auser=admin&apswd=pw"
alpha="auser=valpha&apswd=apw&_mav_vhost=alpha"
zeta="auser=vzeta&apswd=zpw&_mav_vhost=zeta"
svc_url_prefix="$base/"
level='string(/result/level)'
own="adaptor:_defaultRoot_/vhost:alpha"

# count_in_log TEXT: the service's log lines holding TEXT.
count_in_log() {
    grep -cF -- "$1" "$work/err"
}
# admin_type LOGIN-QUERY: "server", "vhost" or the refusal code.
admin_type() {
    local answer
    answer=$(xpath "getAdminContext?$1" 'concat(/result/data/admin_type, "|", /result/data/vhost)')
    [ "$answer" != "|" ] && echo "$answer" && return
    xmllint --xpath 'string(/result/code)' "$work/answer.xml"
}

# ---- Application folders: a vhost administrator cannot reach another host's folder ----

cp -p "$root/alpha/Vhost.xml" "$work/alpha.xml"
expect "$(xpath "setConfig2?$alpha&key=AppsDir&value=%22$root%22&scope=$own" "$level")" error \
    "vhost administrator's AppsDir holding the other hosts"
expect "$(xpath "setConfig2?$alpha&key=AppsDir&value=%22$root/vh2%22&scope=$own" "$level")" error \
    "vhost administrator's AppsDir in another host"
cmp -s "$root/alpha/Vhost.xml" "$work/alpha.xml" || fail "a refused AppsDir changed Vhost.xml"
# The same folder stored in the file by other means (an older release, an editor): ignored
# at the next start, with a warning; removeApp of the other host then fails and the other
# host's folder stays as it was; addApp creates nothing outside alpha.
echo "<VirtualHost><AppsDir>$root</AppsDir><Proxy><Mode>local</Mode></Proxy></VirtualHost>" \
    >"$root/alpha/Vhost.xml"
stop_service
launch_service
expect "$(xpath "removeApp?$alpha&app=vh2" "$level")" error "removeApp of another host"
expect "$(xpath "removeApp?$alpha&app=_defaultVHost_" "$level")" error "removeApp of the default host"
diff -r "$root/vh2" "$work/vh2.before" >/dev/null || fail "the other host's folder changed"
[ -f "$root/_defaultVHost_/Vhost.xml" ] || fail "the default host's folder changed"
[ "$(count_in_log "is ignored: it holds")" -ge 1 ] || fail "no warning for the ignored AppsDir"
expect "$(xpath "addApp?$alpha&app=newapp" "$level")" status "addApp"
[ -d "$root/alpha/newapp" ] || fail "addApp did not use the host's own folder"
[ -e "$root/newapp" ] && fail "addApp created a folder beside the hosts"
# An application folder that holds configuration files is not removed, whatever the
# application folders are.
mkdir -p "$work/apps/old/conf" "$work/apps/gone"
echo '<VirtualHost/>' >"$work/apps/old/conf/Vhost.xml"
echo '<Root/>' >"$work/apps/old/conf/Users.xml"
echo "<VirtualHost><AppsDir>$work/apps</AppsDir><Proxy><Mode>local</Mode></Proxy></VirtualHost>" \
    >"$root/alpha/Vhost.xml"
stop_service
launch_service
expect "$(xpath "removeApp?$alpha&app=old" "$level")" error "removeApp of a folder with Vhost.xml"
[ -f "$work/apps/old/conf/Vhost.xml" ] || fail "the folder holding Vhost.xml was removed"
expect "$(xpath "removeApp?$alpha&app=gone" "$level")" status "removeApp of a plain application"
[ -e "$work/apps/gone" ] && fail "the plain application was not removed"
cp -p "$work/alpha.xml" "$root/alpha/Vhost.xml"

# ---- Aliases: no other host's name ----

zscope="adaptor:_defaultRoot_/vhost:zeta"
cp -p "$root/zeta/Vhost.xml" "$work/zeta.xml"
# Loopback names in any spelling, and names that are no ASCII host names (Cyrillic letters
# in a look-alike of localhost), too.
lookalike='l%D0%BE%D1%81%D0%B0lh%D0%BEst'
loopbacks="127.0.0.2 %3A%3Affff%3A127.0.0.1 LOCALHOST. localhost%3A1111 %5B%3A%3A1%5D 0.0.0.0 127.1"
for alias in vh2 V2.EXAMPLE _defaultVHost_ 127.0.0.1 localhost $loopbacks "$lookalike"; do
    expect "$(xpath "setConfig2?$zeta&key=AliasList&value=%22%3CAlias%3E$alias%3C/Alias%3E%22&scope=$zscope" "$level")" \
        error "vhost administrator's alias $alias"
done
for alias in vh2 $loopbacks "$lookalike"; do
    expect "$(xpath "addVHostAlias?$zeta&vhost=zeta&alias=$alias&persist=false" "$level")" \
        error "addVHostAlias $alias"
done
expect "$(xpath "addVHostAlias?$zeta&vhost=zeta&alias=zeta.example&persist=false" "$level")" \
    status "addVHostAlias of his own"
expect "$(xpath "setConfig?$zeta&key=Adaptor:_defaultRoot_/VirtualHost:zeta/AliasList&value=%22%3CAlias%3Ev2.example%3C/Alias%3E%22" "$level")" \
    error "vhost administrator's alias through setConfig"
expect "$(xpath "setConfig2?$login&key=AliasList&value=%22%3CAlias%3Ev2.example%3C/Alias%3E%22&scope=$zscope" "$level")" \
    error "server administrator's alias of another host"
cmp -s "$root/zeta/Vhost.xml" "$work/zeta.xml" || fail "a refused alias changed Vhost.xml"
expect "$(xpath "setConfig2?$zeta&key=AliasList&value=%22%3CAlias%3Ezeta.example%3C/Alias%3E%22&scope=$zscope" "$level")" \
    status "an alias of his own"
expect "$(admin_type "auser=vzeta&apswd=zpw&_mav_vhost=zeta.example")" "vhost|zeta" \
    "login through the new alias"
expect "$(admin_type "auser=admin&apswd=pw")" "server|_defaultVHost_" \
    "the server administrator's session stays on the default host"
# Aliases stored by other means: the host whose folder has the name, or that comes first,
# keeps it; the clashing alias is ignored with one warning per version of the file.
echo '<VirtualHost><AliasList><Alias>vh2</Alias><Alias>v2.example</Alias></AliasList><Proxy><Mode>local</Mode></Proxy></VirtualHost>' \
    >"$root/zeta/Vhost.xml"
expect "$(admin_type "auser=vvh2&apswd=v2pw&_mav_vhost=vh2")" "vhost|vh2" "login to vh2 by name"
expect "$(admin_type "auser=vvh2&apswd=v2pw&_mav_vhost=V2.Example")" "vhost|vh2" \
    "login to vh2 by its alias"
for n in 1 2 3; do # names of no host: every host's aliases are read
    expect "$(admin_type "auser=admin&apswd=pw&_mav_vhost=nohost$n")" "server|_defaultVHost_" \
        "login to an unknown host"
done
expect "$(count_in_log "alias vh2 in")" 1 "warnings for the alias vh2"
expect "$(count_in_log "alias v2.example in")" 1 "warnings for the alias v2.example"
echo '<!-- changed --><VirtualHost><AliasList><Alias>vh2</Alias></AliasList></VirtualHost>' \
    >"$root/zeta/Vhost.xml"
expect "$(admin_type "auser=admin&apswd=pw&_mav_vhost=nohost4")" "server|_defaultVHost_" \
    "login after the change"
expect "$(count_in_log "alias vh2 in")" 2 "a warning again after the file changed"

# ---- Accounts: no server administrator's name in a host's Users.xml ----

uscope="adaptor:_defaultRoot_/vhost:zeta/Users"
user_admin='%3CUser%20name%3D%27admin%27%3E%3CPassword%3Emine%3C/Password%3E%3C/User%3E'
cp -p "$root/zeta/Users.xml" "$work/zeta-users.xml"
for request in "$zeta&key=UserList/User:admin/Password&value=%22mine%22" \
    "$login&key=UserList/User:admin/Password&value=%22mine%22" \
    "$zeta&key=UserList&value=%22$user_admin%22" \
    "$zeta&key=%22%22&value=%22%3CUserList%3E$user_admin%3C/UserList%3E%22"; do
    expect "$(xpath "setConfig2?$request&scope=$uscope" 'concat(/result/level, "|", /result/description)')" \
        "error|admin is a server administrator; no other account may take that name." \
        "setConfig2 $request"
done
cmp -s "$root/zeta/Users.xml" "$work/zeta-users.xml" || fail "a refused account changed Users.xml"
expect "$(count_in_log "admin is a server administrator")" 4 "warnings of the refusals"
expect "$(admin_type "auser=admin&apswd=pw&_mav_vhost=zeta")" "server|zeta" \
    "the server administrator through the host"
case "$(admin_type "auser=admin&apswd=mine&_mav_vhost=zeta")" in
server* | vhost*) fail "the refused password logs in" ;;
esac
expect "$(xpath "setConfig2?$zeta&key=UserList/User:zeta2/Password&value=%22z2pw%22&scope=$uscope" "$level")" \
    status "an account of his own"
expect_soon 'admin_type "auser=zeta2&apswd=z2pw&_mav_vhost=zeta"' "vhost|zeta" \
    "login of the new account"

# ---- The environment of the service stays unread ----

value='%22%3Cz%20a%3D%27%24%7B%25ZYM_VHOST_TEST_SECRET%25%7D%27%3E%24%7B%25ZYM_VHOST_TEST_SECRET%25%7D%24%7B%25HOME%25%7D%3C/z%3E%22'
expect "$(xpath "setConfig2?$alpha&key=Env&value=$value&scope=$own" "$level")" status \
    "a reference to the environment"
for key in Env Env/z %22%22; do
    xpath "getConfig2?$alpha&key=$key&scope=$own" "$level" >/dev/null
    grep -q "the-service-secret" "$work/answer.xml" && fail "getConfig2 $key answered the environment"
    if [ -n "${HOME:-}" ] && [ "$HOME" != / ]; then
        grep -qF "$HOME<" "$work/answer.xml" && fail "getConfig2 $key answered HOME"
    fi
done
expect "$(xpath "getConfig2?$alpha&key=Env/z&scope=$own" 'string(/result/data)')" \
    '${%ZYM_VHOST_TEST_SECRET%}${%HOME%}' "the stored text"
expect "$(xpath "getConfig?$alpha&key=Adaptor:_defaultRoot_/VirtualHost:alpha/Env" 'string(/result/data/Env/z/@a)')" \
    '${%ZYM_VHOST_TEST_SECRET%}' "the stored attribute through getConfig"

# ---- The proxy cache stays where it was ----

cp -p "$root/alpha/Vhost.xml" "$work/alpha.xml"
for folder in / "$work/conf" "$root/vh2"; do
    expect "$(xpath "setConfig2?$alpha&key=Proxy/CacheDir&value=%22$folder%22&scope=$own" "$level")" \
        error "CacheDir $folder"
done
cmp -s "$root/alpha/Vhost.xml" "$work/alpha.xml" || fail "a refused CacheDir changed Vhost.xml"

# ---- A warning about a file is not repeated at every load ----

echo '<VirtualHost><Note>${NO_SUCH_SYMBOL_OF_ALPHA}</Note><Proxy><Mode>local</Mode></Proxy></VirtualHost>' \
    >"$root/alpha/Vhost.xml"
for _ in 1 2 3 4 5; do
    expect "$(xpath "getConfig2?$alpha&key=Proxy/Mode&scope=$own" 'string(/result/data)')" local \
        "reading the file"
done
expect "$(count_in_log NO_SUCH_SYMBOL_OF_ALPHA)" 1 "warnings of five loads"
echo '<VirtualHost><Note>${NO_SUCH_SYMBOL_OF_ALPHA}.</Note><Proxy><Mode>local</Mode></Proxy></VirtualHost>' \
    >"$root/alpha/Vhost.xml"
xpath "getConfig2?$alpha&key=Proxy/Mode&scope=$own" "$level" >/dev/null
expect "$(count_in_log NO_SUCH_SYMBOL_OF_ALPHA)" 2 "a warning again after the file changed"

# ---- Statistics: his own host only ----

"$fake" --port "$ipc_port" --scope _defaultRoot_:alpha --no-stdin --timeout 60 \
    --on 'getActiveVHostStats ok --data=[["alpha",{"app_name":"live","bytes_in":1}],["vh2",{"app_name":"secret","bytes_in":100}]]' \
    --on 'getActiveVHosts ok --data=[["alpha","vh2"],"vh2"]' \
    --on 'getVHostStats ok --data={"bytes_in":5}' >"$work/fake.out" 2>&1 &
fakes="$fakes $!"
for _ in $(seq 1 200); do
    grep -q '"connected":true' "$work/fake.out" 2>/dev/null && break
    sleep 0.05
done
grep -q '"connected":true' "$work/fake.out" || fail "the stand-in server process did not connect"
expect "$(xpath "getVHostStats?$alpha&adaptor=_defaultRoot_&vhost=vh2" "$level")" error \
    "getVHostStats of another host"
expect "$(xpath "getVHostStats?$alpha&adaptor=other&vhost=alpha" "$level")" error \
    "getVHostStats of another adaptor"
grep '"cmd"' "$work/fake.out" | grep -q vh2 && fail "the request of another host reached a process"
expect "$(xpath "getVHostStats?$alpha" 'string(/result/data/bytes_in)')" 5 "getVHostStats of his own"
expect "$(xpath "getActiveVHostStats?$alpha" 'concat(count(/result/data/*), "|", /result/data/_0/vhost_name, "|", /result/data/_0/Aggregate/bytes_in)')" \
    "1|alpha|1" "getActiveVHostStats"
grep -q secret "$work/answer.xml" && fail "getActiveVHostStats answered another host's application"
xpath "getActiveVHosts?$alpha" "$level" >/dev/null
grep -q vh2 "$work/answer.xml" && fail "getActiveVHosts answered another host"
expect "$(xmllint --xpath 'string(/result/data/_0/_0)' "$work/answer.xml")" alpha "getActiveVHosts"
expect "$(xpath "getActiveVHosts?$alpha&adaptor=other" "$level")" error "getActiveVHosts of another adaptor"
expect "$(xpath "getActiveVHostStats?$login" 'count(/result/data/*)')" 2 \
    "the server administrator sees every host"

stop_service
echo "PASSED"
