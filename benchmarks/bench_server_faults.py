"""The chart server answers the notebook while other clients misbehave, on a quiet and a busy machine.

The server runs in a process of its own, as in a notebook's kernel. Beside it,
in this process, the notebook's page posts `/function/test` on one kept
connection every 50 ms, and fresh `GET /` requests go out on new connections
every 20 ms. Meanwhile, from a third process:

- churn: four processes, each opening connections as fast as they go that
  send a request line and a Host header and never finish, and dropping them;
- never-readers: 300 clients, each with a 1 KB receive buffer, that ask for
  the ECharts script and never read a byte of it;
- pipelined never-readers: 150 such clients, each sending 5 requests at once.

Each case runs once on the quiet machine and once beside one busy process per
core, which this script starts and stops itself. All traffic goes to
127.0.0.1; every loop is bounded in count and time.

Before the cases, the time from starting the server in a fresh process to its
first answer is measured, for information (the median of 3 processes, 7 in a
full run). Each case runs 2.5 s (10 s with VANTOR_BENCH_FULL=1).

Targets: of the kept connection's and the fresh requests, >= 95 % answered
within 0.5 s quiet and >= 90 % busy, and no connection reset.

Run: PYTHONPATH=src python benchmarks/bench_server_faults.py
(BENCH_LOADS=quiet and BENCH_CASES=churn,alone pick some of the runs.)
"""

import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import requests

from _report import report, sized

# Seconds each case runs: the default run's 2.5 s still sends 50 kept and 125 fresh requests.
SECONDS = sized(2.5, 10.0)
WITHIN = 0.5
KEPT_PERIOD = 0.05
FRESH_PERIOD = 0.02
# Client processes of a case ("alone" has none).
CLIENT_PROCESSES = {"alone": 0, "churn": 4}

SERVER = """
import sys
from lumeplot.render.renderer import connect_server
from lumeplot.render.local_server.utils import get_server_token
print(connect_server().port, get_server_token(), flush=True)
sys.stdin.readline()
"""

# The time from starting the server in a fresh process to its first answer, imports apart.
FIRST_PAGE = """
import time, urllib.request
from lumeplot.render.renderer import connect_server
start = time.perf_counter()
port = connect_server().port
with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
    answer.read()
print(time.perf_counter() - start, flush=True)
"""
FIRST_PAGE_RUNS = sized(3, 7)

# argv: case, port, seconds. Prints "ready" once its clients are in place.
CLIENTS = r"""
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
case, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
stop = time.monotonic() + seconds
held = []
if case == "churn":
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
    print("ready", flush=True)
    while time.monotonic() < stop:
        sock = socket.socket()
        sock.settimeout(1)
        try:
            sock.connect(("127.0.0.1", port))
            sock.send(head)
        except OSError:
            pass
        held.append(sock)
        if len(held) > 200:
            held.pop(0).close()
else:
    count, repeat = {"never-readers": (300, 1), "pipelined never-readers": (150, 5)}[case]
    request = b"GET /resources/echarts_js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    for _ in range(count):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        sock.settimeout(1)
        try:
            sock.connect(("127.0.0.1", port))
            sock.send(request * repeat)
        except OSError:
            pass
        held.append(sock)
        if time.monotonic() > stop:
            break
    print("ready", flush=True)
    time.sleep(max(0.0, stop - time.monotonic()))
for sock in held:
    sock.close()
"""


def _spin(stop):
    while not stop.is_set():
        pass


class _Busy:
    """One process spinning per core while the block runs: per core this process may run on, as
    the machine's count would put several spinners on each core of a run pinned to a few."""

    def __enter__(self):
        self.stop = multiprocessing.Event()
        cores = len(os.sched_getaffinity(0))
        self.procs = [multiprocessing.Process(target=_spin, args=(self.stop,)) for _ in range(cores)]
        for proc in self.procs:
            proc.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for proc in self.procs:
            proc.join(5)
            if proc.is_alive():
                proc.kill()
                proc.join()


def _ask(call, url, **kwargs):
    """'ok' when answered 200 within `WITHIN`, 'reset' when the connection was reset, else 'late'."""
    sent = time.monotonic()
    try:
        ok = call(url, timeout=WITHIN, **kwargs).status_code == 200
    except requests.ConnectionError as error:
        return "reset" if "reset" in str(error).lower() or "aborted" in str(error).lower() else "late"
    except requests.RequestException:
        return "late"
    return "ok" if ok and time.monotonic() - sent < WITHIN else "late"


def _beat(period, seconds, action):
    start = time.monotonic()
    for step in range(round(seconds / period)):
        time.sleep(max(0.0, start + step * period - time.monotonic()))
        if time.monotonic() > start + seconds:
            break
        action()


