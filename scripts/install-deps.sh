#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that scripts/packages.txt lists under the purposes given and that
# are not installed yet, through sudo when not root. Does nothing when all are present.
#   scripts/install-deps.sh PURPOSE...           e.g. build test
#   scripts/install-deps.sh --list PURPOSE...    prints the packages, one a line
set -euo pipefail
list="$(cd "$(dirname "$0")" && pwd)/packages.txt"

list_only=false
if [ "${1:-}" = --list ]; then
  list_only=true
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: install-deps.sh [--list] PURPOSE..." >&2
  exit 2
fi

packages=()
for purpose in "$@"; do
  if ! grep -qx "\[$purpose\]" "$list"; then
    echo "install-deps.sh: $list: no purpose [$purpose]" >&2
    exit 2
  fi
  mapfile -t -O "${#packages[@]}" packages < <(awk -v want="[$purpose]" '
    /^[[:space:]]*(#|$)/ { next }
    /^\[/ { inside = ($1 == want); next }
    inside { print $1 }' "$list")
done

if $list_only; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
