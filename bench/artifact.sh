#!/usr/bin/env bash
# Verified artefact download from loopback against `curl -o` followed by
# `sha256sum`, on the same file from the same server, medians of several runs.
#   bench/artifact.sh [MB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-200}
runs=${2:-5}
[ -x build/bench/artifact_bench ] || { cmake -S . -B build -G Ninja >/dev/null; ninja -C build artifact_bench >/dev/null; }

work=$(mktemp -d /tmp/kestova-artifact-bench.XXXXXX)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/ours" "$work/theirs"
# Incompressible, with the gzip magic in front so the content check passes.
{ printf '\037\213'; head -c $((mb * 1000 * 1000 - 2)) /dev/urandom; } > "$work/www/pos.tar.gz"
sum=$(sha256sum "$work/www/pos.tar.gz" | cut -d' ' -f1)

python3 - "$work/www" "$work/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2] + ".tmp", "w").write(str(srv.server_port))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
srv.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/pos.tar.gz"

ours=()
theirs=()
for _ in $(seq "$runs"); do
    ours+=("$(build/bench/artifact_bench "$url" "$work/ours" "$sum" | cut -d' ' -f1)")
    s=$(date +%s.%N)
    curl -sf -o "$work/theirs/pos.tar.gz" "$url"
    got=$(sha256sum "$work/theirs/pos.tar.gz" | cut -d' ' -f1)
    e=$(date +%s.%N)
    [ "$got" = "$sum" ] || { echo "curl download has the wrong digest" >&2; exit 1; }
    rm -f "$work/theirs/pos.tar.gz"
    theirs+=("$(echo "$e - $s" | bc -l)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mo=$(median "${ours[@]}")
mt=$(median "${theirs[@]}")
echo "kestova download+verify of ${mb} MB: median ${mo}s   curl -o + sha256sum: median ${mt}s   ratio (ours/curl): $(echo "$mo / $mt" | bc -l | cut -c1-5)"
