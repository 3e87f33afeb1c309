#!/usr/bin/env bash
# Backup archive speed against Info-ZIP's `zip -r -6` on the same data
# directory (a few hundred MB of mixed files), medians of several runs.
#   bench/backup.sh [MB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-300}
runs=${2:-5}
[ -x build/bench/backup_bench ] || { cmake -S . -B build -G Ninja >/dev/null; ninja -C build backup_bench >/dev/null; }

work=$(mktemp -d /tmp/kestova-backup-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data"
# Mixed content: text-like (compressible), random (incompressible) and many
# small files, in nested directories.
python3 - "$data" "$mb" <<'PY'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
random.seed(1)
words = [b"order", b"receipt", b"total", b"vat", b"item", b"cash", b"card", b"till", b"2026"]
budget = mb * 1024 * 1024
i = 0
while budget > 0:
    d = os.path.join(root, "db" if i % 3 == 0 else "logs" if i % 3 == 1 else "media", f"d{i % 17}")
    os.makedirs(d, exist_ok=True)
    kind = i % 4
    if kind == 3:
        size = min(budget, 4 * 1024 * 1024)
        body = os.urandom(size)
    elif kind == 2:
        size = min(budget, 2048)
        body = b" ".join(random.choice(words) for _ in range(size // 5))[:size]
    else:
        size = min(budget, 1024 * 1024)
        line = b" ".join(random.choice(words) for _ in range(12)) + b"\n"
        body = (line * (size // len(line) + 1))[:size]
    with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
        f.write(body)
    budget -= size
    i += 1
print(f"{i} files, {mb} MB", file=sys.stderr)
PY
sync

ours=()
theirs=()
for _ in $(seq "$runs"); do
    rm -rf "$work/out" "$work/zip.zip"
    ours+=("$(build/bench/backup_bench "$data" "$work/out" | cut -d' ' -f1)")
    s=$(date +%s.%N)
    (cd "$data" && zip -q -r -6 "$work/zip.zip" .)
    e=$(date +%s.%N)
    theirs+=("$(echo "$e - $s" | bc -l)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mo=$(median "${ours[@]}")
mt=$(median "${theirs[@]}")
echo "kestova backup: median ${mo}s   zip -r -6: median ${mt}s   ratio (ours/zip): $(echo "$mo / $mt" | bc -l | cut -c1-5)"
