#!/usr/bin/env bash
# Compiler launcher of the CUDA build (before ccache): runs the compile command given as arguments and keeps its
# messages next to the object file as <object>.ptxas, where scripts/check_resources.py reads ptxas's -v report
# (registers, stack frames and spills of every kernel). The report's lines are not repeated on the console; every
# other message of the compiler is.
set -uo pipefail
out="" prev=""
for arg in "$@"; do
  if [[ "$prev" == "-o" ]]; then out="$arg"; fi
  prev="$arg"
done
if [[ -z "$out" ]]; then exec "$@"; fi
messages="$out.ptxas"
"$@" 2>"$messages"
status=$?
grep -v -E '^ptxas info +:|^ +[0-9]+ bytes stack frame' "$messages" >&2
exit $status
