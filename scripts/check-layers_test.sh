#!/usr/bin/env bash
# check-layers_test.sh: the layer check passes on this tree, fails once an upward include
# is added to a copy of it, and judges each include of the table below in a tree of its
# own. Exit status 0 when every case holds.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/.." && pwd)
check="$here/check-layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect <pass|fail> <tree> <text the output must hold, may be empty> <case name>
expect() {
  local want=$1 tree=$2 text=$3 name=$4 out rc=0
  out=$(bash "$check" "$tree" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    fail "$name: the check failed: $out"
  elif [ "$want" = fail ] && [ $rc -eq 0 ]; then
    fail "$name: the check passed"
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    fail "$name: no \"$text\" in: $out"
  else
    echo "ok: $name"
  fi
}

# This tree as it is, then a copy with one handler reaching the running server.
expect pass "$source_root" "" "this tree"
copy="$scratch/copy"
mkdir -p "$copy"
for d in platform core runtime config net admin mp4 tools; do
  [ -d "$source_root/$d" ] && cp -r "$source_root/$d" "$copy/"
done
victim=admin/dispatch/MavAdminAdaptor.cpp
echo '#include "admin/host/MavAdminServer.h"' >>"$copy/$victim"
expect fail "$copy" "$victim" "copy with dispatch including host"

# One file with one include per case: file | include | outcome | text of the report.
n=0
while IFS='|' read -r file include want text; do
  [ -z "$file" ] && continue
  tree="$scratch/case$((++n))"
  mkdir -p "$tree/$(dirname "$file")" "$tree/core"
  printf '#include "%s"\n' "$include" >"$tree/$file"
  expect "$want" "$tree" "$text" "$file includes $include"
done <<'EOF'
admin/processes/A.cpp|admin/dispatch/IClientSession.h|fail|a higher layer
admin/front/http/A.cpp|admin/host/MavAdminServer.h|fail|a higher layer
admin/root/A.h|admin/channel/MavAdminClient.h|fail|a higher layer
admin/front/rtmp/A.cpp|admin/front/http/XoAdminAPI.h|fail|a higher layer
core/A.cpp|net/XoChannel.h|fail|a higher layer
mp4/A.cpp|admin/root/MavRoot.h|fail|mp4 includes
tools/sounder/A.cpp|core/XoString.h|fail|sounder includes only its own folder
admin/lobby/A.cpp|core/XoString.h|fail|in no layer
admin/host/A.cpp|admin/root/MavRoot.h|pass|
admin/front/http/A.cpp|admin/front/rtmp/MavClientSession.h|pass|
admin/commands/A.cpp|admin/front/http/XoAdminAPI.h|pass|
admin/dispatch/A.cpp|admin/dispatch/IClientSession.h|pass|
admin/processes/A.cpp|net/XoChannel.h|pass|
EOF

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases hold"
