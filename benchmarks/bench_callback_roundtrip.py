"""Latency of 1,000 chart callback round trips over loopback.

A callback registered with ``add_share_data`` is called through POST
/function/js_call_python_function, as a page click does. Beside it, the same
number of round trips to a bare FastAPI route served by Uvicorn in the same
way, the floor any such server has.

The p50 and p99 ratios are printed for scale: no bound was set for them.

Run: PYTHONPATH=src python benchmarks/bench_callback_roundtrip.py
"""

import socket
import threading
import time

import numpy as np
import requests
import uvicorn
from fastapi import Body, FastAPI

from _report import report
from lumeplot.render.local_server.utils import TOKEN_HEADER, add_share_data, get_server_token
from lumeplot.render.renderer import connect_server

N_CALLS = 1000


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


def _latencies(url, headers):
    session = requests.Session()
    body = {"event_id": "bench-click", "js_func_input": {"selected": "b"}}
    for _ in range(20):
        session.post(url, json=body, headers=headers)
    times = []
    for _ in range(N_CALLS):
        start = time.perf_counter()
        answer = session.post(url, json=body, headers=headers)
        times.append(time.perf_counter() - start)
        answer.raise_for_status()
    return np.array(times) * 1000


def main():
    server = connect_server()
    add_share_data("bench-click", {"func": lambda payload, record: f"<p>{payload['selected']}</p>", "link_id": "out"})
    ours = _latencies(
        f"http://127.0.0.1:{server.port}/function/js_call_python_function", {TOKEN_HEADER: get_server_token()}
    )
    bare = _latencies(_bare_server(), {})
    print(f"{N_CALLS} callback round trips over loopback (ms)")
    print(f"{'':28}{'p50':>8}{'p99':>8}")
    for name, values in (("lumeplot callback route", ours), ("bare FastAPI route", bare)):
        print(f"{name:28}{np.percentile(values, 50):8.3f}{np.percentile(values, 99):8.3f}")
    # The issue that built the route asked for the latencies beside the bare route, with no bound.
    for q in (50, 99):
        report(f"callback round trip p{q} / bare FastAPI route", np.percentile(ours, q) / np.percentile(bare, q),
               None, detail=f"ours {np.percentile(ours, q):.3f} ms, bare {np.percentile(bare, q):.3f} ms")


if __name__ == "__main__":
    main()
