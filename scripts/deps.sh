#!/usr/bin/env bash
# Installs what the builds and tests need, when it is missing. Quiet and idempotent.
# Usage: scripts/deps.sh [linux] [win32]   (default: both)
set -euo pipefail
src=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
cd "$src"

want_linux=0 want_win32=0
[ $# -eq 0 ] && set -- linux win32
for a in "$@"; do
  case "$a" in linux) want_linux=1 ;; win32) want_win32=1 ;; esac
done

pkgs=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need() { for p in "$@"; do have_pkg "$p" || pkgs+=("$p"); done; }

need cmake make g++ googletest libgtest-dev
if [ "$want_win32" = 1 ]; then
  need g++-mingw-w64-i686-posix wine wine32 xvfb xauth binutils-mingw-w64-i686
fi

if [ "${#pkgs[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if [ "$want_win32" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  echo "Installing: ${pkgs[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${pkgs[@]}" >/dev/null
fi
