#!/usr/bin/env bash
# Side-by-side tunnel benchmark: builds the release preset, starts ambertide-devcloud (its forward proxy
# routes bench.example:443 to the bench's echo server) and, when it has been built, ambertide-agent chained
# to it; then runs ambertide-tunnel-bench over the direct, devcloud and agent+devcloud paths and stops
# everything; then runs the local API benchmark (ambertide-localapi-bench). Extra arguments go to the
# tunnel bench (e.g. -mb 64 -idle 200; by default 256 MB x 5 per throughput figure and 1,000 idle tunnels).
#
# Environment: BUILD_DIR to use an existing build directory configured with -DAMBERTIDE_BENCH=ON instead
# of the release preset; JOBS for the build (default 2); KEEP=1 to keep the temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs="${JOBS:-2}"

if [[ -n "${BUILD_DIR:-}" ]]; then
  build="$BUILD_DIR"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAMBERTIDE_BENCH=ON >/dev/null
  build_cmd=(cmake --build "$build" -j "$jobs" --target)
else
  build="$root/build/release"
  cmake --preset release >/dev/null
  build_cmd=(cmake --build --preset release -j "$jobs" --target)
fi
"${build_cmd[@]}" ambertide-devcloud ambertide-tunnel-bench
devcloud_bin="$build/devcloud/ambertide-devcloud"
bench_bin="$build/bench/ambertide-tunnel-bench"
agent_bin="$build/src/agent/ambertide-agent"
if ! "${build_cmd[@]}" ambertide-agent >/dev/null 2>&1 || [[ ! -x "$agent_bin" ]]; then
  echo "run.sh: ambertide-agent is not built; measuring the direct and devcloud paths only" >&2
  agent_bin=""
fi

# Each idle tunnel holds two descriptors in each of the bench, devcloud and the agent (all three inherit
# this limit); the bench's default is 1,000 idle tunnels, so ask for well above 2,000.
want=8192
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited && "$hard" -lt "$want" ]]; then
  echo "run.sh: the hard limit on open files is $hard; 1,000 idle tunnels need about 2,100 (use -idle to lower)" >&2
  want="$hard"
fi
ulimit -n "$want"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ambertide-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ "${KEEP:-}" == 1 ]]; then echo "run.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

key="at_bench_device_key"
target_host="bench.example"
echo_port=$("$bench_bin" -free-port)

"$devcloud_bin" -listen-proxy 127.0.0.1:0 -listen-control 127.0.0.1:0 -listen-origin "" \
  -state-dir "$tmp/devcloud" -key "$key" -map "$target_host:443=127.0.0.1:$echo_port" \
  >"$tmp/devcloud.out" 2>"$tmp/devcloud.err" &
devcloud_pid=$!
pids+=("$devcloud_pid")
for _ in $(seq 100); do
  [[ -s "$tmp/devcloud/ports.json" ]] && break
  kill -0 "$devcloud_pid" 2>/dev/null || { cat "$tmp/devcloud.err" >&2; exit 1; }
  sleep 0.1
done
proxy_port=$(sed -n 's/.*"proxy":\([0-9]*\).*/\1/p' "$tmp/devcloud/ports.json")
[[ -n "$proxy_port" ]] || { echo "run.sh: devcloud did not start" >&2; cat "$tmp/devcloud.err" >&2; exit 1; }

bench_args=(-devcloud "127.0.0.1:$proxy_port" -devcloud-pid "$devcloud_pid" -key "$key"
            -target "$target_host:443" -echo-listen "127.0.0.1:$echo_port")

if [[ -n "$agent_bin" ]]; then
  agent_port=$("$bench_bin" -free-port)
  mkdir -p "$tmp/agent" "$tmp/machine"
  cat >"$tmp/agent/agent.json" <<EOF
{
  "fail_mode": "closed",
  "forward_proxy": "http://127.0.0.1:$proxy_port",
  "hosts": ["$target_host"],
  "key": "$key",
  "listen": "127.0.0.1:$agent_port"
}
EOF
  AMBERTIDE_NO_SUPERVISOR=1 AMBERTIDE_MACHINE_ROOT="$tmp/machine" ProgramData="$tmp/programdata" \
    "$agent_bin" -config "$tmp/agent/agent.json" >"$tmp/agent.out" 2>"$tmp/agent.err" &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null; then break; fi
    kill -0 "$agent_pid" 2>/dev/null || { echo "run.sh: the agent exited" >&2; cat "$tmp/agent.err" >&2; exit 1; }
    sleep 0.1
  done
  bench_args+=(-agent "127.0.0.1:$agent_port" -agent-pid "$agent_pid")
fi

"$bench_bin" "${bench_args[@]}" "$@"

# The local API: status round trips through the pipe's socket (its own server process; no cloud needed).
if "${build_cmd[@]}" ambertide-localapi-bench >/dev/null 2>&1; then
  "$build/bench/ambertide-localapi-bench" || true
else
  echo "run.sh: ambertide-localapi-bench did not build" >&2
fi
