#!/usr/bin/env bash
# Runs the system on this machine without touching it: the services under a fresh machine root,
# a simulated room system and camera, and a local update server with freshly signed files.
#
#   bash scripts/demo.sh                   runs until Ctrl-C
#   DEMO_SECONDS=20 bash scripts/demo.sh   stops 20 seconds after the updates
#   DEMO_ROOT=/path bash scripts/demo.sh   uses that (new or empty) folder as the machine root
#   DEMO_BUILD_DIR=/path bash scripts/demo.sh
#                                          runs the programs already built in that build folder
#                                          (no dependency check, no build); default: builds in build/
#   BUILD_TYPE=TYPE bash scripts/demo.sh   the CMake build type of build/ (default RelWithDebInfo)
#   JOBS=N bash scripts/demo.sh            parallel build jobs (default: every processor)
#   CORVKEST_TIME_SCALE=N bash scripts/demo.sh
#                                          the simulated devices' pace, a positive number
#                                          (default 20: every wait of the device protocol 20
#                                          times shorter, and the time left that the tools show
#                                          with it)
#
# The services use the fixed ports 6110, 5835 and 9506: when a process holds one, the demo names
# it and ends at once with status 1.
#
# The handler is instructed (in test mode) to update the camera: it orders the camera's update
# about a minute after it connects, then the room system's. The demo waits for both (at most 6
# minutes), prints each version that changed, and exits with status 1 when none did.
#
# On exit (the end of DEMO_SECONDS, Ctrl-C, a kill, a closed terminal or a reader that went away)
# the services are stopped and removed and every process the demo started is ended, the simulated
# USB host last: a running update finishes first (the demo shows it), as a device manager never
# leaves a device half-written. The root folder stays, with the logs, for reading.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

case "${1:-}" in
  -h | --help | help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
  "") ;;
  *)
    echo "demo: unknown argument '$1' (the demo takes none; settings come from the environment)" >&2
    echo "usage: bash scripts/demo.sh [--help]" >&2
    exit 2
    ;;
esac

# The time scale is a positive number (decimal, with an exponent if need be): anything else would
# leave the services at real time while the demo's waits expect its pace.
scale_form='^([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$'
if ! [[ ${CORVKEST_TIME_SCALE:-20} =~ $scale_form ]] ||
  ! awk -v s="${CORVKEST_TIME_SCALE:-20}" 'BEGIN { v = s + 0; exit !(v > 0 && v < 1e300) }'; then
  echo "demo: CORVKEST_TIME_SCALE '$CORVKEST_TIME_SCALE' is not a positive number (leave it unset for the demo's 20)" >&2
  echo "usage: bash scripts/demo.sh [--help]" >&2
  exit 2
fi

# Output that fails (the reader of a pipe went away, the terminal closed) must not end the
# demo before it has cleaned up: its errors are dropped.
say() { printf '\n== %s\n' "$*" 2>/dev/null; }
note() { printf '   %s\n' "$*" 2>/dev/null; }

if [ -n "${DEMO_ROOT:-}" ] && [ -n "$(ls -A "$DEMO_ROOT" 2>/dev/null)" ]; then
  echo "demo: DEMO_ROOT=$DEMO_ROOT is not empty; give a new or empty folder" >&2
  exit 1
fi

