#!/usr/bin/env bash
# Listener load on the ICY road: for each N, starts the real server on
# 127.0.0.1 with free ports and a generated configuration, feeds stream 1 at
# 128 kbit/s and attaches N ICY listeners with the load generator, then
# prints one table.
#
#   bench/run_icy_load.sh [build dir] [N ...]     (default: build 100 1000 5000)
#   SECONDS_PER_RUN=30 THREADS=4 METADATA=1 CONNECT_RATE=250 bench/run_icy_load.sh
#
# Not a test: ctest never runs it. Every run is bounded in time and the
# server is stopped and its folder removed however the run ends.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build_arg=${1:-"$here/../build"}
[ $# -gt 0 ] && shift
build=$(cd "$build_arg" 2>/dev/null && pwd) || { echo "no build folder $build_arg" >&2; exit 2; }
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(100 1000 5000)
window=${SECONDS_PER_RUN:-30}
threads=${THREADS:-4}
metadata=${METADATA:-1}
connect_rate=${CONNECT_RATE:-250}

server_bin="$build/tw_vive2"
loadgen_bin="$build/bench/tw_icy_loadgen"
for bin in "$server_bin" "$loadgen_bin"; do
    if [ ! -x "$bin" ]; then
        echo "missing $bin: build first (cmake --build $build)" >&2
        exit 2
    fi
done

# The server and the generator each hold one descriptor per listener.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=""
server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null
        for _ in $(seq 1 150); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    server_pid=""
    [ -n "$work" ] && rm -rf "$work"
    work=""
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# Waits until something accepts on the port (bash's /dev/tcp), at most 10 s.
wait_listening() {
    for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# Writes a configuration for n players on a fresh free port pair and starts
# the server; false when it does not listen (another program may have taken
# one of the ports in the meantime).
start_server() {
    local n=$1
    port=$("$loadgen_bin" --free-port-pair)
    cat >"$work/load.conf" <<EOF
portbase=$port
srcip=127.0.0.1
dstip=127.0.0.1
password=sourcesecret
adminpassword=adminsecret
publicserver=never
maxuser=$((n + 10))
screenlog=0
logfile=$work/tw_vive2.log
w3clog=$work/tw_w3c.log
banfile=$work/tw_vive2.ban
ripfile=$work/tw_vive2.rip
EOF
    (cd "$work" && exec "$server_bin" "$work/load.conf" >"$work/stdout" 2>"$work/stderr") &
    server_pid=$!
    wait_listening "$port" && wait_listening $((port + 1)) && kill -0 "$server_pid" 2>/dev/null &&
        ! grep -q "Error opening port" "$work/tw_vive2.log" 2>/dev/null
}

results=()
for n in "${counts[@]}"; do
    started=""
    for _ in 1 2 3; do
        work=$(mktemp -d "${TMPDIR:-/tmp}/tw_icy_load_XXXXXX")
        if start_server "$n"; then
            started=yes
            break
        fi
        echo "N=$n: the server does not listen on $port and $((port + 1))" >&2
        tail -3 "$work/tw_vive2.log" >&2 2>/dev/null
        cleanup
    done
    if [ -z "$started" ]; then
        results+=("$n|server did not start")
        continue
    fi
    echo "N=$n: server pid $server_pid on 127.0.0.1:$port, ${window}s window" >&2
    # Connecting may take 60 s + 1 s per 25 players, settling 60 s.
    out=$(timeout $((window + n / 25 + 180)) "$loadgen_bin" --port "$port" --pid "$server_pid" --listeners "$n" \
        --seconds "$window" --threads "$threads" --metadata "$metadata" --connect-rate "$connect_rate" 2>&1)
    echo "$out" | sed 's/^/    /' >&2
    line=$(grep '^RESULT ' <<<"$out")
    if [ -z "$line" ]; then
        results+=("$n|load generator failed")
    else
        results+=("$n|$(field kept_up "$line")|$(field connect_s "$line")|$(field cpu_s_per_listener_min "$line")|$(field rss_kib "$line")|$(field hwm_kib "$line")|$(field delay_p50_ms "$line")|$(field delay_p99_ms "$line")")
    fi
    cleanup
done

printf '\n%-6s %-11s %-10s %-20s %-9s %-9s %-13s %-13s\n' "N" "kept up" "connect s" "CPU s/listener/min" \
    "RSS MiB" "peak MiB" "delay p50 ms" "delay p99 ms"
for row in "${results[@]}"; do
    IFS='|' read -r n kept connect cpu rss hwm p50 p99 <<<"$row"
    if [ -z "${cpu:-}" ]; then
        printf '%-6s %s\n' "$n" "$kept"
        continue
    fi
    printf '%-6s %-11s %-10s %-20s %-9s %-9s %-13s %-13s\n' "$n" "$kept/$n" "$connect" "$cpu" \
        "$(awk "BEGIN{printf \"%.1f\", $rss/1024}")" "$(awk "BEGIN{printf \"%.1f\", $hwm/1024}")" "$p50" "$p99"
done
