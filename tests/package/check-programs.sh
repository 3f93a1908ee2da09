#!/usr/bin/env bash
# Every program answers --help and --version on standard output with exit
# code 0, without a display, and --version prints the project's version.
#   check-programs.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }
for program in "$@"; do
  name=$(basename "$program")
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version 2>/dev/null)
  rc=$?
  [ $rc = 0 ] || fail "$name --version exits with $rc"
  [ "$out" = "$name $version" ] || fail "$name --version prints '$out', not '$name $version'"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help 2>/dev/null)
  rc=$?
  [ $rc = 0 ] || fail "$name --help exits with $rc"
  case $out in
    usage:*) ;;
    *) fail "$name --help prints no usage on standard output: '$out'" ;;
  esac
  # Usage texts name the manual page of the program.
  grep -q "$name(1)" <<<"$out" || fail "$name --help does not name $name(1)"
done
exit $failed
