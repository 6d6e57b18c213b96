#!/usr/bin/env bash
# The administration pages in headless Chromium, logged in with Basic
# authentication: every page must load, render a screenshot, show its
# content and leave no message in the browser's console (script errors,
# failed loads). Starts the real server on loopback with a source and a
# listener, and removes everything it started when it ends.
#
# Usage: adminBrowser.sh <tw_vive2 binary> <screenshot folder>
# Exit status: 0 all pages fine, 1 a page failed, 77 no Chromium here.
set -uo pipefail

binary=$1
shots=$2
browser=$(command -v chromium || command -v chromium-browser) || { echo "chromium is not installed"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_pair() {
  for _ in $(seq 1 50); do
    local candidate=$((20000 + RANDOM % 20000))
    [ "$candidate" -eq "$directory" ] || [ $((candidate + 1)) -eq "$directory" ] && continue
    if port_free "$candidate" && port_free $((candidate + 1)); then echo "$candidate"; return 0; fi
  done
  return 1
}

# A stand-in for the directory: the lists that the authhash page fetches and
# an authhash service that answers with markup. It takes a port of the
# system's choosing and reports it in a file.
directory=0
if command -v python3 > /dev/null; then
  python3 "$(dirname "$0")/adminFakeDirectory.py" "$work/directory.port" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$work/directory.port" ] && { directory=$(cat "$work/directory.port"); break; }
    sleep 0.05
  done
  [ "$directory" -ne 0 ] || { echo "the fake directory did not start"; exit 1; }
fi

# Other tests pick ports at the same time: a server that cannot take its
# pair ends at once, and is started again on a fresh pair.
write_conf() {
cat > "$work/browser.conf" <<EOF
portbase=$port
srcip=127.0.0.1
dstip=127.0.0.1
logfile=$work/server.log
w3clog=$work/w3c.log
banfile=$work/server.ban
ripfile=$work/server.rip
password=sourcesecret
adminpassword=adminsecret
publicserver=never
screenlog=0
streamid_1=1
streamid_2=2
streamrelayurl_2=http://127.0.0.1:1/stream/1/
relayconnectretries=1
ypaddr=127.0.0.1
ypport=$directory
EOF
}
server=0
for _ in $(seq 1 5); do
  port=$(free_pair) || { echo "no free port pair"; exit 1; }
  write_conf
  "$binary" "$work/browser.conf" > "$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 1 200); do
    port_free "$port" || break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  port_free "$port" || break
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null
  server=0
done
[ "$server" -ne 0 ] && pids+=("$server")
port_free "$port" && { echo "the server does not listen"; cat "$work/server.out" "$work/server.log" 2>/dev/null; exit 1; }

# A source that keeps sending, a listener that keeps reading, a title.
exec {source}<>"/dev/tcp/127.0.0.1/$((port + 1))"
printf 'sourcesecret\r\n' >&"$source"
read -r -t 5 _ <&"$source"
printf 'icy-name:Browser <Test> Station\r\nicy-genre:Test\r\nicy-url:http://station.invalid/\r\n' >&"$source"
printf 'icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n' >&"$source"
(while head -c 2000 /dev/zero; do sleep 0.2; done) >&"$source" 2>/dev/null &
pids+=($!)
sleep 0.5
exec {player}<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /stream/1/ HTTP/1.0\r\nUser-Agent: Browser <Test> Player\r\n\r\n' >&"$player"
cat <&"$player" > /dev/null &
pids+=($!)
request() {
  exec {c}<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&"$c"
  cat <&"$c" > /dev/null
  exec {c}<&-
}
request "/admin.cgi?pass=sourcesecret&mode=updinfo&song=Artist%20%26%20Band%20-%20Title"
request "/admin.cgi?pass=adminsecret&mode=bandst&sid=1&bandst=10.9.8.7"
request "/admin.cgi?pass=adminsecret&mode=ripdst&sid=1&ripdst=10.9.8.6"

mkdir -p "$shots"
failures=0
chromium_run() {
  local profile
  profile=$(mktemp -d -p "$work")
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --user-data-dir="$profile" --enable-logging=stderr --v=0
    --window-size=1280,1000 --virtual-time-budget="${VIRTUAL_TIME:-2000}")
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  timeout 60 "$browser" "${flags[@]}" "$@"
}

# name, path, a text the rendered page must contain, and optionally one it
# must not.
check_page() {
  local name=$1 path=$2 expected=$3 forbidden=${4:-}
  local url="http://admin:adminsecret@127.0.0.1:$port$path"
  local log="$work/$name.err" dom="$work/$name.html"
  chromium_run --screenshot="$shots/$name.png" "$url" > /dev/null 2> "$log"
  local shot=$?
  chromium_run --dump-dom "$url" > "$dom" 2>> "$log"
  local dumped=$?
  local problem=""
  [ "$shot" -eq 0 ] && [ -s "$shots/$name.png" ] || problem="no screenshot"
  [ "$dumped" -eq 0 ] || problem="no page"
  grep -qF -- "$expected" "$dom" || problem="'$expected' not on the page"
  [ -n "$forbidden" ] && grep -qF -- "$forbidden" "$dom" && problem="'$forbidden' on the page"
  grep -q 'CONSOLE' "$log" && problem="console: $(grep 'CONSOLE' "$log" | head -3)"
  if [ -n "$problem" ]; then
    echo "FAIL $name ($path): $problem"
    failures=$((failures + 1))
  else
    echo "ok   $name -> $shots/$name.png"
  fi
}

check_page summary "/admin.cgi" "Available Streams: 1"
check_page status "/admin.cgi?sid=1" "Browser &lt;Test&gt; Player"
check_page stream-down "/admin.cgi?sid=2" "start relay"
check_page ban-list "/admin.cgi?sid=1&mode=viewban" "10.9.8.7"
check_page reserved-list "/admin.cgi?sid=1&mode=viewrip" "10.9.8.6"
check_page log "/admin.cgi?sid=1&mode=viewlog" "[ADMINCGI] Title update [Artist &amp; Band - Title]"
check_page xml-statistics "/admin.cgi?sid=1&mode=viewxml" "Artist &amp; Band - Title"
check_page refresh "/admin.cgi?sid=0&refresh=1" "Waiting"
if [ "$directory" -ne 0 ]; then
  check_page authhash "/admin.cgi?sid=1&mode=register" '<option value="EN" selected="">English</option>'
  # The directory's words are shown as text: its markup makes no element.
  # The page polls until the directory has answered; virtual time runs
  # ahead of the real answer, so it gets more of it.
  echo "streamauthhash_1=Old-hash" >> "$work/browser.conf"
  request "/admin.cgi?pass=adminsecret&mode=reload"
  VIRTUAL_TIME=60000 check_page authhash-refused "/admin.cgi?sid=1&mode=register&register=remove" \
    "Error Code: 400 &lt;img src=x onerror=document.title=1&gt;" "<img"
else
  check_page authhash "/admin.cgi?sid=1&mode=register" "Create Authhash"
fi

exec {source}<&- {player}<&-
[ "$failures" -eq 0 ] || { echo "$failures page(s) failed"; exit 1; }
echo "all pages rendered"
