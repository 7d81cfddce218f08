"""Latency of chart callback round trips over loopback, beside a bare FastAPI route.

A callback registered with ``add_share_data`` is called through POST
/function/js_call_python_function, as a page click does (with the page's
Origin and the server token). Beside it, the same round trips to a bare
FastAPI route served by Uvicorn in the same way, the floor any such server
has. The two are timed in alternating rounds on kept connections, so a change
of the machine's load falls on both sides of the ratio.

Targets: ours / bare at most 1.1 at the median and 1.5 at the 99th percentile.

Run: PYTHONPATH=src python benchmarks/bench_callback_roundtrip.py
"""

import socket
import threading
import time

import numpy as np
import requests
import uvicorn
from fastapi import Body, FastAPI

from _report import report, sized
from lumeplot.render.local_server.utils import TOKEN_HEADER, add_share_data, get_server_token
from lumeplot.render.renderer import connect_server

N_CALLS = sized(3000, 10000)
ROUNDS = 10
ORIGIN = "null"  # a page opened from a file, as notebooks' saved pages are


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _bare_server():
    app = FastAPI()

    @app.post("/echo")
    async def echo(data=Body(...)):
        return {"link_id": "out", "html": "<p>" + str(data["js_func_input"]["selected"]) + "</p>"}

    port = _free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    threading.Thread(target=server.run, daemon=True).start()
    while not server.started:
        time.sleep(0.01)
    return f"http://127.0.0.1:{port}/echo"


def _caller(url, headers):
    session = requests.Session()
    body = {"event_id": "bench-click", "js_func_input": {"selected": "b"}}
    headers = {"Origin": ORIGIN, **headers}

    def call(count):
        times = []
        for _ in range(count):
            start = time.perf_counter()
            answer = session.post(url, json=body, headers=headers)
            times.append(time.perf_counter() - start)
            answer.raise_for_status()
        return times

    call(50)
    return call


def main():
    server = connect_server()
    add_share_data("bench-click", {"func": lambda payload, record: f"<p>{payload['selected']}</p>", "link_id": "out"})
    ours = _caller(
        f"http://127.0.0.1:{server.port}/function/js_call_python_function", {TOKEN_HEADER: get_server_token()}
    )
    bare = _caller(_bare_server(), {})
    times = {ours: [], bare: []}
    for round_ in range(ROUNDS):
        for call in (ours, bare) if round_ % 2 == 0 else (bare, ours):
            times[call] += call(N_CALLS // ROUNDS)
    ours_ms, bare_ms = (np.array(times[call]) * 1000 for call in (ours, bare))
    print(f"{N_CALLS} callback round trips over loopback each (ms)")
    print(f"{'':28}{'p50':>8}{'p99':>8}")
    for name, values in (("lumeplot callback route", ours_ms), ("bare FastAPI route", bare_ms)):
        print(f"{name:28}{np.percentile(values, 50):8.3f}{np.percentile(values, 99):8.3f}")
    for q, target in ((50, 1.1), (99, 1.5)):
        mine, floor = np.percentile(ours_ms, q), np.percentile(bare_ms, q)
        report(f"callback round trip p{q} / bare FastAPI route", mine / floor, target,
               detail=f"ours {mine:.3f} ms, bare {floor:.3f} ms")


if __name__ == "__main__":
    main()
