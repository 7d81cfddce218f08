"""A 50 MB CSV uploaded through a real kernel, this script playing the browser.

The script starts an ipykernel, makes a VantorFileInput there, selects the file and answers
each read request with 2 MiB chunks read from disk, as the page's script does. It prints the
read() throughput and read() + pandas.read_csv(BytesIO) beside pandas.read_csv(path) in the
same kernel, with their ratio (target: at most 1.5).

Run: PYTHONPATH=src python benchmarks/bench_upload_csv.py
"""

import json
import os
import sys

import numpy as np
from jupyter_client.kernelspec import KernelSpecManager
from jupyter_client.manager import KernelManager
from _report import scratch_folder, report

CHUNK = 2 * 1024 * 1024


def _write_csv(path, target=50_000_000):
    rng = np.random.default_rng(0)
    words = np.array(["café", "naïve", "Zürich", "smörgåsbord", "plain", "über"])
    with open(path, "w", encoding="utf-8") as out:
        out.write("a,b,c,text\n")
        while out.tell() < target:
            block = rng.normal(size=(20_000, 3))
            text = words[rng.integers(0, len(words), 20_000)]
            out.write("".join(f"{x:.6f},{y:.6f},{z:.6f},{t}\n" for (x, y, z), t in zip(block, text)))
    return os.path.getsize(path)


def _kernel(folder):
    spec_dir = os.path.join(folder, "kernels", "bench")
    os.makedirs(spec_dir)
    with open(os.path.join(spec_dir, "kernel.json"), "w", encoding="utf-8") as spec:
        json.dump({"argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                   "display_name": "bench", "language": "python"}, spec)
    manager = KernelManager(kernel_name="bench",
                            kernel_spec_manager=KernelSpecManager(kernel_dirs=[os.path.join(folder, "kernels")]))
    manager.start_kernel(env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    client = manager.client()
    client.start_channels()
    client.wait_for_ready(timeout=60)
    return manager, client


def _send_comm(client, comm_id, data, buffers=()):
    msg = client.session.send(client.shell_channel.socket, "comm_msg", {"comm_id": comm_id, "data": data},
                              buffers=list(buffers))
    return msg["header"]["msg_id"]


def _serve(client, until, source):
    """Answer read requests from `source` until the message `until` is handled; return its output."""
    printed = []
    while True:
        msg = client.get_iopub_msg(timeout=120)
        kind, content = msg["msg_type"], msg["content"]
        if kind == "comm_msg" and content["data"].get("method") == "custom":
            request = content["data"]["content"]
            if request.get("method") == "read":
                (r,) = request["args"]
                for start in range(r["offset"], r["offset"] + r["length"], CHUNK):
                    length = min(CHUNK, r["offset"] + r["length"] - start)
                    source.seek(start)
                    chunk = {"id": r["id"], "file_index": r["file_index"], "offset": start, "length": length}
                    _send_comm(client, content["comm_id"],
                               {"method": "custom", "content": {"event": "upload", "data": chunk}},
                               [source.read(length)])
        elif kind == "error":
            raise RuntimeError("\n".join(content["traceback"]))
        elif msg["parent_header"].get("msg_id") == until:
            if kind == "stream":
                printed.append(content["text"])
            elif kind == "status" and content["execution_state"] == "idle":
                return "".join(printed)


def main():
    folder = scratch_folder("vantor-bench-upload-")
    path = os.path.join(folder, "upload.csv")
    size = _write_csv(path)
    manager, client = _kernel(folder)
    try:
        with open(path, "rb") as source:
            model_id = _serve(client, client.execute(
                "from vantor.dashboard.custom_widgets import VantorFileInput\n"
                "w = VantorFileInput()\nprint(w.model_id, end='')"), source)
            entry = {"name": "upload.csv", "size": size, "lastModified": 0, "type": "text/csv"}
            _serve(client, _send_comm(client, model_id, {"method": "update", "state": {"file_info": [entry]},
                                                         "buffer_paths": []}), source)
            code = (
                "import io, json, time, pandas as pd\n"
                f"pd.read_csv({path!r})\n"  # warm the page cache and pandas
                "timing = {'read': [], 'upload': [], 'disk': []}\n"
                "for _ in range(3):\n"
                "    f = w.get_files()[0]['file_obj']\n"
                "    t0 = time.perf_counter(); data = f.read(); t1 = time.perf_counter()\n"
                "    pd.read_csv(io.BytesIO(data)); t2 = time.perf_counter()\n"
                f"    pd.read_csv({path!r}); t3 = time.perf_counter()\n"
                "    timing['read'].append(t1 - t0); timing['upload'].append(t2 - t0); timing['disk'].append(t3 - t2)\n"
                "print(json.dumps({k: min(v) for k, v in timing.items()}))"
            )
            timing = json.loads(_serve(client, client.execute(code), source))
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
    megabytes = size / 1e6
    print(f"== upload of a {megabytes:.1f} MB CSV in 2 MiB chunks through a real kernel")
    print(f"  read():                          {timing['read']:7.3f} s  ({megabytes / timing['read']:.0f} MB/s)")
    print(f"  read() + read_csv(BytesIO):      {timing['upload']:7.3f} s")
    print(f"  read_csv(path), same kernel:     {timing['disk']:7.3f} s")
    print(f"  ratio upload/disk: {timing['upload'] / timing['disk']:.2f}")
    report("CSV upload through the kernel / read_csv from disk", timing["upload"] / timing["disk"], 1.5)


if __name__ == "__main__":
    main()
