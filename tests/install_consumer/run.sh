#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then configures, builds and
# runs a consumer project against it with find_package(tessel).
set -euo pipefail
build_dir="$1"; source_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
# With the tool comes its man page, the one written at build time from the option guide.
if [ -x "$work/prefix/bin/Tessel_Script" ]; then
  cmp "$build_dir/Tessel_Script.1" "$work/prefix/share/man/man1/Tessel_Script.1"
fi
cmake -S "$source_dir/tests/install_consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
