#!/usr/bin/env bash
# Listener load on the ICY road: for each source write size and each N,
# starts the real server of each build on 127.0.0.1 with free ports and a
# generated configuration, feeds stream 1 at 128 kbit/s in writes of that
# size, attaches N ICY listeners with the load generator, and prints one
# table. With two builds (before and after a change) each load runs on both,
# one after the other, and a line of ratios (first build / second) follows.
#
#   bench/run_icy_load.sh [--build LABEL=DIR]... [--sizes "4096 417"] [N ...]
#   bench/run_icy_load.sh build-dir [N ...]              (one build, as before)
#   SECONDS_PER_RUN=30 THREADS=8 METADATA=1 CONNECT_RATE=250 CONNECT_LIMIT=120 REPEAT=3 bench/run_icy_load.sh ...
#   (CONNECT_LIMIT: seconds the players get to connect; default 60 + 1 per 25;
#   REPEAT: runs of each build on each load, in alternating order; the table
#   shows each build's run with the median CPU per GB; default 1)
#
# Defaults: the build next to this script, write size 4096, N = 100 1000 5000.
# The load generator of the last build drives every run. Figures per run:
# listeners kept up, server CPU seconds per delivered GB, send calls per
# listener and second, the server's context switches per second (all its
# threads, from /proc), its runners' waits per second (epoll calls) and its
# wake-up writes per second (write calls: eventfd signals) (perf on the
# syscall tracepoints; "n/a" where perf may not attach), server descriptors
# per listener, resident memory (now, peak,
# and its anonymous part: heap and stacks, without the program's code), and
# the delay from the encoder's write to the player (median, p99).
#
# Not a test: ctest never runs it. Every run is bounded in time and the
# server is stopped and its folder removed however the run ends.
set -u

