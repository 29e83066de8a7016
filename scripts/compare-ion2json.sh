#!/usr/bin/env bash
# Runs two builds of ion2json on every file under a folder and fails when they differ in
# standard output, standard error or exit status on any file. CI uses it to check that the
# aarch64 build (run through qemu) converts exactly as the x86-64 build does.
# Usage: scripts/compare-ion2json.sh REFERENCE_ION2JSON OTHER_ION2JSON [FOLDER]
#   FOLDER defaults to the Ion conformance corpus, tests/data/ion-tests/iontestdata.
# Each run is bounded by PER_FILE_SECONDS (default 60); a run that hits it is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 2 || $# > 3)); then
  echo "usage: $0 REFERENCE_ION2JSON OTHER_ION2JSON [FOLDER]" >&2
  exit 2
fi
reference=$(readlink -f "$1")
other=$(readlink -f "$2")
folder=${3:-tests/data/ion-tests/iontestdata}
for program in "$reference" "$other"; do
  [[ -x $program ]] || { echo "compare-ion2json: not a program: $program" >&2; exit 2; }
done
export PER_FILE_SECONDS=${PER_FILE_SECONDS:-60}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/reference" "$out/other"

# Records one program's stdout, stderr and exit status on each file given, under a name made
# from the file's index in the sorted list (so both sides' records line up file by file).
run_side() {
  local side=$1 program=$2
  shift 2
  local entry index file status
  for entry in "$@"; do
    index=${entry%%:*}
    file=${entry#*:}
    status=0
    timeout "$PER_FILE_SECONDS" "$program" "$file" >"$out/$side/$index.out" \
      2>"$out/$side/$index.err" </dev/null || status=$?
    echo "$status" >"$out/$side/$index.status"
    if ((status == 124)); then echo "$file" >>"$out/$side.timeouts"; fi
  done
}
export -f run_side
export out

mapfile -t files < <(find "$folder" -type f | LC_ALL=C sort)
if ((${#files[@]} == 0)); then
  echo "compare-ion2json: no files under $folder" >&2
  exit 2
fi
entries=()
for i in "${!files[@]}"; do entries+=("$i:${files[$i]}"); done

jobs=$(nproc)
for side in reference other; do
  program=$reference
  if [[ $side == other ]]; then program=$other; fi
  printf '%s\n' "${entries[@]}" |
    xargs -d '\n' -n 32 -P "$jobs" bash -c 'run_side "$@"' _ "$side" "$program"
done

failed=0
for side in reference other; do
  if [[ -s $out/$side.timeouts ]]; then
    echo "compare-ion2json: $side timed out (${PER_FILE_SECONDS}s) on:" >&2
    sed 's/^/  /' "$out/$side.timeouts" >&2
    failed=1
  fi
done
differing=0
declare -A what=([out]="standard output" [err]="standard error" [status]="exit status")
for i in "${!files[@]}"; do
  for part in out err status; do
    if ! cmp -s "$out/reference/$i.$part" "$out/other/$i.$part"; then
      ((differing += 1))
      if ((differing <= 20)); then
        echo "compare-ion2json: ${what[$part]} differs on ${files[$i]}" >&2
        diff <(head -c 2000 "$out/reference/$i.$part") <(head -c 2000 "$out/other/$i.$part") |
          head -n 10 >&2 || true
      fi
    fi
  done
done
if ((differing > 0)); then
  echo "compare-ion2json: $differing differences over ${#files[@]} files" >&2
  failed=1
fi
if ((failed)); then exit 1; fi
echo "compare-ion2json: identical stdout, stderr and exit status on all ${#files[@]} files"
