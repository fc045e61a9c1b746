# services.sh
# Sourced by the test runners: starts a private Xvfb display and a private JACK server with the
# dummy driver, exports DISPLAY and JACK_DEFAULT_SERVER, and stops both when the shell exits.

wirrow_services_pids=()

wirrow_stop_services() {
  for pid in "${wirrow_services_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${wirrow_services_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  wirrow_services_pids=()
}

wirrow_start_xvfb() {
  local d
  for d in $(seq 91 199); do
    [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || break
  done
  Xvfb ":$d" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  wirrow_services_pids+=($!)
  export DISPLAY=":$d"
  local i
  for i in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$d" ] && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on :$d" >&2
  return 1
}

# A long period (1024 frames) keeps the dummy driver from missing cycles on a small machine.
# wirrow_start_jack [PERIOD [NAME]]: the server is called NAME (default wirrow-test-PID), which
# becomes JACK_DEFAULT_SERVER.
wirrow_start_jack() {
  local period=${1:-1024}
  export JACK_DEFAULT_SERVER="${2:-wirrow-test-$$}"
  export JACK_NO_AUDIO_RESERVATION=1
  # Free the places of JACK servers that were killed, or no new server can start.
  python3 "$(dirname "${BASH_SOURCE[0]}")/jack-registry-scrub" || true
  jackd --no-realtime -d dummy -r 48000 -p "$period" >"${WIRROW_JACK_LOG:-/dev/null}" 2>&1 &
  wirrow_services_pids+=($!)
  local i
  for i in $(seq 1 100); do
    jack_lsp >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the JACK server $JACK_DEFAULT_SERVER did not start" >&2
  return 1
}

trap wirrow_stop_services EXIT
