# Shared by scripts/install-check and scripts/package: builds examples/
# against an installed hwsched prefix (and nothing else), then runs the
# example service, the example clients and watchers and the installed hwsched
# tool against each other on a fresh registry directory. Every wait is
# bounded. A script that sources this calls stop_example_service from its
# EXIT trap, so the service and the watchers are stopped and reaped on every
# path.
#
#   check_examples PREFIX WORKDIR
#
# For a cross-built package, EXAMPLES_CMAKE_ARGS carries the toolchain file
# and EXAMPLES_CXX the cross compiler; the programs then run under emulation.

# The longest wait for one event (the service's registration, a one-way
# message arriving); generous, since the whole exchange takes milliseconds.
EXAMPLES_WAIT_SECONDS=${EXAMPLES_WAIT_SECONDS:-30}

# Waits until FILE holds COUNT (default 1) lines with the fixed TEXT, or the
# bound passes, or the process PID (when given) has ended.
wait_for_line() {
  local file=$1 text=$2 count=${3:-1} pid=${4:-} deadline=$((SECONDS + EXAMPLES_WAIT_SECONDS))
  until [ "$(grep -cF -- "$text" "$file" 2>/dev/null)" -ge "$count" ]; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "process $pid ended before $count x '$text' appeared in $file" >&2
      cat "$file" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "timed out after ${EXAMPLES_WAIT_SECONDS}s waiting for $count x '$text' in $file" >&2
      cat "$file" >&2
      return 1
    fi
    sleep 0.1
  done
}

examples_service_pid=""
examples_watcher_pids=()
stop_example_service() {
  local pid
  for pid in "$examples_service_pid" "${examples_watcher_pids[@]}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  examples_service_pid=""
  examples_watcher_pids=()
}

check_examples() {
  local prefix=$1 work=$2
  local source_dir
  source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/examples"

  mkdir -p "$work"
  echo "== building examples/ against $prefix"
  # hwsched_DIR names the installed package and the package registries are
  # kept out, so the build can only succeed through the prefix given. A
  # package installed into /usr is found with no path given at all.
  local find_args=() pc_path="" rpath=()
  if [ "$prefix" != /usr ]; then
    find_args=(-Dhwsched_DIR="$(dirname "$(find "$prefix" -name hwschedConfig.cmake | head -n1)")")
    pc_path=$(dirname "$(find "$prefix" -name hwsched_ndk.pc | head -n1)")
    rpath=(-Wl,-rpath,"$(dirname "$(find "$prefix" -name libbinder_ndk.so | head -n1)")")
  fi
  # shellcheck disable=SC2086 # the arguments are words
  cmake -S "$source_dir" -B "$work/examples" -G Ninja ${EXAMPLES_CMAKE_ARGS:-} \
        "${find_args[@]}" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/examples-configure.log" ||
    { cat "$work/examples-configure.log"; return 1; }
  cmake --build "$work/examples"

  echo "== building the client through pkg-config"
  local pc_flags
  pc_flags=$(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs hwsched_ndk)
  # shellcheck disable=SC2086 # the flags are words
  "${EXAMPLES_CXX:-g++}" -std=c++17 -Wall -Wextra -Werror "$source_dir/example_client.cpp" $pc_flags \
      "${rpath[@]}" -o "$work/example_client_pkgconfig"

  echo "== running the example service and clients"
  export HWSCHED_REGISTRY_DIR="$work/registry"
  local instance="vendor.zelto.hardware.hwsched.ISchedAidlInterface/example"
  "$work/examples/example_service" "$instance" >"$work/service.log" 2>&1 &
  examples_service_pid=$!
  wait_for_line "$work/service.log" "serving $instance" 1 "$examples_service_pid"

  # Two watchers subscribe a callback each; one is killed, and the service's
  # death recipient drops its callback. The other takes the two clients'
  # sched_msg notices, then sees the service die through its own recipient.
  echo "== running two example watchers, one of them killed"
  local watcher watcher_pid doomed_pid
  for watcher in watcher doomed; do
    "$work/examples/example_watcher" "$instance" 2 >"$work/$watcher.log" 2>&1 &
    examples_watcher_pids+=($!)
    wait_for_line "$work/$watcher.log" "subscribed" 1 $!
  done
  watcher_pid=${examples_watcher_pids[0]}
  doomed_pid=${examples_watcher_pids[1]}
  kill -KILL "$doomed_pid"
  wait "$doomed_pid" 2>/dev/null || true
  wait_for_line "$work/service.log" "subscriber gone (1 left)" 1 "$examples_service_pid"

  local client
  for client in "$work/examples/example_client" "$work/example_client_pkgconfig"; do
    timeout "$EXAMPLES_WAIT_SECONDS" "$client" "$instance"
  done
  # The installed tool talks to the example service. Installed with cmake,
  # it finds its libraries beside itself; a Debian package's tool has no run
  # path (it belongs in /usr), so unpacked elsewhere it is shown its libraries.
  if [ -x "$prefix/bin/hwsched" ]; then
    local answer libdir
    libdir=$(dirname "$(find "$prefix" -name libbinder_ndk.so | head -n1)")
    answer=$(LD_LIBRARY_PATH="$libdir" timeout "$EXAMPLES_WAIT_SECONDS" "$prefix/bin/hwsched" \
             call --instance "$instance" get_sched_data from-the-tool)
    echo "hwsched call get_sched_data: $answer"
    case "$answer" in
      *"answer to from-the-tool"*) ;;
      *) echo "the installed hwsched tool got no answer from the example service" >&2; return 1 ;;
    esac
  fi
  # The one-way messages of both clients reach the service.
  wait_for_line "$work/service.log" 'cur_time(1234567890, "example", 1)' 2 "$examples_service_pid"
  wait_for_line "$work/service.log" 'sched_msg(7, "hello", 42)' 2 "$examples_service_pid"
  wait_for_line "$work/watcher.log" 'notified sched_msg(7, "hello", 42)' 2 "$watcher_pid"
  kill "$examples_service_pid"
  wait "$examples_service_pid" 2>/dev/null || true
  examples_service_pid=""
  wait_for_line "$work/watcher.log" "service died" 1 "$watcher_pid"
  local watcher_status=0
  wait "$watcher_pid" || watcher_status=$?
  examples_watcher_pids=()
  if [ "$watcher_status" -ne 0 ]; then
    echo "the example watcher exited with status $watcher_status" >&2
    cat "$work/watcher.log" >&2
    return 1
  fi
  echo "examples: 2 clients answered by the service, their 4 one-way messages arrived;" \
       "the watcher was called back twice and saw the service die, and the service dropped the killed watcher"
}
