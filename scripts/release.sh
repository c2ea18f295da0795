#!/usr/bin/env bash
# Builds the release package: build/release/RestartDomivane-<version>-win32.zip, holding
# RestartDomivane.exe, RestartDomivaneTask.exe, README.txt, LICENSE.txt and the nightly task's
# scripts (schedule.cmd, check.cmd, unschedule.cmd). Installs what it needs
# first (Debian 12).
#   scripts/release.sh
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"
out=$src/build/release
tree=$out/tree

scripts/deps.sh win32

# The package needs the program alone, not the tests that "all" would build first: the
# preset release builds that one target and leaves "all" out of the install.
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
zip=$out/RestartDomivane-$version-win32.zip
rm -f "$zip"
# CPack's ZIP generator writes the archive itself: no zip program needed.
(cd "$out" && cpack --config "$tree/CPackConfig.cmake" -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"

# Exactly the package's files, at the top level, the text files with Windows line ends.
cmake -DZIP="$zip" -DWORK="$out/check" -P cmake/check-package.cmake >/dev/null
echo "$zip"
cmake -E tar tvf "$zip"
