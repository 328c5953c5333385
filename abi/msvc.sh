#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's interface under the Microsoft C++ ABI, as clang lays it out for an MSVC target
# (MSVC itself does not run here), against the committed record abi/LumerisInterface.msvc.
#
#   abi/msvc.sh record [ROOT]       the record for the public headers under ROOT/SDK/Platform
#                                   (default: this repository): every class's operation table,
#                                   slot by slot; the decorated names that the sources without
#                                   the standard library export; the names a client of
#                                   LxTestFileProtocol imports (abi/MsvcClient.cpp)
#   abi/msvc.sh check               fails on any difference from the record, or when a table
#                                   breaks the destructor's place
#   abi/msvc.sh expect-break ROOT PATTERN
#                                   succeeds only when the record for ROOT differs from the
#                                   committed one in a line matching PATTERN (grep -E)
#   abi/msvc.sh update              rewrites abi/LumerisInterface.msvc (only for a change that is
#                                   meant: review the diff like code)
#
# Tools: clang++, llvm-readobj, llvm-nm and llvm-undname of LLVM 14 (Debian: clang-14, llvm-14),
# or those named by LUMERIS_MSVC_CLANGXX, LUMERIS_MSVC_READOBJ, LUMERIS_MSVC_NM, LUMERIS_MSVC_UNDNAME.
set -euo pipefail
abi=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$abi")
record="$abi/LumerisInterface.msvc"
namespace='Norvane::Lumeris::SDK::Interface::'

tool() {
  local variable=$1 name=$2 found
  if [ -n "${!variable:-}" ]; then
    found=${!variable}
  elif [ -x "/usr/lib/llvm-14/bin/$name" ]; then
    found=/usr/lib/llvm-14/bin/$name
  else
    found=$(command -v "$name-14" || command -v "$name" || true)
  fi
  if [ -z "$found" ] || [ ! -x "$found" ]; then
    echo "msvc.sh: $name not found (Debian: clang-14 and llvm-14, or set $variable)" >&2
    exit 1
  fi
  echo "$found"
}
clangxx=$(tool LUMERIS_MSVC_CLANGXX clang++)
readobj=$(tool LUMERIS_MSVC_READOBJ llvm-readobj)
nm=$(tool LUMERIS_MSVC_NM llvm-nm)
undname=$(tool LUMERIS_MSVC_UNDNAME llvm-undname)

# The library's sources that need no standard library beyond the stubs in msvc-include/.
sources=(ALxSelectionFilter.cpp ALxSpatialFilter.cpp LxInterfaceAnchors.cpp)

# compile SOURCE OBJECT HEADER_ROOT [FLAG...]: one file as MSVC 2019 (x64) would compile it;
# the table layouts go to standard output.
compile() {
  local source=$1 object=$2 headers=$3
  shift 3
  "$clangxx" --target=x86_64-pc-windows-msvc -fms-extensions -fms-compatibility \
    -fms-compatibility-version=19.29 -std=c++17 -nostdinc++ -isystem "$abi/msvc-include" \
    -I "$headers" "$@" -Xclang -fdump-vtable-layouts -c "$source" -o "$object"
}

# Every "VFTable for" block whose most derived class is ours, once each, sorted, namespace
# dropped; a block's lines are joined by tabs while sorting.
tables() {
  awk '/^VFTable for / { keep = ($0 ~ /in .Norvane::Lumeris::SDK::Interface::[A-Za-z]+. \(/ ||
                                 $0 ~ /^VFTable for .Norvane::Lumeris::SDK::Interface::[A-Za-z]+. \(/) }
       /^VFTable indices/ { keep = 0 }
       /^$/ { if (block != "") print block; block = ""; next }
       keep { block = block == "" ? $0 : block "\t" $0 }
       END { if (block != "") print block }' |
    LC_ALL=C sort -u | tr '\t' '\n' | sed -e "s/$namespace//g" | awk 'NR > 1 && /^VFTable/ { print "" } 1'
}