def _measure(base, session, headers):
    kept, fresh = [], []

    def keep():
        _beat(KEPT_PERIOD, SECONDS, lambda: kept.append(_ask(session.post, base + "/function/test", json={}, headers=headers)))

    asker = threading.Thread(target=keep)
    asker.start()
    with ThreadPoolExecutor(max_workers=32) as pool:
        futures = []
        _beat(FRESH_PERIOD, SECONDS, lambda: futures.append(pool.submit(_ask, requests.get, base + "/")))
        fresh = [future.result() for future in futures]
    asker.join(SECONDS + 10)
    return kept, fresh


def _run_case(case, port, token):
    base = f"http://127.0.0.1:{port}"
    headers = {"X-Lumeplot-Token": token, "Origin": "null"}
    # The page's kept connection is open before the others come, as a notebook's is.
    session = requests.Session()
    session.post(base + "/function/test", json={}, headers=headers, timeout=5).raise_for_status()
    clients = [
        subprocess.Popen([sys.executable, "-c", CLIENTS, case, str(port), str(SECONDS + 2)], stdout=subprocess.PIPE,
                         text=True)
        for _ in range(CLIENT_PROCESSES.get(case, 1))
    ]
    try:
        for client in clients:
            client.stdout.readline()
        return _measure(base, session, headers)
    finally:
        for client in clients:
            client.kill()
            client.wait()


def _chosen(variable, every):
    named = [part.strip() for part in os.environ.get(variable, "").split(",") if part.strip()]
    unknown = sorted(set(named) - set(every))
    if unknown:
        raise SystemExit(f"{variable}: unknown {unknown}; expected some of {every}")
    return [item for item in every if item in named] if named else every


def _first_page(folder):
    """The median over fresh processes of the time from starting the server to its first answer."""
    times = sorted(
        float(subprocess.run([sys.executable, "-c", FIRST_PAGE], capture_output=True, text=True, cwd=folder,
                             check=True, timeout=60).stdout)
        for _ in range(FIRST_PAGE_RUNS)
    )
    return times[len(times) // 2]


def _accept_queue_empty(port):
    """Whether no connection waits in the queue of the socket listening on `port`."""
    local = f":{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(local) and fields[3] == "0A":  # state LISTEN; rx_queue is its queue
                return int(fields[4].split(":")[1], 16) == 0
    return True


def _open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def _let_go(pid, port, idle, longest=1.0):
    """Wait until the server has closed the last case's connections: its descriptors back to
    the `idle` count and nothing in its accept queue, at two looks in a row, or `longest`
    seconds at most."""
    deadline, calm = time.monotonic() + longest, 0
    while calm < 2 and time.monotonic() < deadline:
        calm = calm + 1 if _open_descriptors(pid) <= idle and _accept_queue_empty(port) else 0
        time.sleep(0.02)


def _share(results):
    return sum(r == "ok" for r in results) / max(1, len(results))


def main():
    cases = _chosen("BENCH_CASES", ["alone", "churn", "never-readers", "pipelined never-readers"])
    loads = _chosen("BENCH_LOADS", ["quiet", "busy"])
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        first = _first_page(folder)
        report("server start to its first page, in a fresh process (seconds)", first, None,
               detail=f"median of {FIRST_PAGE_RUNS} processes")
        server = subprocess.Popen(
            [sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=folder
        )
        try:
            port, token = server.stdout.readline().split()
            idle = _open_descriptors(server.pid)
            for load in loads:
                target = 0.95 if load == "quiet" else 0.90
                for case in cases:
                    if load == "busy":
                        with _Busy():
                            kept, fresh = _run_case(case, int(port), token)
                    else:
                        kept, fresh = _run_case(case, int(port), token)
                    resets = kept.count("reset") + fresh.count("reset")
                    rows.append((load, case, _share(kept), len(kept), _share(fresh), len(fresh), resets))
                    detail = f"kept {sum(r == 'ok' for r in kept)}/{len(kept)}, fresh {sum(r == 'ok' for r in fresh)}/{len(fresh)}, resets {resets}"
                    report(f"{case}, {load}: kept connection answered within {WITHIN} s", _share(kept), target, at_least=True, detail=detail)
                    report(f"{case}, {load}: fresh requests answered within {WITHIN} s", _share(fresh), target, at_least=True)
                    report(f"{case}, {load}: connections reset", resets, 0)
                    _let_go(server.pid, int(port), idle)  # let the last case's connections go
        finally:
            server.stdin.close()
            server.wait(10)
    print()
    print(f"| machine | beside | kept within {WITHIN} s | fresh within {WITHIN} s | resets |")
    print("|---|---|---|---|---|")
    for load, case, kept_share, kept_n, fresh_share, fresh_n, resets in rows:
        print(f"| {load} | {case} | {kept_share:.0%} of {kept_n} | {fresh_share:.0%} of {fresh_n} | {resets} |")
    print(json.dumps({"rows": rows}))


if __name__ == "__main__":
    main()
