"""Build time, size and time to the last drawn chart of the standalone HTML report.

50 registered results (20 by default; a 20 x 6 table and two 1,000-point charts each) go through
`export_report` (when the test suite is installed) and `create_html_reprt`; the peer is a plain
page: the same payload through `json.dumps` into the same template, without the escaping.

A report that holds three 3-D charts besides (1,000-point scatters, as the 3-D exploration, PCA
and UMAP results draw) carries the 3-D chart library: its size and time to draw stand beside the
report of the same 2-D charts alone.

Run: python benchmarks/bench_html_report.py   (BENCH_HTML_REPORT_N=10 for a quick run,
VANTOR_BENCH_FULL=1 for the full sizes)
"""

import http.server
import json
import os
import pathlib
import shutil
import statistics
import tempfile
import threading
import time

import numpy as np
import pandas as pd

import _report
from vantor.dashboard.utils import report

N_RESULTS = int(os.environ.get("BENCH_HTML_REPORT_N", _report.sized(20, 50)))
REPEATS = _report.sized(3, 5)
# Rounds of the two pages drawn in turn for the time to the last canvas: the pages are the same
# bytes, and the median of six rounds' ratios stays within a few hundredths of 1.
DRAW_ROUNDS = _report.sized(6, 12)
ROOT = pathlib.Path(__file__).resolve().parents[1]
ECHARTS = ROOT / "frontend" / "node_modules" / "echarts-5.5.1" / "dist" / "echarts.min.js"


def _result(i, rng):
    table = pd.DataFrame(rng.normal(size=(20, 6)), columns=[f"c{j}" for j in range(6)])
    x = np.arange(1000)
    charts = {
        f"chart{k}": {"chart_id": f"r{i}-{k}", "title": {"text": f"result {i} chart {k}"},
                      "xAxis": {"type": "value"}, "yAxis": {"type": "value", "nameGap": "auto"},
                      "series": [{"type": "line", "showSymbol": False,
                                  "data": np.column_stack([x, rng.normal(size=1000).cumsum()]).tolist()}]}
        for k in range(2)
    }
    return table, charts


def _payload(results):
    records = []
    for i, (table, charts) in enumerate(results):
        split = table.round(6).to_dict(orient="split")
        split.pop("index_names", None)
        split.pop("column_names", None)
        records.append({"name": f"test_{i}", "data": json.dumps("credit"), "model": json.dumps("tree"),
                        "inputs": json.dumps({"i": i}), "tables": json.dumps([split]),
                        "plots": json.dumps(list(charts.values())).replace('"nameGap": "auto"', '"nameGap": 40')})
    return records


N_3D = 3


def _with_3d(records, rng):
    """The records with a 1,000-point 3-D scatter added to each of the first `N_3D` results."""
    extended = [dict(record) for record in records]
    for i, record in enumerate(extended[:N_3D]):
        points = rng.normal(size=(1000, 3)).round(4).tolist()
        chart = {"chart_id": f"r{i}-3d", "title": {"text": f"result {i} in 3-D"}, "grid3D": {},
                 "xAxis3D": {"type": "value"}, "yAxis3D": {"type": "value"}, "zAxis3D": {"type": "value"},
                 "series": [{"type": "scatter3D", "symbolSize": 4, "data": points}]}
        record["plots"] = json.dumps(json.loads(record["plots"]) + [chart])
    return extended


def _plain_page(name, records):
    """The same template, the payload through json.dumps without escaping."""
    page = report.create_html_reprt(name, [])
    head, tail = page.split("var results = [];")
    return head + "var results = " + json.dumps(records) + ";" + tail


