#!/usr/bin/env bash
# A screen capture's image work (decode of a 1920x1080 XRGB8888 frame,
# downscale to 1280 wide, PNG at the best level) against python3's zlib
# compressing the same scaled pixels at level 9, medians in the same run.
#   bench/screengrab.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
[ -x build/bench/screengrab_bench ] || { cmake -S . -B build -G Ninja >/dev/null; ninja -C build screengrab_bench >/dev/null; }
raw=$(mktemp /tmp/kestova-screengrab-bench.XXXXXX)
trap 'rm -f "$raw"' EXIT
read -r ours png < <(build/bench/screengrab_bench "$runs" "$raw")
read -r theirs zbytes < <(python3 - "$raw" "$runs" <<'PY'
import statistics, sys, time, zlib
data = open(sys.argv[1], 'rb').read()
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    out = zlib.compress(data, 9)
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times):.4f} {len(out)}")
PY
)
echo "decode+downscale+png (1920x1080 -> 1280x720): median ${ours}s, ${png} bytes"
echo "python3 zlib level 9 on the same 1280x720 RGB: median ${theirs}s, ${zbytes} bytes"
