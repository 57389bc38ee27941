#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence line "SPDX-License-Identifier: MIT" at the top of every
# source file of the project that has none, as a comment in the file's own
# syntax, after a shebang line (and a Python coding line) where there is one.
# Files are the ones git tracks or would track (ignored files are left alone).
#
# Usage: scripts/spdx.sh [--check]
#   --check  change nothing; list the files without the line and exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

identifier='SPDX-License-Identifier: MIT'

# The comment that opens a licence line in `file`, or nothing for a file that
# takes none (data, documents, fuzz seeds, the Debian changelog and copyright).
comment_for() {
  local file=$1
  case "$file" in
    *.cpp | *.cc | *.c | *.h | *.hpp | *.js | *.mjs) echo '//' ;;
    *.sh | *.py | *.cmake | *.cmake.in | *.pc.in | CMakeLists.txt | */CMakeLists.txt) echo '#' ;;
    doc/*.[1-9]) echo '.\"' ;;
    *) if head -c 2 "$file" | grep -q '^#!'; then echo '#'; fi ;;
  esac
}

# Lines at the top that must stay first: a shebang, a Python coding line, a
# manual page's preprocessor line.
header_lines() {
  awk 'NR == 1 && (/^#!/ || /^'"'"'\\"/) { n = 1; next }
       NR <= 2 && /^#.*coding[:=]/ { n = NR; next }
       { exit }
       END { print n + 0 }' "$1"
}

# A comment line near the top naming a licence, whatever the licence.
has_identifier() {
  head -n 5 "$1" | grep -Eq '^[^ ]+ SPDX-License-Identifier: '
}

# The script may rewrite itself, so bash must have read all of it first.
main() {
  missing=()
  while IFS= read -r -d '' file; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    comment=$(comment_for "$file")
    [ -n "$comment" ] || continue
    has_identifier "$file" && continue
    missing+=("$file")
    $check && continue
    keep=$(header_lines "$file")
    updated=$(mktemp)
    {
      head -n "$keep" "$file"
      printf '%s %s\n' "$comment" "$identifier"
      tail -n +"$((keep + 1))" "$file"
    } >"$updated"
    # Writing through the file keeps its mode.
    cat "$updated" >"$file"
    rm -f "$updated"
  done < <(git ls-files -z --cached --others --exclude-standard)

  if $check; then
    [ ${#missing[@]} -eq 0 ] && return 0
    printf '%s\n' "${missing[@]}"
    return 1
  fi
  [ ${#missing[@]} -eq 0 ] || echo "spdx: added the licence line to ${#missing[@]} files"
}
main; exit