def _timed(func, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        value = func()
        times.append(time.perf_counter() - start)
    return statistics.median(times), value


def _export_report(results):
    try:
        from vantor.testsuite.local_testsuite import LocalTestSuite
    except ImportError:
        return None
    from vantor.utils.results import ValidationResult

    home = tempfile.mkdtemp(prefix="bench-html-report-")
    os.environ["MLFLOW_HOME"] = home
    ts = LocalTestSuite(name="bench")
    for i, (table, charts) in enumerate(results):
        ts.register(f"test_{i}", ValidationResult("bench", data="credit", model="tree", inputs={"i": i},
                                                  table=table, options=charts))
    path = pathlib.Path(home) / "report.html"
    seconds, _ = _timed(lambda: ts.export_report(str(path)), repeats=3)
    page = path.read_text(encoding="utf-8")
    shutil.rmtree(home, ignore_errors=True)
    return seconds, page


def _browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    for argument in ("--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    driver.set_window_size(1400, 1000)
    return driver


def _serve_echarts():
    script = ECHARTS.read_bytes()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/javascript")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(script)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _to_last_canvas(driver, page_text, canvases, folder):
    path = pathlib.Path(folder) / f"page-{time.monotonic_ns()}.html"
    path.write_text(page_text, encoding="utf-8")
    start = time.perf_counter()
    driver.get(path.as_uri())
    while driver.execute_script("return document.querySelectorAll('canvas').length") < canvases:
        if time.perf_counter() - start > 120:
            raise RuntimeError("the charts were not drawn")
        time.sleep(0.01)
    return time.perf_counter() - start


def main():
    rng = np.random.default_rng(0)
    results = [_result(i, rng) for i in range(N_RESULTS)]
    records = _payload(results)
    ours_s, ours_page = _timed(lambda: report.create_html_reprt("bench", records))
    plain_s, plain_page = _timed(lambda: _plain_page("bench", records))
    print(f"{N_RESULTS} results, {2 * N_RESULTS} charts")
    print(f"create_html_reprt: {ours_s * 1000:.1f} ms, {len(ours_page.encode()) / 1e6:.2f} MB")
    print(f"plain page:        {plain_s * 1000:.1f} ms, {len(plain_page.encode()) / 1e6:.2f} MB")
    print(f"ratio to the plain page: build {ours_s / plain_s:.2f}x, size "
          f"{len(ours_page.encode()) / len(plain_page.encode()):.3f}x (target at most 1.2x)")
    _report.report("report page size / plain page", len(ours_page.encode()) / len(plain_page.encode()), 1.2)

    exported = _export_report(results)
    if exported is None:
        print("export_report: the test suite is not installed; skipped")
    else:
        export_s, export_page = exported
        print(f"export_report:     {export_s * 1000:.1f} ms, {len(export_page.encode()) / 1e6:.2f} MB")

    if not ECHARTS.exists() or not os.path.exists("/usr/bin/chromium"):
        print("time to last canvas: needs Chromium and the npm copy of echarts 5.5.1; skipped")
        return
    records_3d = _with_3d(records, np.random.default_rng(1))
    page_3d = report.create_html_reprt("bench", records_3d)
    charts_3d = 2 * N_RESULTS + min(N_3D, N_RESULTS)
    print(f"with {min(N_3D, N_RESULTS)} 3-D charts: {len(page_3d.encode()) / 1e6:.2f} MB "
          f"({len(page_3d.encode()) / len(ours_page.encode()):.2f}x the 2-D report)")
    server = _serve_echarts()
    report.ECHARTS_URL = f"http://127.0.0.1:{server.server_port}/echarts.min.js"
    driver = _browser()
    folder = tempfile.mkdtemp(prefix="bench-html-pages-")
    try:
        ours_page = report.create_html_reprt("bench", records)
        plain_page = _plain_page("bench", records)
        same = "the same bytes" if ours_page == plain_page else "pages that differ"
        # One page drawn first, untimed: the browser's first page pays for starting its renderer.
        _to_last_canvas(driver, plain_page, 2 * N_RESULTS, folder)
        # Rounds of the two pages in turn, which goes first alternating from round to round, and
        # the median of the rounds' ratios: a page takes about a second, and on two busy cores
        # the same page drawn twice in a row took from 0.75 to 1.5 times as long the second time,
        # so the pages are compared within a round, where the machine's load is most alike.
        rounds = []
        for r in range(DRAW_ROUNDS):
            pair = [(ours_page, "ours"), (plain_page, "plain")][:: 1 if r % 2 == 0 else -1]
            seconds = {side: _to_last_canvas(driver, page, 2 * N_RESULTS, folder) for page, side in pair}
            rounds.append((seconds["ours"], seconds["plain"]))
        ours_draw = statistics.median(ours for ours, _ in rounds)
        plain_draw = statistics.median(plain for _, plain in rounds)
        ratios = sorted(ours / plain for ours, plain in rounds)
        ratio = statistics.median(ratios)
        print(f"time to last canvas: ours {ours_draw:.2f} s, plain page {plain_draw:.2f} s, "
              f"ratio {ratio:.2f}x, rounds {ratios[0]:.2f}x to {ratios[-1]:.2f}x (target at most 1.2x; {same})")
        _report.report("report page, time to last canvas / plain page", ratio, 1.2,
                       detail=f"ours {ours_draw:.2f} s, plain {plain_draw:.2f} s, the median of {DRAW_ROUNDS} "
                              f"rounds' ratios ({ratios[0]:.2f} to {ratios[-1]:.2f}); {same}")
        # The 3-D charts draw through WebGL (software-rendered in this headless browser).
        draw_3d = statistics.median(_to_last_canvas(driver, page_3d, charts_3d, folder) for _ in range(REPEATS))
        print(f"time to last canvas with the 3-D charts: {draw_3d:.2f} s, the 2-D report {ours_draw:.2f} s, "
              f"ratio {draw_3d / ours_draw:.2f}x")
    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
