#!/usr/bin/env bash
# check-layers.sh [tree]: fails when a file includes a folder above its own. The layers,
# lowest first: platform, core, runtime, config, net, the administration service's folders
# (root, channel, processes, dispatch, the two front ends, commands, host), then mp4 and
# the tools on top. A file belongs to the longest layer its path starts with; a file of a
# layered top folder that belongs to none fails too. bench/ and fuzz/ may include anything.
# Reads every `#include "folder/..."` line of the tree (default: this repository).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
layers="platform core runtime config net admin/root admin/channel admin/processes admin/dispatch
        admin/front/rtmp admin/front/http admin/commands admin/host mp4 tools"
dirs=()
for d in $layers; do
  top=${d%%/*}
  [ -d "$top" ] && [[ " ${dirs[*]-} " != *" $top "* ]] && dirs+=("$top")
done
[ ${#dirs[@]} -gt 0 ] || exit 0
# sounder links nothing of the other programs: its folder includes only itself.
if [ -d tools/sounder ]; then
  foreign=$(grep -rnE --include='*.h' --include='*.cpp' \
              '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' tools/sounder |
            grep -vE '#[[:space:]]*include[[:space:]]*"tools/sounder/' || true)
  if [ -n "$foreign" ]; then
    printf '%s\n' "$foreign" | sed 's/$/ (sounder includes only its own folder)/'
    exit 1
  fi
fi
grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' "${dirs[@]}" |
  awk -v layers="$layers" '
    BEGIN { n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
    # The rank of the longest layer that path starts with; 0 for none.
    function layerOf(path,    best, len, name) {
      best = 0; len = 0
      for (name in rank)
        if ((path == name || index(path, name "/") == 1) && length(name) > len) {
          best = rank[name]; len = length(name)
        }
      return best
    }
    {
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      from = layerOf(file)
      if (!from) {
        if (!(file in unplaced)) printf "%s: in no layer (add its folder to the layers)\n", file
        unplaced[file] = 1; bad++
        next
      }
      text = $0; sub(/^[^"]*"/, "", text); sub(/".*/, "", text)
      to = layerOf(text)
      if (to > from) {
        printf "%s:%s: includes %s (a higher layer)\n", file, line, text
        bad++
      }
    }
    END {
      if (bad) { printf "check-layers: %d wrong-way include(s)\n", bad; exit 1 }
    }' || exit 1
# The media module sits beside the service, not on it: it includes nothing of net, config
# or admin (assayer links it without them).
if grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(net|config|admin)/' mp4 2>/dev/null; then
  echo "check-layers: mp4 includes net, config or admin"
  exit 1
fi