# Decorated names, one a line, each followed by its demangled form, namespace dropped.
decorated() {
  LC_ALL=C sort -u | while read -r name; do
    printf '%s\n    %s\n' "$name" "$("$undname" "$name" | sed -n 2p | sed -e "s/$namespace//g")"
  done
}

make_record() {
  local headers=${1:-$root} work status=0
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  local layouts="$work/layouts" exports="$work/exports"
  : >"$layouts"
  : >"$exports"
  for source in "${sources[@]}"; do
    compile "$root/SDK/Platform/$source" "$work/$source.obj" "$headers" \
      -DLUMERIS_INTERFACE_BUILDING >>"$layouts" || status=1
    "$readobj" --coff-directives "$work/$source.obj" | grep -o '/EXPORT:"[^"]*"' |
      sed -e 's|/EXPORT:"||' -e 's|"$||' >>"$exports" || status=1
  done
  compile "$abi/MsvcClient.cpp" "$work/client.obj" "$headers" >>"$layouts" || status=1
  [ $status -eq 0 ] || return 1
  echo "# Operation tables: slot 0 points to the type information, a destructor takes one slot."
  tables <"$layouts"
  echo
  echo "# Exported by ${sources[*]}."
  decorated <"$exports"
  echo
  echo "# Imported by a client of LxTestFileProtocol (abi/MsvcClient.cpp)."
  "$nm" --undefined-only --format=just-symbols "$work/client.obj" |
    sed -n 's/^__imp_\(.*LxTestFileProtocol@.*\)$/\1/p' | decorated
}

# The destructor's place in each table of a record: one slot, first in every class but the file
# protocols (last) and the processor (behind process). Prints each table that breaks it.
misplaced_destructors() {
  awk -v q="'" '
    function verdict() {
      if (name == "") return
      want = 1
      if (name == "ILxFileProtocol" || name == "LxTestFileProtocol") want = slots - 1
      if (name == "ILxSpatialFilterProcessor") want = 2
      if (destructors != 1 || at != want)
        printf "%s: %d destructor slot(s), at %d, wanted one at %d\n", name, destructors, at, want
      name = ""
    }
    /^VFTable for / { verdict(); n = split($0, part, q); name = part[n - 1]; slots = 0
                      destructors = 0; at = -1; next }
    name != "" && /^ +[0-9]+ \| / { if ($0 ~ /::~/) { destructors++; at = slots } slots++; next }
    { verdict() }
    END { verdict() }' "$1"
}

command=${1:-}
case "$command" in
  record) make_record "${2:-}" ;;
  check)
    fresh=$(mktemp)
    trap 'rm -f "$fresh"' EXIT
    make_record >"$fresh"
    status=0
    if ! diff -u "$record" "$fresh"; then
      echo "msvc.sh: the Microsoft-ABI layout differs from $record" >&2
      status=1
    fi
    misplaced=$(misplaced_destructors "$fresh")
    if [ -n "$misplaced" ]; then
      echo "$misplaced"
      echo "msvc.sh: a destructor is out of its place" >&2
      status=1
    fi
    exit $status
    ;;
  expect-break)
    fresh=$(mktemp)
    trap 'rm -f "$fresh"' EXIT
    make_record "$2" >"$fresh"
    report=$(diff -u "$record" "$fresh") && same=1 || same=0
    echo "$report"
    if [ $same -eq 1 ]; then
      echo "msvc.sh: no difference for an altered interface" >&2
      exit 1
    fi
    if ! grep -Eq -- "$3" <<<"$report"; then
      echo "msvc.sh: no changed line matches $3" >&2
      exit 1
    fi
    ;;
  update)
    fresh=$(mktemp)
    make_record >"$fresh"
    mv "$fresh" "$record"
    echo "wrote $record"
    ;;
  *)
    # The comment at the top of this file, without its comment marks.
    awk 'NR > 1 && !/^#/ { exit } NR > 1 && !/SPDX-License-Identifier/ { sub(/^# ?/, ""); print }' "$0" >&2
    exit 2
    ;;
esac