# --- the fixed ports ----------------------------------------------------------------------------
# Each taken port, with the process that listens on it (when this user can see it).
ports_taken=0
for entry in "9506=the proxy's WebSocket port" "6110=the proxy's ZeroMQ port" \
  "5835=the device manager's ZeroMQ port"; do
  port=${entry%%=*}
  inodes=$(awk -v port="$(printf '%04X' "$port")" \
    '$4 == "0A" { n = split($2, a, ":"); if (a[n] == port) print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null || true)
  [ -n "$inodes" ] || continue
  holder="a process of another user"
  for inode in $inodes; do
    fd=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" -print -quit 2>/dev/null ||
      true)
    [ -n "$fd" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    command=$( (tr '\0\n' '  ' <"/proc/$pid/cmdline" || true) 2>/dev/null)
    command=${command% }
    if [ "${#command}" -gt 100 ]; then command="${command:0:97}..."; fi
    holder="process $pid ($command)"
    break
  done
  echo "demo: port $port (${entry#*=}) is taken by $holder" >&2
  ports_taken=1
done
if [ "$ports_taken" -eq 1 ]; then
  echo "demo: the services need the ports 6110, 5835 and 9506: end that process (another demo or test run?) and start again" >&2
  exit 1
fi

# --- dependencies and build ----------------------------------------------------------------
targets=(CorvKestProxy CorvKestMiddleware CorvKestHandler corvkest-usbsim corvkest-pkgtool corvkest-cli)

if [ -n "${DEMO_BUILD_DIR:-}" ]; then
  if [ ! -f "$DEMO_BUILD_DIR/CMakeCache.txt" ]; then
    echo "demo: DEMO_BUILD_DIR=$DEMO_BUILD_DIR is not a configured build folder" >&2
    exit 1
  fi
  build=$(cd "$DEMO_BUILD_DIR" && pwd)
else
  bash scripts/install-deps.sh
  build=$repo/build
  if [ -f "$build/CMakeCache.txt" ]; then
    say "Building ${targets[*]}"
  else
    say "Building ${targets[*]} (first build, a few minutes)"
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
fi

proxy_bin=$build/src/proxy/CorvKestProxy
handler_bin=$build/src/handler/CorvKestHandler
middleware_bin=$build/src/middleware/CorvKestMiddleware
usbsim=$build/tools/usbsim/corvkest-usbsim
pkgtool=$build/tools/pkgtool/corvkest-pkgtool
cli=$build/tools/cli/corvkest-cli
for bin in "$proxy_bin" "$middleware_bin" "$handler_bin" "$usbsim" "$pkgtool" "$cli"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is not built (build it, or leave DEMO_BUILD_DIR unset)" >&2
    exit 1
  fi
done

# --- a fresh machine root --------------------------------------------------------------------
# Everything from here on is private to the user running the demo: the settings store, the
# signing key and the services' folders must not be readable or writable by others.
umask 077
if [ -n "${DEMO_ROOT:-}" ]; then
  mkdir -p "$DEMO_ROOT"
  chmod 700 "$DEMO_ROOT"
  root=$(cd "$DEMO_ROOT" && pwd)
else
  root=$(mktemp -d /tmp/corvkest-demo.XXXXXX)
fi
export CORVKEST_ROOT=$root
# One pace for the simulated devices in usbsim and in the services.
export CORVKEST_TIME_SCALE=${CORVKEST_TIME_SCALE:-20}
logs=$root/var/lib/corvkest/tmp/CorvKest
work=$root/demo
mkdir -p "$work"
# The handler reads the machine's chassis type (is it a laptop?) below the machine root: give it
# this machine's.
chassis=sys/class/dmi/id/chassis_type
if [ -r "/$chassis" ]; then
  mkdir -p "$root/$(dirname "$chassis")"
  cat "/$chassis" >"$root/$chassis"
fi

# --- clean-up, whatever the way out ---------------------------------------------------------------
pids=()            # the simulated USB host and the update server, in start order
watchers=()        # the event watches, their followers, the log follower and the timer of the run
services=()        # services installed, as name=executable, in start order
service_pids=()    # their processes, as started
finished=0

# The process of a service ($1, executable $2) as its status file records it, while that process
# runs the service's executable and the service is not stopped.
service_pid() {
  local status=$root/run/corvkest/$1.status pid
  [ -f "$status" ] || return 1
  [ "$(sed -n 's/^state=//p' "$status")" != 1 ] || return 1
  pid=$(sed -n 's/^pid=//p' "$status")
  [ -n "$pid" ] && [ "$pid" -gt 0 ] && [ "/proc/$pid/exe" -ef "$2" ] && echo "$pid"
}

# Ends process $1 (TERM, then KILL after 5 s) and waits until it is gone; a child of the demo is
# also collected.
end_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

room_serial=DEMO-ROOM-0001
camera_serial=DEMO-CAM-0001

# Prints "KIND SERIAL PART OLD -> NEW" for each version of list $2 (as `corvkest-usbsim versions`
# prints them) that differs from list $1, of the product with serial $3 only when it is given;
# false when none did.
version_changes() {
  awk -v only="${3:-}" -v room="$room_serial" -v camera="$camera_serial" '
    NR == FNR { before[$1 " " $2] = $3; next }
    (only == "" || $1 == only) && ($1 " " $2) in before && before[$1 " " $2] != $3 {
      kind = $1 == camera ? "camera" : $1 == room ? "room system" : "product"
      part = $2
      if (kind == "camera") { sub(/^camera-/, "", part); if (part == "camera") part = "video" }
      printf "   %s %s %s %s -> %s\n", kind, $1, part, before[$1 " " $2], $3
      found = 1
    }
    END { exit found ? 0 : 1 }' "$1" "$2"
}

# Shows the lines of a corvkest-cli watch as they come. Update progress: on a terminal one line
# per update that rewrites itself, else a line per 10 %. Of the two started events of an update
# the second alone is shown (the first may not know the installed version yet).
show_events() {
  local line name percent step bar=0 last=
  local -A shown=()
  local progress='^update-progress ([^ ]+) ([0-9]+)% \((.*)\)$'
  local first_start='^update-started [^ ]+ -> '
  while IFS= read -r line; do
    if [[ $line =~ $progress ]]; then
      name=${BASH_REMATCH[1]}
      percent=${BASH_REMATCH[2]}
      if [ -t 1 ]; then
        printf '\r\033[K   %s update %s%% (%s)' "$name" "$percent" "${BASH_REMATCH[3]}"
        bar=1
      else
        step=$((percent / 10))
        if [ "$step" -gt "${shown[$name]:--1}" ]; then
          shown[$name]=$step
          printf '   %s\n' "$line"
        fi
      fi
      continue
    fi
    if [[ $line =~ $first_start ]] || [[ $line == update-started* && $line == "$last" ]]; then
      continue
    fi
    if [ "$bar" -eq 1 ]; then printf '\n'; fi
    bar=0
    printf '   %s\n' "$line"
    last=$line
  done
  if [ "$bar" -eq 1 ]; then printf '\n'; fi
}

# Whether the device manager runs a firmware update now.
update_running() {
  local answer
  answer=$("$cli" --timeout 5 progress 2>/dev/null) && [ -n "$answer" ] &&
    [ "$answer" != "no update running" ]
}

# While the device manager (service $2, executable $3) finishes its running update on its way
# out (its events have ended), until its stop ($1, a process) has returned and its process has
# ended, shows the update as the devices report it: the versions that changed and were not shown
# yet, each further one as it changes, and the time waited (on a terminal a line that rewrites
# itself, else a line every 10 s). The stop command gives up after 5 minutes, an update on slow
# devices may take longer: the wait is bounded by an hour of the devices' time (at least 5
# minutes), after which the clean-up ends the process.
show_stop_progress() {
  local stop=$1 name=$2 bin=$3 last=$work/versions.stopping now=$work/versions.now
  local started=$SECONDS waited shown=0 next_line=10 changes bound
  bound=$(awk -v s="$CORVKEST_TIME_SCALE" 'BEGIN { b = 3600 / s; print int(b < 300 ? 300 : b) }')
  cp -f "$work/versions.shown" "$last" 2>/dev/null || "$usbsim" versions >"$last"
  while :; do
    if "$usbsim" versions >"$now" 2>/dev/null && changes=$(version_changes "$last" "$now"); then
      if [ -t 1 ]; then printf '\r\033[K'; fi
      printf '%s\n' "$changes"
      mv -f "$now" "$last"
      shown=0  # the time waited shows again below them
    fi
    if ! kill -0 "$stop" 2>/dev/null && ! service_pid "$name" "$bin" >/dev/null; then break; fi
    waited=$((SECONDS - started))
    [ "$waited" -lt "$bound" ] || break
    if [ "$waited" -gt "$shown" ]; then
      shown=$waited
      if [ -t 1 ]; then
        printf '\r\033[K   waited %d s' "$waited"
      elif [ "$waited" -ge "$next_line" ]; then
        printf '   waited %d s\n' "$waited"
        next_line=$((next_line + 10))
      fi
    fi
    sleep 1
  done
  if [ -t 1 ]; then printf '\r\033[K'; fi
  end_process "$stop"
}

cleanup() {
  local rc=$?
  # Nothing stops the clean-up half-way: a second Ctrl-C, a kill or a reader that went away
  # is ignored until it is done (every wait in it is bounded).
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  [ "$finished" -eq 1 ] && rc=0
  local i name bin pid
  # The followers before the watches they follow, so that a watch's end is not shown.
  for ((i = ${#watchers[@]} - 1; i >= 0; i--)); do end_process "${watchers[i]}"; done
  say "Stopping"
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do
    name=${services[i]%%=*}
    bin=${services[i]#*=}
    if [ "$name" = CorvKestMiddleware ] && update_running; then
      note "waiting for the running update to finish; the device manager never leaves a device half-written"
      "$bin" -stop >>"$work/services.out" 2>&1 &
      show_stop_progress $! "$name" "$bin" 2>/dev/null
    else
      "$bin" -stop >>"$work/services.out" 2>&1
    fi
    "$bin" -remove >>"$work/services.out" 2>&1
    # A service that did not stop within its stop sequence is ended by its process id.
    if pid=$(service_pid "$name" "$bin"); then end_process "$pid"; fi
    note "$name stopped and removed"
  done
  # Give the machine's init a moment to collect the services' ended processes.
  for pid in "${service_pids[@]}"; do
    [ -n "$pid" ] || continue
    for _ in $(seq 50); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
  done
  # The update server, then the simulated USB host, last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do end_process "${pids[i]}"; done
  note "update server and simulated USB host stopped"
  say "Left behind for reading"
  note "machine root: $root"
  note "logs:         $logs/"
  note "service manager output: $work/services.out"
  exit "$rc"
}
trap cleanup EXIT
# Ctrl-C, a kill or a closed terminal ends the demo as planned; a reader that went away
# (`demo.sh | head`) ends it with the status of a broken pipe.
trap 'finished=1; exit 0' INT TERM HUP
trap 'exit 141' PIPE

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
  local i tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

say "Machine root: $root"
note "From a second terminal, reach the demo with these (see the README):"
note "  export CORVKEST_ROOT=$root CORVKEST_TIME_SCALE=$CORVKEST_TIME_SCALE"
note "  export PATH=$build/tools/cli:$build/tools/usbsim:\$PATH"

# --- the simulated USB host --------------------------------------------------------------------
say "Simulated USB host: a room system ($room_serial) and a standalone camera ($camera_serial)"
# In a session of its own, so that Ctrl-C reaches only the demo: the host stays until the end
# of a running update and is stopped last.
setsid "$usbsim" serve --plug "room:$room_serial" --plug "camera:$camera_serial" \
  >"$work/usbsim.out" 2>&1 &
pids+=($!)
if ! wait_for 100 test -S "$root/run/corvkest/usbsim.sock"; then
  cat "$work/usbsim.out" >&2
  echo "demo: corvkest-usbsim did not come up" >&2
  exit 1
fi
note "$(cat "$work/usbsim.out")"
echo "   The maker's interfaces as the device tree lists them (vid:pid instance-id path):"
"$usbsim" devices | sed 's/^/     /'

# --- the update server ------------------------------------------------------------------------
say "Update server: signing key, signed firmware files and installers"
key=$work/signing-key.pem         # outside the served folder
www=$work/update-server
mkdir -p "$www" "$work/images"
modulus=$("$pkgtool" genkey --key "$key" --bits 2048)
note "signing key pair: $key (private, mode $(stat -c %a "$key"))"

# The packages are newer than every version the simulated devices start with. One image per
# device type: file name, device type, version, lead-in the device expects (the video image its
# loader's; the BLE image's 16 bytes come by default; the EEPROM image is an S-record text with a
# MAJOR.MINOR version).
image() {
  "$pkgtool" image --type "$2" --version "$3" ${4:+--lead-in "$4"} --out "$work/images/$1"
}
image VIDEO.bin 1 2.10.0 AIT842
image EEPROM.bin 2 2.10
image VIDEOBLE.bin 3 2.0.10
# The room system's table hub image carries the versions its update hands on: the package (0),
# the room camera's video (1), EEPROM (2) and BLE (3), the display hub and its BLE (5, 7), the
# mic pods (9) and splitters (10).
"$pkgtool" image --type 8 --version 3.4.0 --out "$work/images/TABLEHUB.bin" \
  --carry 0=3.4.0 --carry 1=2.10.0 --carry 2=2.10 --carry 3=2.0.10 --carry 5=3.4.0 \
  --carry 7=3.4.0 --carry 9=3.4.0 --carry 10=3.4.0

"$pkgtool" firmware --key "$key" --root "$www" --family zandor \
  --version Zandor_System_Version=3.4.0 --version Zandor_Release_Date=20261201 \
  --version Zandor_TableHub=3.4.0 --version Zandor_TVHub=3.4.0 --version Zandor_Audio=3.4.0 \
  --version Zandor_MicPod=3.4.0 --version Zandor_Splitter=3.4.0 \
  --version Zandor_VideoBuild=2.10.0 --version Zandor_BLE=2.0.10 --version eeprom=2.10 \
  --file TABLEHUB.bin="$work/images/TABLEHUB.bin"
"$pkgtool" firmware --key "$key" --root "$www" --family tamrock \
  --version system_version=2.10.0 --version release_date=20261201 --version video=2.10.0 \
  --version videoble=2.0.10 --version eeprom=2.10 \
  --file VIDEO.bin="$work/images/VIDEO.bin" --file VIDEOBLE.bin="$work/images/VIDEOBLE.bin" \
  --file EEPROM.bin="$work/images/EEPROM.bin"
# The installers are placeholders that no machine can execute: the demo shows the signed
# download, never runs anything of its own on the desktop.
"$pkgtool" image --type 0 --version 1.0.0 --size 1024 --out "$work/images/setup.bin"
for product in CorvKestApp CorvKestAgent; do
  "$pkgtool" installer --key "$key" --root "$www" --product "$product" --version 1.0.0 \
    --file "$work/images/setup.bin"
done
(cd "$www" && find . -type f | sort | sed 's|^\./|     /|')

# In a session of its own as well: a package still downloading when Ctrl-C comes arrives whole.
setsid python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$www" >"$work/http.out" 2>&1 &
pids+=($!)
if ! wait_for 100 grep -q "port [0-9]" "$work/http.out"; then
  cat "$work/http.out" >&2
  echo "demo: the update server did not come up" >&2
  exit 1
fi
http_port=$(sed -n 's/.* port \([0-9]\+\) .*/\1/p' "$work/http.out" | head -n1)
server_url=http://127.0.0.1:$http_port
note "serving $www on $server_url"

# --- settings and services -----------------------------------------------------------------
say "Settings"
registry=$root/var/lib/corvkest/registry/HKLM/Software/Corvalen
# Writes a text value through a temporary file, so a service never reads half of one.
set_text() {
  local k=$registry/$1
  mkdir -p "$k"
  printf 'sz:%s\n' "$3" >"$k/.new" && mv -f "$k/.new" "$k/$2"
}
set_dword() {
  local k=$registry/$1
  mkdir -p "$k"
  printf 'dword:%s\n' "$3" >"$k/.new" && mv -f "$k/.new" "$k/$2"
}
for service in CorvKestMiddleware CorvKestHandler; do
  set_text "$service" server "$server_url"
  set_text "$service" signing_key_0 "$modulus"
  note "$service: server=$server_url, signing_key_0=<public modulus, ${#modulus} hex digits>"
done
# The firmware instruction, in test mode (the update window is a minute away and the handler
# restarts no service): update the camera (product model 21).
set_dword CorvKestHandler test_mode 1
set_dword CorvKestHandler update_firmware_flag 1
set_dword CorvKestHandler product_model 21
note "CorvKestHandler: test_mode=1, update_firmware_flag=1, product_model=21 (the camera)"

note "proxy: WebSocket 127.0.0.1:9506, ZeroMQ 6110 (publish) and 5835 (device manager)"

# Installs and starts one service through the service manager.
start_service() {
  local name=$1 bin=$2
  say "Installing and starting $name"
  "$bin" -install
  services+=("$name=$bin")
  "$bin" -start
  service_pids+=("$(service_pid "$name" "$bin" || true)")
}
start_service CorvKestProxy "$proxy_bin"
start_service CorvKestMiddleware "$middleware_bin"
start_service CorvKestHandler "$handler_bin"

# --- show that it runs ---------------------------------------------------------------------
say "The handler connecting to the proxy"
if wait_for 200 grep -qs "Client connected" "$logs/CorvKestServer.log"; then
  grep -h "Client connected" "$logs/CorvKestServer.log" | sed 's/^/   /'
else
  note "no connection yet (see the logs below)"
fi

say "Service status"
state_name=([1]=STOPPED [2]=START_PENDING [3]=STOP_PENDING [4]=RUNNING [5]=CONTINUE_PENDING
  [6]=PAUSE_PENDING [7]=PAUSED)
for entry in "${services[@]}"; do
  name=${entry%%=*}
  state=$(sed -n 's/^state=//p' "$root/run/corvkest/$name.status")
  pid=$(service_pid "$name" "${entry#*=}" || echo none)
  printf '   %-20s %-10s pid %s\n' "$name" "${state_name[state]:-$state}" "$pid"
done

log_files=()
for f in CorvKestServer.log CorvKest-Core-Service.log CorvKestHandler.log; do
  if [ -f "$logs/$f" ]; then log_files+=("$logs/$f"); fi
done

# --- the road of a firmware update -----------------------------------------------------------
# The products are named by their serials, as the simulated host knows them.
both_listed() {
  "$cli" --timeout 3 product "$room_serial" >/dev/null 2>&1 &&
    "$cli" --timeout 3 product "$camera_serial" >/dev/null 2>&1
}
say "Products (corvkest-cli products)"
listed=0
for ((deadline = SECONDS + 60; SECONDS < deadline; )); do
  if both_listed; then listed=1; break; fi
  sleep 0.5
done
if [ "$listed" -eq 0 ]; then
  note "the device manager lists no room system and camera (see $logs/)"
  exit 1
fi
"$cli" products 2>&1 | sed 's/^/   /'
say "The room system's configuration (corvkest-cli config get $room_serial)"
"$cli" config get "$room_serial" 2>&1 | sed 's/^/   /'
say "The host (corvkest-cli host)"
"$cli" host 2>&1 | sed 's/^/   /'
say "Versions the simulated devices report (corvkest-usbsim versions)"
"$usbsim" versions >"$work/versions.before"
cp "$work/versions.before" "$work/versions.shown"
sed 's/^/   /' "$work/versions.before"

# Prints each version of the product with serial $1 that differs from the versions listed at
# the start; false when none did. The versions now are the ones shown from then on.
changed_versions() {
  "$usbsim" versions >"$work/versions.after" &&
    version_changes "$work/versions.before" "$work/versions.after" "$1" &&
    cp -f "$work/versions.after" "$work/versions.shown"
}

# Watches (bounded by $2 seconds) until the update of the product with serial $1 has completed,
# its events shown as they come; the watch's status. The watch runs in a session of its own, so
# that Ctrl-C reaches only the demo, which ends it.
watch_update() {
  local watch_pid status
  : >"$work/watch-$1.out"
  setsid "$cli" --timeout "$2" watch --until "update-completed:$1" >"$work/watch-$1.out" 2>&1 &
  watch_pid=$!
  watchers+=("$watch_pid")
  tail --pid="$watch_pid" -n +1 -f "$work/watch-$1.out" 2>/dev/null | show_events 2>/dev/null &
  watchers+=($!)
  status=0
  wait "$watch_pid" || status=$?
  wait "${watchers[-1]}" 2>/dev/null || true
  return "$status"
}

changed=0
say "Waiting (at most 6 minutes) for the handler to order the camera's update, about a minute after it connected"
if watch_update "$camera_serial" 360; then
  say "Versions changed by the camera's update"
  if changed_versions "$camera_serial"; then changed=1; fi
  say "Waiting (at most 6 minutes) for the room system's update, which the handler orders next"
  if watch_update "$room_serial" 360; then
    say "Versions changed by the room system's update"
    if changed_versions "$room_serial"; then changed=1; fi
  else
    note "the room system's update did not finish in time (see $logs/)"
  fi
else
  note "the camera's update did not finish in time (see $logs/)"
fi
if [ "$changed" -eq 0 ]; then
  say "No version changed"
  exit 1
fi

if [ -n "${DEMO_SECONDS:-}" ]; then
  say "Running for $DEMO_SECONDS seconds; new log lines follow"
else
  say "Running until Ctrl-C; new log lines follow"
fi
tail -n 0 -F "${log_files[@]}" 2>/dev/null &
watchers+=($!)
if [ -n "${DEMO_SECONDS:-}" ]; then sleep "$DEMO_SECONDS" & else sleep infinity & fi
watchers+=($!)
wait "${watchers[-1]}" || true
finished=1