here=$(cd "$(dirname "$0")" && pwd)
labels=()
builds=()
sizes=(4096)
counts=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build)
        labels+=("${2%%=*}")
        builds+=("${2#*=}")
        shift 2
        ;;
    --sizes)
        read -r -a sizes <<<"$2"
        shift 2
        ;;
    *)
        if [ ${#builds[@]} -eq 0 ] && [ ${#counts[@]} -eq 0 ] && [ -d "$1" ]; then
            labels+=("build")
            builds+=("$1")
        else
            counts+=("$1")
        fi
        shift
        ;;
    esac
done
if [ ${#builds[@]} -eq 0 ]; then
    labels=("build")
    builds=("$here/../build")
fi
[ ${#counts[@]} -eq 0 ] && counts=(100 1000 5000)
window=${SECONDS_PER_RUN:-30}
threads=${THREADS:-4}
metadata=${METADATA:-1}
connect_rate=${CONNECT_RATE:-250}
connect_limit=${CONNECT_LIMIT:-0}
repeat=${REPEAT:-1}

for i in "${!builds[@]}"; do
    dir=$(cd "${builds[$i]}" 2>/dev/null && pwd) || { echo "no build folder ${builds[$i]}" >&2; exit 2; }
    builds[$i]=$dir
    if [ ! -x "$dir/tw_vive2" ]; then
        echo "missing $dir/tw_vive2: build first (cmake --build $dir)" >&2
        exit 2
    fi
done
loadgen_bin="${builds[${#builds[@]}-1]}/bench/tw_icy_loadgen"
if [ ! -x "$loadgen_bin" ]; then
    echo "missing $loadgen_bin: build first" >&2
    exit 2
fi

# The server and the generator each hold one descriptor (or more) per listener.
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
# the server of the build; false when it does not listen (another program
# may have taken one of the ports in the meantime).
start_server() {
    local server_bin=$1 n=$2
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

# One load on one build; prints the RESULT line, or a reason.
run_one() {
    local server_bin=$1 n=$2 size=$3 started=""
    for _ in 1 2 3 4 5 6 7 8; do
        work=$(mktemp -d "${TMPDIR:-/tmp}/tw_icy_load_XXXXXX")
        if start_server "$server_bin" "$n"; then
            started=yes
            break
        fi
        echo "N=$n: the server does not listen on $port and $((port + 1))" >&2
        tail -3 "$work/tw_vive2.log" >&2 2>/dev/null
        cleanup
    done
    if [ -z "$started" ]; then
        echo "server did not start"
        return
    fi
    echo "N=$n write=$size: $server_bin pid $server_pid on 127.0.0.1:$port, ${window}s window" >&2
    # Connecting may take 60 s + 1 s per 25 players (or CONNECT_LIMIT), settling 60 s.
    local out limit=$connect_limit
    [ "$limit" -gt 0 ] || limit=$((60 + n / 25))
    out=$(timeout $((window + limit + 180)) "$loadgen_bin" --port "$port" --pid "$server_pid" --listeners "$n" \
        --seconds "$window" --threads "$threads" --metadata "$metadata" --connect-rate "$connect_rate" \
        --connect-limit "$limit" --write-size "$size" 2>&1)
    echo "$out" | sed 's/^/    /' >&2
    local line
    line=$(grep '^RESULT ' <<<"$out")
    if grep -q "Too many open files" "$work/tw_vive2.log" 2>/dev/null; then
        echo "    the server logged \"Too many open files\"" >&2
    fi
    cleanup
    if [ -z "$line" ]; then
        echo "load generator failed"
    else
        echo "$line"
    fi
}

# Of the runs of one build on one load (one line each), the RESULT line
# with the median CPU per GB (the lower middle one for an even count), else
# the first line: a shared machine's noise moves whole runs.
median_run() {
    local ok
    ok=$(grep '^RESULT ' <<<"$1" | awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^cpu_s_per_gb=/) { split($i, kv, "="); print kv[2] "\t" $0 } }' |
        sort -g | cut -f2-)
    if [ -z "$ok" ]; then
        head -1 <<<"$1"
        return
    fi
    local count
    count=$(wc -l <<<"$ok")
    sed -n "$(((count + 1) / 2))p" <<<"$ok"
}

mib() { awk "BEGIN{printf \"%.1f\", $1/1024}"; }
per_send() { case "$1" in -1.0 | -1.000) echo "n/a" ;; *) echo "$1" ;; esac; }
ratio() { awk "BEGIN{ if ($2 > 0 && $1 > 0) printf \"%.2fx\", $1/$2; else printf \"-\" }"; }

format='%-6s %-6s %-8s %-12s %-10s %-12s %-9s %-9s %-9s %-8s %-8s %-9s %-9s %-10s %-10s'
rows=()
load=0
for size in "${sizes[@]}"; do
    for n in "${counts[@]}"; do
        declare -A result=()
        declare -A runs=()
        for ((r = 0; r < repeat; ++r)); do
            # The order alternates from round to round, so that neither
            # build always runs on the machine as the other left it.
            order=("${!builds[@]}")
            if [ $(((load + r) % 2)) -eq 1 ]; then
                order=()
                for ((i = ${#builds[@]} - 1; i >= 0; --i)); do order+=("$i"); done
            fi
            for i in "${order[@]}"; do
                runs[$i]+="$(run_one "${builds[$i]}/tw_vive2" "$n" "$size")"$'\n'
            done
        done
        for i in "${!builds[@]}"; do
            result[$i]=$(median_run "${runs[$i]}")
        done
        for i in "${!builds[@]}"; do
            line=${result[$i]}
            if [[ $line != RESULT* ]]; then
                rows+=("$(printf '%-6s %-6s %-8s %s' "$size" "$n" "${labels[$i]}" "$line")")
                continue
            fi
            rows+=("$(printf "$format" "$size" "$n" "${labels[$i]}" \
                "$(field kept_up "$line")/$n" "$(field cpu_s_per_gb "$line")" \
                "$(per_send "$(field sends_per_listener_s "$line")")" "$(field ctx_per_s "$line")" \
                "$(per_send "$(field waits_per_s "$line")")" "$(per_send "$(field wake_writes_per_s "$line")")" \
                "$(field fds_per_listener "$line")" \
                "$(mib "$(field rss_kib "$line")")" "$(mib "$(field hwm_kib "$line")")" \
                "$(mib "$(field anon_kib "$line")")" \
                "$(field delay_p50_ms "$line")" "$(field delay_p99_ms "$line")")")
        done
        if [ ${#builds[@]} -ge 2 ] && [[ ${result[0]} == RESULT* ]] && [[ ${result[1]} == RESULT* ]]; then
            a=${result[0]} b=${result[1]}
            rows+=("$(printf "$format" "$size" "$n" \
                "${labels[0]}/${labels[1]}" "" \
                "$(ratio "$(field cpu_s_per_gb "$a")" "$(field cpu_s_per_gb "$b")")" \
                "$(ratio "$(field sends_per_listener_s "$a")" "$(field sends_per_listener_s "$b")")" \
                "$(ratio "$(field ctx_per_s "$a")" "$(field ctx_per_s "$b")")" \
                "$(ratio "$(field waits_per_s "$a")" "$(field waits_per_s "$b")")" \
                "$(ratio "$(field wake_writes_per_s "$a")" "$(field wake_writes_per_s "$b")")" \
                "$(ratio "$(field fds_per_listener "$a")" "$(field fds_per_listener "$b")")" \
                "$(ratio "$(field rss_kib "$a")" "$(field rss_kib "$b")")" \
                "$(ratio "$(field hwm_kib "$a")" "$(field hwm_kib "$b")")" \
                "$(ratio "$(field anon_kib "$a")" "$(field anon_kib "$b")")" \
                "$(ratio "$(field delay_p50_ms "$a")" "$(field delay_p50_ms "$b")")" \
                "$(ratio "$(field delay_p99_ms "$a")" "$(field delay_p99_ms "$b")")")")
        fi
        unset result runs
        load=$((load + 1))
    done
done

printf "\n$format\n" "write" "N" "build" "kept up" "CPU s/GB" "sends/lst/s" "ctx/s" "waits/s" "wakes/s" \
    "fds/lst" "RSS MiB" "peak MiB" \
    "anon MiB" "p50 ms" "p99 ms"
for row in "${rows[@]}"; do
    echo "$row"
done
