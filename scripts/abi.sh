#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's binary interface, as tools see it, against the committed record in abi/.
#
#   scripts/abi.sh symbols LIB               defined dynamic symbols of LIB, demangled, sorted
#   scripts/abi.sh dump LIB [HEADERS]        abidw's description of LIB, restricted to the public
#                                            headers in HEADERS (default: SDK/Platform)
#   scripts/abi.sh check LIB                 fails on any difference from abi/LumerisInterface.symbols
#                                            and abi/LumerisInterface.abi
#   scripts/abi.sh expect-break LIB HEADERS PATTERN
#                                            succeeds only when abidiff reports LIB, built with
#                                            HEADERS, as changed from the baseline in a line
#                                            matching PATTERN (grep -E)
#   scripts/abi.sh update LIB                rewrites abi/LumerisInterface.* from LIB (only for a
#                                            change that is meant: review the diff like code)
#   scripts/abi.sh check-exports LIB         fails unless abi/LumerisInterface.exports holds the
#                                            mangled names LIB exports, "typeinfo name" objects
#                                            aside (the list the Windows DLL's exports are made of)
#   scripts/abi.sh check-dll DLL OBJDUMP     fails unless DLL's whole export table is
#                                            abi/LumerisInterface.exports
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
baseline="$root/abi/LumerisInterface.abi"
symbols="$root/abi/LumerisInterface.symbols"
exports="$root/abi/LumerisInterface.exports"

list_symbols() {
  # Names only: compilers differ in binding (g++ makes tables weak, clang++ does not).
  nm -D --defined-only --format=just-symbols "$1" | c++filt | LC_ALL=C sort -u
}

dump() {
  abidw --headers-dir "${2:-$root/SDK/Platform}" --drop-private-types --no-corpus-path \
    --no-comp-dir-path --short-locs --no-elf-needed --type-id-style hash "$1"
}

# abidiff of the baseline against LIB itself (abidiff 2.2 can fail an assertion when both sides
# are abixml); prints the report, returns abidiff's status.
compare() {
  abidiff --harmless --headers-dir2 "${2:-$root/SDK/Platform}" --drop-private-types \
    "$baseline" "$1"
}

# Mangled names of LIB's defined dynamic symbols but its "typeinfo name" objects, which a DLL
# does not export, sorted.
list_exports() {
  nm -D --defined-only --format=just-symbols "$1" | grep -v '^_ZTS' | LC_ALL=C sort -u
}

# Every name DLL exports, mangled, sorted.
dll_exports() {
  "$2" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' |
    LC_ALL=C sort
}

# diff -u of two lists of mangled names, the names demangled in the report.
diff_names() {
  diff -u "$1" "$2" | c++filt
}

command=${1:-}
case "$command" in
  check-dll)
    if ! diff_names "$exports" <(dll_exports "$2" "$3"); then
      echo "abi.sh: the export table of $2 differs from $exports" >&2
      exit 1
    fi
    ;;
  check-exports)
    if ! diff_names "$exports" <(list_exports "$2"); then
      echo "abi.sh: $exports differs from what $2 exports" >&2
      exit 1
    fi
    ;;
  symbols) list_symbols "$2" ;;
  dump) dump "$2" "${3:-}" ;;
  check)
    status=0
    if ! diff -u "$symbols" <(list_symbols "$2"); then
      echo "abi.sh: exported symbols differ from $symbols" >&2
      status=1
    fi
    if ! compare "$2"; then
      echo "abi.sh: binary interface differs from $baseline" >&2
      status=1
    fi
    exit $status
    ;;
  expect-break)
    report=$(compare "$2" "$3") && status=0 || status=$?
    echo "$report"
    if [ $status -eq 0 ]; then
      echo "abi.sh: abidiff reported no change for an altered interface" >&2
      exit 1
    fi
    if [ $((status & 3)) -ne 0 ]; then
      echo "abi.sh: abidiff failed (status $status)" >&2
      exit 1
    fi
    if ! grep -Eq -- "$4" <<< "$report"; then
      echo "abi.sh: no line of the report matches $4" >&2
      exit 1
    fi
    ;;
  update)
    list_symbols "$2" > "$symbols"
    list_exports "$2" > "$exports"
    dump "$2" > "$baseline"
    echo "wrote $symbols, $exports and $baseline"
    ;;
  *)
    # The comment at the top of this file, without its comment marks.
    awk 'NR > 1 && !/^#/ { exit } NR > 1 && !/SPDX-License-Identifier/ { sub(/^# ?/, ""); print }' "$0" >&2
    exit 2
    ;;
esac
