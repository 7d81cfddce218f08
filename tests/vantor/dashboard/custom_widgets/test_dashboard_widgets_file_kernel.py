"""Uploads through a real ipykernel, with this test playing the browser over the wire."""

import hashlib
import json
import os
import queue
import sys
import time

import pytest

MiB2 = 2 * 1024 * 1024
SIZE = 5 * 1024 * 1024


def _csv_with_a_split_character():
    """A UTF-8 CSV of exactly SIZE bytes whose "é" starts on the last byte of the first chunk."""
    out = bytearray(b"id,text\n")
    k = 0
    while len(out) < MiB2 - 40:
        out += f"{k},plain\n".encode()
        k += 1
    start = f"{k},".encode()
    out += start + b"a" * (MiB2 - 1 - len(out) - len(start)) + "é\n".encode()
    k += 1
    while len(out) < SIZE - 40:
        out += f"{k},more\n".encode()
        k += 1
    tail = f"{k},".encode()
    out += tail + b"z" * (SIZE - len(out) - len(tail) - 1) + b"\n"
    assert len(out) == SIZE and out[MiB2 - 1:MiB2 + 1].decode() == "é"
    return bytes(out)


class FrontEnd:
    """Speaks to a kernel as the notebook page does: widget updates and upload chunks."""

    def __init__(self, client, data):
        self.client = client
        self.data = data
        self.requests = []

    def execute(self, code, allow_stdin=False):
        return self.client.execute(code, allow_stdin=allow_stdin)

    def send_comm(self, comm_id, data, buffers=None):
        content = {"comm_id": comm_id, "data": data}
        msg = self.client.session.send(self.client.shell_channel.socket, "comm_msg", content, buffers=buffers or [])
        return msg["header"]["msg_id"]

    def answer(self, comm_id, request):
        self.requests.append(request)
        for start in range(request["offset"], request["offset"] + request["length"], MiB2):
            length = min(MiB2, request["offset"] + request["length"] - start)
            chunk = {"id": request["id"], "file_index": request["file_index"], "offset": start, "length": length}
            self.send_comm(comm_id, {"method": "custom", "content": {"event": "upload", "data": chunk}},
                           [self.data[start:start + length]])

    def serve(self, until_idle_of, stdin_reply=None, timeout=120):
        """Answer read requests until the cell `until_idle_of` is done; return its printed text."""
        printed = []
        deadline = time.monotonic() + timeout
        while True:
            if time.monotonic() > deadline:
                raise AssertionError(f"the kernel did not finish within {timeout} s (alive: {self.client.is_alive()})")
            if stdin_reply is not None:
                try:
                    self.client.get_stdin_msg(timeout=0.01)
                    self.client.input(stdin_reply)
                except queue.Empty:
                    pass
            try:
                msg = self.client.get_iopub_msg(timeout=0.05)
            except queue.Empty:
                continue
            kind, content = msg["msg_type"], msg["content"]
            parent = msg["parent_header"].get("msg_id")
            if kind == "comm_msg":
                data = content["data"]
                if data.get("method") == "custom" and data["content"].get("method") == "read":
                    self.answer(content["comm_id"], data["content"]["args"][0])
            elif kind == "stream" and parent == until_idle_of:
                printed.append(content["text"])
            elif kind == "error":
                raise AssertionError("\n".join(content["traceback"]))
            elif kind == "status" and content["execution_state"] == "idle" and parent == until_idle_of:
                return "".join(printed)

    def run(self, code, stdin_reply=None):
        return self.serve(self.execute(code, allow_stdin=stdin_reply is not None), stdin_reply=stdin_reply)


@pytest.fixture(scope="module")
def front_end(tmp_path_factory):
    from jupyter_client.kernelspec import KernelSpecManager
    from jupyter_client.manager import KernelManager

    folder = str(tmp_path_factory.mktemp("kernel"))
    spec_dir = os.path.join(folder, "kernels", "vantor-test")
    os.makedirs(spec_dir)
    with open(os.path.join(spec_dir, "kernel.json"), "w", encoding="utf-8") as spec:
        json.dump({"argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                   "display_name": "test", "language": "python"}, spec)
    manager = KernelManager(kernel_name="vantor-test",
                            kernel_spec_manager=KernelSpecManager(kernel_dirs=[os.path.join(folder, "kernels")]))
    manager.start_kernel(env={**os.environ, "OMP_NUM_THREADS": "1"})
    client = manager.client()
    client.start_channels()
    client.wait_for_ready(timeout=180)
    yield FrontEnd(client, _csv_with_a_split_character())
    client.stop_channels()
    manager.shutdown_kernel(now=True)


def _select(front_end, model_id, size):
    entry = {"name": "upload.csv", "size": size, "lastModified": 1700000000000, "type": "text/csv"}
    return front_end.send_comm(model_id, {"method": "update", "state": {"file_info": [entry]}, "buffer_paths": []})


@pytest.fixture(scope="module")
def read_in_handler(front_end):
    """The kernel's widget `w`, whose change handler read the chosen file into ``got['data']``.

    Module-wide, so each test that reads on from it has it whichever worker runs that test."""
    model_id = front_end.run(
        "from vantor.dashboard.custom_widgets import VantorFileInput\n"
        "got = {}\n"
        "w = VantorFileInput()\n"
        "def on_change(widget, event, files):\n"
        "    if files:\n"
        "        got['data'] = widget.get_files()[0]['file_obj'].read()\n"
        "w.on_event('change', on_change)\n"
        "print(w.model_id, end='')"
    )
    # The handler reads while the kernel handles the update; a cell sent meanwhile would run
    # inside that read, so the update is served to its end first.
    front_end.serve(_select(front_end, model_id, SIZE))
    return list(front_end.requests)


def test_read_in_a_widget_handler_keeps_the_kernel(front_end, read_in_handler):
    printed = front_end.run(
        "import hashlib, io, pandas as pd\n"
        "frame = pd.read_csv(io.BytesIO(got['data']), encoding='utf-8')\n"
        "print(len(got['data']), hashlib.sha256(got['data']).hexdigest(), w.total_progress, w.version)\n"
        "print((frame['text'].str.endswith('é')).sum())"
    )
    assert printed.split() == [str(SIZE), hashlib.sha256(front_end.data).hexdigest(), "100", "1", "1"]
    assert read_in_handler == [{"file_index": 0, "offset": 0, "length": SIZE, "id": read_in_handler[0]["id"]}]
    assert list(read_in_handler[0]) == ["file_index", "offset", "length", "id"]


def test_read_in_a_cell_keeps_its_output_and_input(front_end, read_in_handler):
    printed = front_end.run(
        "f = w.get_files()[0]['file_obj']\n"
        "head = f.read(16)\n"
        "print('after read', head[:7].decode())\n"
        "answer = input('name? ')\n"
        "print('got', answer)",
        stdin_reply="ok",
    )
    assert "after read id,text" in printed and "got ok" in printed
    assert front_end.run("print(f.tell(), f.readall()[:2] == got['data'][16:18])").split() == ["16", "True"]
