#!/usr/bin/env bash
# Speed of the Threads part of the dashboard's API, through `quelm serve`:
#
#   "/api/threads" over 2,000 Claude Code transcripts and Codex rollouts, all
#   modified within the look-back, in 40 projects, of which the default 15
#   threads (5 projects of 3) are shown: the first request of a freshly
#   started server (every file's tail parsed) and then cached requests
#   (nothing changed, so nothing is parsed again). Target: cached under 20 ms.
#
#   "/api/thread" on a 200 MB transcript (its last 40 messages and its
#   context reading). Target: under 50 ms.
#
#   bench/threads_bench.sh [RUNS]
#
# Builds the release tree (build/) unless QUELM_BENCH_TREE names another
# tree holding a built program (e.g. build-asan, for a quick look; sanitizer
# figures are several times slower). Writes the logs once into $BENCH_DIR
# (default /tmp/quelm-threads-bench; delete it to regenerate) and touches
# them before each run, so that all lie within the 72-hour look-back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
work=${BENCH_DIR:-/tmp/quelm-threads-bench}

cd "$root"
if [[ -n "${QUELM_BENCH_TREE:-}" ]]; then
  build="$root/$QUELM_BENCH_TREE"
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target quelm dashboard_page >/dev/null
  build="$root/build"
fi

mkdir -p "$work/data" "$work/home"
python3 - "$work/home" <<'PY'
import json, os, random, sys, time, uuid
home = sys.argv[1]
claude = os.path.join(home, ".claude", "projects")
codex = os.path.join(home, ".codex", "sessions", "2026", "12", "17")
done = os.path.join(home, ".generated")
if os.path.exists(done):
    sys.exit(0)
print("writing 2,000 logs and a 200 MB transcript ...", file=sys.stderr)
rng = random.Random(7)
now = time.time()

def iso(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ts)) + ".000Z"

def claude_lines(sid, cwd, t, n):
    for i in range(n):
        ts = t + i * 20
        yield {"type": "user", "sessionId": sid, "cwd": cwd, "gitBranch": "main", "timestamp": iso(ts),
               "message": {"role": "user", "content": f"step {i}: change the parser so it handles case {rng.random()}"}}
        yield {"type": "assistant", "sessionId": sid, "cwd": cwd, "timestamp": iso(ts + 5),
               "message": {"role": "assistant", "model": "claude-sonnet-4-5",
                           "content": [{"type": "text", "text": "Looking at it. " * 8},
                                       {"type": "tool_use", "name": "Read", "input": {"file_path": f"{cwd}/src/f{i}.cpp"}}],
                           "usage": {"input_tokens": 900, "cache_read_input_tokens": 40000 + i, "cache_creation_input_tokens": 300}}}
        yield {"type": "user", "sessionId": sid, "cwd": cwd, "timestamp": iso(ts + 6),
               "message": {"role": "user", "content": [{"type": "tool_result", "content": "x" * rng.randint(200, 4000)}]}}
        yield {"type": "assistant", "sessionId": sid, "cwd": cwd, "timestamp": iso(ts + 10),
               "message": {"role": "assistant", "model": "claude-sonnet-4-5", "content": [{"type": "text", "text": "Done: " + "the change is in. " * 6}]}}

def codex_lines(sid, cwd, t, n):
    yield {"timestamp": iso(t), "type": "session_meta", "payload": {"id": sid, "cwd": cwd, "source": "cli", "originator": "codex_cli_rs"}}
    for i in range(n):
        ts = t + 1 + i * 20
        yield {"timestamp": iso(ts), "type": "event_msg", "payload": {"type": "task_started"}}
        yield {"timestamp": iso(ts), "type": "response_item", "payload": {"type": "message", "role": "user", "content": [{"type": "input_text", "text": f"task {i}: tidy the module"}]}}
        yield {"timestamp": iso(ts + 4), "type": "response_item", "payload": {"type": "function_call", "name": "shell", "arguments": json.dumps({"command": ["rg", "x" * rng.randint(10, 200)]})}}
        yield {"timestamp": iso(ts + 8), "type": "event_msg", "payload": {"type": "token_count", "info": {"last_token_usage": {"input_tokens": 30000 + i}, "model_context_window": 272000}}}
        yield {"timestamp": iso(ts + 9), "type": "event_msg", "payload": {"type": "task_complete", "last_agent_message": "Tidied. " * 10}}

