#!/usr/bin/env bash
# Installs what is missing, builds everything and runs ZymAdmin in the console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build/release RelWithDebInfo ""
exec build/release/admin/host/ZymAdmin "$@"
