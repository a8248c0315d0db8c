#!/usr/bin/env bash
# Installs what is missing, builds everything and runs ZymAdmin in the console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The product libraries compile in unity units (half the build time); scripts/test.sh tests
# this same tree.
ZYM_UNITY=ON bash scripts/build.sh build/release RelWithDebInfo ""
# The run uses a copy of conf/ with its own administrator password (see the README).
bash scripts/prepare-conf.sh build/run/conf
# Ctrl-C stops it.
exec build/release/admin/host/ZymAdmin -console -conf build/run/conf/Server.xml "$@"
