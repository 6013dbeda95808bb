#!/usr/bin/env bash
# Private test services: an X display with a window manager and a PulseAudio server with two null sinks.
# Sourced by the test scripts. Every service runs on its own display number and runtime dir and is stopped
# by the pid we started, never by name.

QM_PIDS=()

qm_free_display() {
  local n=$(( 90 + RANDOM % 400 ))
  while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  echo "$n"
}

qm_start_x() {
  local n; n=$(qm_free_display)
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  QM_PIDS+=("$!")
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  openbox --sm-disable >/dev/null 2>&1 &
  QM_PIDS+=("$!")
  # Give the window manager time to claim the screen so _NET_ACTIVE_WINDOW is maintained.
  for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done
  export GDK_BACKEND=x11
}

qm_start_pulse() {
  export XDG_RUNTIME_DIR; XDG_RUNTIME_DIR="$(mktemp -d)"; chmod 700 "$XDG_RUNTIME_DIR"
  local pa="$XDG_RUNTIME_DIR/test.pa"
  cat > "$pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=spk sink_properties=device.description="Speakers\ (High\ Definition\ Audio)"
load-module module-null-sink sink_name=hp sink_properties=device.description="Headphones\ (USB\ Audio\ Device)"
set-default-sink spk
PA
  HOME="${HOME:-/root}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --disable-shm=yes \
    --log-target=stderr -F "$pa" >"$XDG_RUNTIME_DIR/pulse.log" 2>&1 &
  QM_PIDS+=("$!")
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
}

qm_stop_services() {
  local i
  for (( i=${#QM_PIDS[@]}-1; i>=0; i-- )); do kill "${QM_PIDS[$i]}" 2>/dev/null || true; done
  for (( i=${#QM_PIDS[@]}-1; i>=0; i-- )); do wait "${QM_PIDS[$i]}" 2>/dev/null || true; done
  QM_PIDS=()
}

# Runs a Node script that drives the app (a benchmark) on a private display, with a private PulseAudio server when
# asked (--sound), in a private network namespace that gives the app's backend port 17493 to itself; the services
# stop when the calling script ends. Usage: qm_run_app_script [--sound] SCRIPT.mjs
qm_run_app_script() {
  local sound=""
  if [ "${1:-}" = --sound ]; then sound=1; shift; fi
  trap qm_stop_services EXIT
  qm_start_x
  if [ -n "$sound" ]; then qm_start_pulse; fi
  unshare -n bash -c 'ip link set lo up && exec node "$0"' "$1"
}