def write(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        for l in lines:
            f.write(json.dumps(l) + "\n")

for k in range(2000):
    sid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    cwd = f"/home/dev/project{k % 40}"
    t = now - 3600 * 48 + rng.random() * 3600 * 40
    n = rng.randint(20, 120)  # about 40 to 250 KB
    if k % 4 == 0:
        write(os.path.join(codex, f"rollout-2026-12-17T00-00-00-{sid}.jsonl"), codex_lines(sid, cwd, t, n))
    else:
        write(os.path.join(claude, f"-home-dev-project{k % 40}", sid + ".jsonl"), claude_lines(sid, cwd, t, n))

big = "11111111-2222-4333-8444-555555555555"
path = os.path.join(claude, "-home-dev-big", big + ".jsonl")
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, "w") as f:
    i = 0
    while f.tell() < 200 * 1024 * 1024:
        # Its times end before the other threads' (about 60 hours ago).
        for l in claude_lines(big, "/home/dev/big", now - 3600 * 60 - 200000 + i, 50):
            f.write(json.dumps(l) + "\n")
        i += 100
open(done, "w").close()
PY
# Every log within the look-back again (the big one too, older than the
# others so that it is not among the shown threads).
find "$work/home" -name '*.jsonl' -exec touch -d '-2 hours' {} +
touch -d '-70 hours' "$work/home/.claude/projects/-home-dev-big/11111111-2222-4333-8444-555555555555.jsonl"
echo "logs: $(find "$work/home" -name '*.jsonl' | wc -l) files, $(du -sh "$work/home" | cut -f1); load: $(cut -d' ' -f1-3 /proc/loadavg)"

median() {  # the median of the numbers on standard input
  sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

server=""
start_server() {
  HOME="$work/home" QUELM_HOME="$work/data" "$build/quelm" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
  server=$!
  for _ in $(seq 200); do grep -q 'http://' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
  base=$(sed -n 's|.*\(http://127.0.0.1:[0-9]*\)/.*|\1|p' "$work/serve.out")
}
stop_server() {
  if [[ -n "$server" ]]; then
    kill -INT "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
}
trap stop_server EXIT

request_ms() {  # PATH: wall time of one request in ms (a non-200 answer is reported)
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$base$1" |
    awk '$1 != 200 { print "non-200 answer: " $1 > "/dev/stderr" } { print $2 * 1000 }'
}

first=$(for _ in $(seq 3); do
  start_server
  request_ms /api/threads
  stop_server
done | median)
start_server
shown=$(curl -s "$base/api/threads" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(sum(len(g["threads"]) for g in d["projects"]))')
cached=$(for _ in $(seq "$runs"); do request_ms /api/threads; done | median)
big="/api/thread?provider=claude&session=11111111-2222-4333-8444-555555555555"
messages=$(curl -s "$base$big" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(len(d["messages"]), d["ctx"]["tokens"])')
thread=$(for _ in $(seq "$runs"); do request_ms "$big"; done | median)
status=$(for _ in $(seq "$runs"); do request_ms /api/status; done | median)
stop_server

echo "/api/threads, first request of a fresh server (median of 3): $first ms"
echo "/api/threads, cached (median of $runs): $cached ms (target < 20 ms); $shown threads shown"
echo "/api/thread on the 200 MB transcript (median of $runs): $thread ms (target < 50 ms); messages, tokens: $messages"
echo "baseline /api/status on the empty store (median of $runs): $status ms"
