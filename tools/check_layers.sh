#!/usr/bin/env bash
# Checks that the includes of src/ run down the layers declared in
# src/LAYERS: a source may include from its own folder and from the folders
# listed before it, never from one listed after it, never from tests/. Test
# code (name_test.cpp, name_testing.h) may include anything. Each folder of
# src/ must be listed, and each declared seam must be what it says: a header
# of its own folder, defined by the named sources of higher folders, each of
# which includes it (directly or through one header of its own folder).
#
# Usage: tools/check_layers.sh [tree]   (the repository by default)
# Prints one line per fault, "file:line: ...", and fails when there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
layers=src/LAYERS
[ -f "$layers" ] || { echo "$layers: missing"; exit 1; }

mapfile -t sources < <(find src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) \
  ! -name '*_test.cpp' ! -name '*_testing.h' | LC_ALL=C sort)
mapfile -t folders < <(find src -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | LC_ALL=C sort)

# The order file: "folder  what it is for", and under a folder
# "  seam folder/header.h  higher/filler.cpp ...".
awk -v layers="$layers" -v folder_list="${folders[*]}" '
  function fault(where, text) { print where ": " text; failed = 1 }
  function folder_of(path) { return substr(path, 1, index(path, "/") - 1) }
  function includes_of(file, list,    line, n, q) {
    n = 0
    while ((getline line < file) > 0) {
      if (line ~ /^[ \t]*#[ \t]*include[ \t]*"/) {
        q = substr(line, index(line, "\"") + 1)
        list[++n] = substr(q, 1, index(q, "\"") - 1)
      }
    }
    close(file)
    return n
  }
  # Whether `file` includes `header`, directly or through a header of its own folder.
  function fills(file, header,    direct, n, i, nested, m, j) {
    n = includes_of(file, direct)
    for (i = 1; i <= n; i++) if (direct[i] == header) return 1
    for (i = 1; i <= n; i++) {
      if (folder_of(direct[i]) != folder_of(substr(file, 5)) || (getline probe < ("src/" direct[i])) <= 0) continue
      close("src/" direct[i])
      m = includes_of("src/" direct[i], nested)
      for (j = 1; j <= m; j++) if (nested[j] == header) return 1
    }
    return 0
  }
  FILENAME == layers {
    where = layers ":" FNR
    sub(/#.*/, "")
    if ($0 ~ /^[ \t]*$/) next
    if ($0 ~ /^[a-z_0-9]+[ \t]/ || $0 ~ /^[a-z_0-9]+$/) {
      if ($1 in rank) fault(where, "folder " $1 " listed twice")
      rank[$1] = ++count
      current = $1
      next
    }
    if ($1 == "seam" && NF >= 3 && current != "") {
      header = $2
      if (folder_of(header) != current) fault(where, "seam " header " is not a header of " current)
      if ((getline probe < ("src/" header)) <= 0) fault(where, "seam " header " does not exist")
      close("src/" header)
      for (i = 3; i <= NF; i++) {
        filler = $i
        if ((getline probe < ("src/" filler)) <= 0) { fault(where, "seam " header ": " filler " does not exist"); continue }
        close("src/" filler)
        seam_where[++seams] = where; seam_header[seams] = header; seam_filler[seams] = filler
      }
      next
    }
    fault(where, "neither a folder nor \"seam header filler...\" under one")
    next
  }
  function check_declarations(    n, i, f, listed) {
    checked = 1
    n = split(folder_list, listed, " ")
    for (i = 1; i <= n; i++) if (!(listed[i] in rank)) fault(layers, "folder src/" listed[i] " is not listed")
    for (i = 1; i <= seams; i++) {
      f = folder_of(seam_filler[i])
      if (!(f in rank) || rank[f] <= rank[folder_of(seam_header[i])])
        fault(seam_where[i], "seam " seam_header[i] ": " seam_filler[i] " is not in a higher folder")
      else if (!fills("src/" seam_filler[i], seam_header[i]))
        fault(seam_where[i], "seam " seam_header[i] ": " seam_filler[i] " does not include it")
    }
  }
  FNR == 1 {
    if (!checked) check_declarations()
    path = substr(FILENAME, 5)
    own = folder_of(path)
  }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    q = substr($0, index($0, "\"") + 1)
    target = substr(q, 1, index(q, "\"") - 1)
    to = folder_of(target)
    if (to == "tests") {
      fault(FILENAME ":" FNR, "includes " target ": test code, from a source of " own)
    } else if ((to in rank) && (own in rank) && rank[to] > rank[own]) {
      fault(FILENAME ":" FNR, "includes " target ": " to " is above " own " in " layers)
    }
  }
  END {
    if (!checked) check_declarations()
    exit failed
  }
' "$layers" "${sources[@]}"
