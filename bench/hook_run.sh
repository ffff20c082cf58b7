#!/usr/bin/env bash
# The hook command end to end: builds the release preset (or BUILD_DIR), starts ambertide-devcloud, enrolls
# an agent with a token, turns the coding-assistant hooks on in the policy (enforce, Claude Code), starts the
# agent and runs ambertide-hook-process-bench against it: a small prompt and a 1 MiB tool output through
# real `ambertide-agent hook` processes, the node floor, the gateway's own time, and the number of enforce
# checks at the gateway at once. Stops everything at the end. Extra arguments go to the bench (-n, -big-n).
#
# Environment: BUILD_DIR to use an existing build directory configured with -DAMBERTIDE_BENCH=ON instead
# of the release preset; JOBS for the build (default 2); KEEP=1 to keep the temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs="${JOBS:-2}"
if [[ -n "${BUILD_DIR:-}" ]]; then
  build="$BUILD_DIR"
  build_cmd=(cmake --build "$build" -j "$jobs" --target)
else
  build="$root/build/release"
  cmake --preset release >/dev/null
  build_cmd=(cmake --build --preset release -j "$jobs" --target)
fi
"${build_cmd[@]}" ambertide-agent ambertide-devcloud ambertide-hook-process-bench >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ambertide-hook-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "${KEEP:-}" == 1 ]]; then echo "hook_run.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

export AMBERTIDE_MACHINE_ROOT="$tmp/machine"
export AMBERTIDE_NO_SUPERVISOR=1
unset AMBERTIDE_AGENT_PIPE AMBERTIDE_AGENT_KEY
mkdir -p "$AMBERTIDE_MACHINE_ROOT" "$tmp/home"
# The hooks keeper writes only into this stand-in user's home.
printf '{"sessions": [{"uid": %d, "gid": %d, "home": "%s"}]}\n' "$(id -u)" "$(id -g)" "$tmp/home" \
  >"$AMBERTIDE_MACHINE_ROOT/sessions.json"

token="et_bench_enrollment_token"
"$build/devcloud/ambertide-devcloud" -listen-api 127.0.0.1:0 -listen-proxy 127.0.0.1:0 \
  -listen-control 127.0.0.1:0 -listen-origin "" -state-dir "$tmp/cloud" -enroll-token "$token" \
  >"$tmp/cloud.out" 2>"$tmp/cloud.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "devcloud ready" "$tmp/cloud.out" 2>/dev/null && break; sleep 0.1; done
port_of() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" "$tmp/cloud/ports.json"; }
api="http://127.0.0.1:$(port_of api)"
control="$(port_of control)"
curl -sS -X POST "http://127.0.0.1:$control/control/policy" \
  -d '{"document":{"coding_agent_hooks":{"mode":"enforce","tools":["claude_code"]}}}' >/dev/null

AMBERTIDE_ENROLLMENT_TOKEN="$token" "$build/src/agent/ambertide-agent" enroll -server "$api" -dir "$tmp/agent" \
  >/dev/null
sed -i "1s|{|{\n  \"listen\": \"127.0.0.1:0\",|" "$tmp/agent/agent.json"
"$build/src/agent/ambertide-agent" -config "$tmp/agent/agent.json" 2>"$tmp/agent.log" &
pids+=($!)
for _ in $(seq 200); do
  grep -q '"msg":"policy_applied"' "$tmp/agent.log" 2>/dev/null && [[ -S "$AMBERTIDE_MACHINE_ROOT/pipes/ambertide-agent" ]] && break
  sleep 0.05
done

"$build/bench/ambertide-hook-process-bench" -agent "$build/src/agent/ambertide-agent" -api "$api" \
  -control "$control" -key "$(cat "$tmp/agent/device.key")" "$@"
