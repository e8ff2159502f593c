#!/usr/bin/env bash
# Runs the simulator against an MQTT broker on 127.0.0.1:1883. When none listens there, a
# throw-away mosquitto is started for the run and stopped afterwards. Ctrl-C ends the run.
set -u
binary=$1
schema=$2
shift 2  # the rest are options of the simulator
broker_pid=
workdir=

cleanup() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null
    wait "$broker_pid" 2>/dev/null
  fi
  [ -n "$workdir" ] && rm -rf "$workdir"
}
trap cleanup EXIT

listening() { (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; }

if ! listening; then
  workdir=$(mktemp -d)
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\n' >"$workdir/mosquitto.conf"
  # Its own session, so that Ctrl-C reaches the simulator only and the broker can still
  # publish the NDEATH wills when the simulator's connections close.
  setsid mosquitto -c "$workdir/mosquitto.conf" >"$workdir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do listening && break; sleep 0.1; done
  if ! listening; then
    echo "could not start mosquitto on 127.0.0.1:1883:" >&2
    cat "$workdir/mosquitto.log" >&2
    exit 1
  fi
  echo "started mosquitto on 127.0.0.1:1883 for this run (pid $broker_pid)"
fi

echo "running $binary $schema $*; press Ctrl-C to stop"
"$binary" --host 127.0.0.1 --port 1883 "$@" "$schema"
