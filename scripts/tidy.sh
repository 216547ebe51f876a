#!/usr/bin/env bash
# Checks the C++ naming rule of the README (.clang-tidy) on demand; not part of
# the test command.
#   bash scripts/tidy.sh [BUILD_DIR] [FOLDER...]   (default build/ and src widgets helpers)
# Reads the build's compile_commands.json, so the build directory must have been
# configured; a folder given (tests, bench, src/core/relay, ...) limits the run
# to the sources under it. Prints every name that breaks the rule once, then
# their count per folder; fails when there is any.
# clang-tidy 16 (scripts/deps/tidy.txt): clang 14 cannot read libstdc++ 12's
# <expected>, and 16 reads it only when told it has the concepts it implements.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || exit 2
shift $(($# > 0 ? 1 : 0))
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(src widgets helpers)
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build: configure it first"; exit 2; }
tidy=$(command -v clang-tidy-16) || { echo "clang-tidy-16 is missing: bash scripts/install-deps.sh"; exit 2; }
out=$(mktemp)
db=$(mktemp -d)
trap 'rm -rf "$out" "$db"' EXIT
# The test programs include a precompiled header that g++ made once the tree was
# built; clang cannot read it and would silently check nothing of those sources.
# Its commands are given copies of the header's text instead, with no compiled
# form beside them.
python3 - "$build/compile_commands.json" "$db" <<'PY'
import json, os, re, shutil, sys
src, out = sys.argv[1], sys.argv[2]
entries = json.load(open(src))
copies = {}
def text_of(m):
    path = m.group(1)
    if not os.path.exists(path):
        return m.group(0)
    if path not in copies:
        copies[path] = os.path.join(out, f"pch{len(copies)}.hxx")
        shutil.copy(path, copies[path])
    return "-include " + copies[path]
for e in entries:
    if "command" in e:
        e["command"] = re.sub(r"-include (\S+/cmake_pch\.hxx)(?=\s)", text_of, e["command"])
json.dump(entries, open(os.path.join(out, "compile_commands.json"), "w"))
PY
# The sources under the folders: their own files, and the unity sources the
# build made of them.
files() {
  python3 - "$build/compile_commands.json" "$root" "$build" "${folders[@]}" <<'PY'
import json, sys
db, root, build, folders = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
heads = [f"{base}/{f.rstrip('/')}/" for f in folders for base in (root, build)]
seen = set()
for e in json.load(open(db)):
    f = e["file"]
    if f not in seen and any(f.startswith(h) for h in heads):
        seen.add(f)
        sys.stdout.write(f + "\0")
PY
}
files | xargs -0 -r -n 4 -P "${TIDY_JOBS:-2}" nice "$tidy" -p "$db" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined \
  --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L 2>/dev/null |
  grep -E '^/.*: warning: .*\[readability-identifier-naming\]$' | sed "s|^$root/||" |
  grep -E "^($(IFS='|'; echo "${folders[*]%/}"))/" | sort -u >"$out"
cat "$out"
echo "names that break the rule, per folder:"
sed -E 's|/[^/]*:[0-9]+:[0-9]+: warning: .*||' "$out" | sort | uniq -c | sort -rn
echo "total $(wc -l <"$out")"
[ ! -s "$out" ]
