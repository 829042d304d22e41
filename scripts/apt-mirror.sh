# The machine's own apt mirrors, read from its apt sources, for the scripts that fetch from
# Debian's archive: the mirror and the archive key always come from the machine itself, never
# from a name written here. Sourced by scripts/setup.sh and scripts/debian11-root.sh.

# suite_mirror SUITE [SKIP_FILE]: prints "URI<TAB>SIGNED-BY" of the first enabled binary entry
# for SUITE in each file of the machine's apt sources (SKIP_FILE, one of the project's own, left
# out), in the order apt reads the files; nothing when there is none.
suite_mirror() {
  local suite=$1 skip=${2:-} f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        opts = ""; i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($(i + 1) != suite) next
        signed = ""
        if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        print $i "\t" signed; exit
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ ! -f "$f" ] || [ "$f" = "$skip" ]; then continue; fi
    awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uri != "")
          { print uri "\t" signed; found = 1; exit }
        types = suites = uri = signed = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower(substr($0, 1, index($0, ":") - 1)); val = substr($0, index($0, ":") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "suites") suites = val
        else if (key == "uris") { split(val, u, /[ \t]+/); uri = u[1] }
        else if (key == "enabled") enabled = tolower(val)
        else if (key == "signed-by" && val ~ /^\//) signed = val
      }
      END { if (!found) flush() }' "$f"
  done
}
