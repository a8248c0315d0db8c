#!/usr/bin/env bash
# check-layers.sh: fails when a file includes a folder above its own. The layers, lowest
# first: platform, core, runtime, config, net, admin, then mp4 and the tools on top.
# bench/ and fuzz/ may include anything. Reads every `#include "folder/..."` line.
set -euo pipefail
cd "$(dirname "$0")/.."
layers="platform core runtime config net admin mp4 tools"
dirs=()
for d in $layers; do
  [ -d "$d" ] && dirs+=("$d")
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
    {
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      split(file, path, "/"); from = path[1]
      text = $0; sub(/^[^"]*"/, "", text); split(text, inc, "/"); to = inc[1]
      if ((to in rank) && rank[to] > rank[from]) {
        printf "%s:%s: %s includes %s (a higher layer)\n", file, line, from, to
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
