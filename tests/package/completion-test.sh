#!/usr/bin/env bash
# vistelctl's bash completion, driven as bash drives it: for each command
# line (the word under the cursor last) the completions offered.
#   completion-test.sh COMPLETION_FILE
set -uo pipefail
main=/usr/share/bash-completion/bash_completion
[ -f "$main" ] || { echo "SKIPPED: bash-completion is not installed"; exit 77; }
# shellcheck disable=SC1090
source "$main"
source "$1"
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vistelctl
  echo "${COMPREPLY[*]}"
}
failed=0
check() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$*' completes to '$got', not '$want'"
    failed=1
  fi
}
check "login status info messages toggle switch-off-on-exit --help --version" vistelctl ""
check "status switch-off-on-exit" vistelctl s
check "--json --server --port --login --password-file" vistelctl info --
check "--port --password-file" vistelctl info --p
check "0 1" vistelctl switch-off-on-exit ""
check "--json" vistelctl switch-off-on-exit 1 --j
check "" vistelctl status --port ""
check "" vistelctl --version ""
dir=$(mktemp -d)
touch "$dir/pass-one" "$dir/pass-two"
check "$dir/pass-one $dir/pass-two" vistelctl login --password-file "$dir/pass"
rm -rf "$dir"
exit $failed
