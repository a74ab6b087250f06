#!/usr/bin/env bash
# Assembles the R package's source tarball, BUILD/tessel_<version>.tar.gz.
# The package's own files live in bindings/R; the library sources it compiles
# are copied in here, into a staging folder under BUILD, so the tree holds them
# once. The version comes from the library's header.
#   scripts/r_package.sh [BUILD]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-build}" && cd "${1:-build}" && pwd)"
stage="$build/r-package/tessel"

version="$(sed -n 's/^inline constexpr const char\* version = "\(.*\)";/\1/p' "$here/tessel/include/tessel/tessel.hpp")"
if [ -z "$version" ]; then
  echo "r_package.sh: no version text found in tessel/include/tessel/tessel.hpp" >&2
  exit 1
fi

rm -rf "$build/r-package"
mkdir -p "$stage"
cp -R "$here/bindings/R/." "$stage/"
rm -f "$stage/src/"*.o "$stage/src/"*.so "$stage/src/Makevars"
sed -i "s/^Version: .*/Version: $version/" "$stage/DESCRIPTION"
# The tests run the R blocks of the user's guide as written.
cp "$here/docs/r.md" "$stage/tests/testthat/docs-r.md"

lib="$stage/src/tessel"
mkdir -p "$lib/include"
cp -R "$here/tessel/src" "$lib/"
cp -R "$here/tessel/include/tessel" "$lib/include/"

# R's make builds the objects listed in OBJECTS; listing them here keeps
# Makevars free of GNU make extensions.
objects="glue.o"
for f in $(cd "$lib" && find src -name '*.cpp' | sort); do
  objects="$objects tessel/${f%.cpp}.o"
done
sed -i "s|@LIBRARY_OBJECTS@|$objects|" "$stage/src/Makevars.in"

(cd "$build" && rm -f "tessel_$version.tar.gz" && R CMD build --no-build-vignettes --no-manual r-package/tessel >/dev/null)
test -f "$build/tessel_$version.tar.gz"
echo "$build/tessel_$version.tar.gz"
