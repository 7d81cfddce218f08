import asyncio
import queue
import types

import IPython
import pytest

from widget_messages import browser_event, browser_update
from vantor.dashboard.custom_widgets import file_inputs
from vantor.dashboard.custom_widgets.file_inputs import ClientSideFile, VantorFileInput, process_messages

MiB2 = 2 * 1024 * 1024


def _entry(name, size):
    return {"name": name, "size": size, "lastModified": 1700000000000, "type": "text/csv"}


@pytest.fixture
def picked():
    """A widget with a recorded change callback and recorded outgoing messages."""
    widget = VantorFileInput()
    widget.changes, widget.sent = [], []
    widget.on_event("change", lambda w, event, data: widget.changes.append((w, event, data)))
    widget.send = lambda content, buffers=None: widget.sent.append(content)
    return widget


def test_selection_progress_and_clearing(picked):
    browser_update(picked, file_info=[_entry("a.csv", 8)])
    assert picked.version == 1 and picked.changes == [(picked, "change", [_entry("a.csv", 8)])]
    seen = []
    for n in (1, 2, 1):
        picked.update_stats(0, n)
        seen.append(picked.total_progress)
    assert seen == [12, 38, 50]
    browser_update(picked, file_info=[_entry("a", 100), _entry("b", 300)])
    assert picked.stats == [0, 0] and picked.total_progress == 0
    picked.update_stats(0, 100)
    assert picked.total_progress == 25
    picked.update_stats(1, 300)
    assert picked.total_progress == 100
    with pytest.raises(IndexError):
        picked.update_stats(2, 1)
    assert picked.stats == [100, 300]

    picked.clear()
    assert picked.sent == [{"method": "clear", "args": []}] and picked.total_progress == 0
    browser_update(picked, file_info=[])
    assert picked.version == 3 and picked.changes[-1][2] == []


def test_selection_without_a_callback_books_the_change():
    widget = VantorFileInput()
    browser_update(widget, file_info=[_entry("a", 4)])
    assert widget.version == 1 and widget.stats == [0] and widget.total_size_inner == 4


def test_get_files_and_seeking(picked):
    assert picked.get_files() == []
    browser_update(picked, file_info=[_entry("a", 100), _entry("b", 3)])
    first, second = picked.get_files(), picked.get_files()
    assert [f["file_obj"].file_index for f in first] == [0, 1]
    assert first[0]["file_obj"].id != second[0]["file_obj"].id
    assert {k: first[0][k] for k in _entry("a", 100)} == _entry("a", 100)
    assert picked.file_info == [_entry("a", 100), _entry("b", 3)]
    assert set(picked.chunk_listeners) >= {f["file_obj"].id for f in first + second}

    f = first[0]["file_obj"]
    assert (f.readable(), f.seekable(), f.seek(-10, 2), f.seek(5, 1), f.tell()) == (True, True, 90, 95, 95)
    with pytest.raises(ValueError, match="^whence 3 invalid$"):
        f.seek(0, 3)
    assert f.tell() == 95
    with pytest.raises(IndexError):
        ClientSideFile(picked, 2)


def test_chunk_routing(picked):
    browser_update(picked, file_info=[_entry("a", 10)])
    (entry,) = picked.get_files()
    f = entry["file_obj"]
    browser_event(picked, "upload", {"id": -1, "file_index": 0, "offset": 0, "length": 2}, [b"xx"])
    browser_event(picked, "upload", {"id": f.id, "file_index": 0, "offset": 0, "length": 2}, [b"ab"])
    assert [c["buffer"] for c in f.chunk_queue] == [b"ab"]
    browser_update(picked, file_info=[_entry("b", 10)])
    browser_event(picked, "upload", {"id": f.id, "file_index": 0, "offset": 2, "length": 2}, [b"cd"])
    assert len(f.chunk_queue) == 1 and f.id not in picked.chunk_listeners


# --- reads through a stand-in kernel ----------------------------------------------------

class _Kernel:
    """The part of ipykernel 6 that the pump uses, with a queue of deliveries to play."""

    def __init__(self):
        self.msg_queue = queue.Queue()
        self._parent_ident = {"shell": b"cell-ident", "control": b""}
        self.parents = {"shell": {"msg_id": "cell"}}
        self.restored = []

    def get_parent(self, channel="shell"):
        return self.parents[channel]

    def set_parent(self, ident, parent, channel="shell"):
        self.restored.append((ident, parent, channel))

    async def do_one_iteration(self):
        self.msg_queue.get_nowait()()


@pytest.fixture
def kernel(monkeypatch):
    kernel = _Kernel()
    shell = types.SimpleNamespace(kernel=kernel, display_pub=types.SimpleNamespace(parent_header=None))
    shell.set_parent = lambda *args: pytest.fail("a handled message moved the shell's parent")
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    for name in ("stdout", "stderr"):
        monkeypatch.setattr(file_inputs.sys, name, types.SimpleNamespace(parent_header=None))
    kernel.shell = shell
    return kernel


def _serve(widget, kernel, data, chunk=MiB2):
    """Answer every read request as the browser does, one queued message per chunk."""

    def send(content, buffers=None):
        widget.sent.append(content)
        if content["method"] != "read":
            return
        (request,) = content["args"]
        for start in range(request["offset"], request["offset"] + request["length"], chunk):
            length = min(chunk, request["offset"] + request["length"] - start)
            message = {"id": request["id"], "file_index": request["file_index"], "offset": start, "length": length}
            piece = data[start:start + length]
            kernel.msg_queue.put(lambda m=message, p=piece: browser_event(widget, "upload", m, [p]))

    widget.send = send


def test_reads_assemble_the_chunks_and_restore_the_cell(picked, kernel):
    data = bytes(range(256)) * 20480
    browser_update(picked, file_info=[_entry("big", len(data)), _entry("small", 100)])
    _serve(picked, kernel, data)
    big = picked.get_files()[0]["file_obj"]
    assert big.read() == data
    assert picked.sent == [{"method": "read", "args": [
        {"file_index": 0, "offset": 0, "length": 5242880, "id": big.id}]}]
    assert list(picked.sent[0]["args"][0]) == ["file_index", "offset", "length", "id"]
    assert big.tell() == len(data) and big.readall() == b"" and picked.sent[-1]["args"][0]["length"] == 0
    assert picked.stats == [len(data), 0] and picked.total_progress == round(len(data) / (len(data) + 100) * 100)
    assert kernel.restored[-1] == (b"cell-ident", {"msg_id": "cell"}, "shell")
    assert kernel.shell.display_pub.parent_header == {"msg_id": "cell"}
    assert file_inputs.sys.stdout.parent_header == {"msg_id": "cell"}
    assert "set_parent" in vars(kernel.shell)

    _serve(picked, kernel, bytes(100))
    small = picked.get_files()[1]["file_obj"]
    small.seek(-10, 2)
    small.seek(5, 1)
    assert small.read(10) == bytes(5) and small.tell() == 100
    assert picked.sent[-1]["args"][0]["length"] == 5


def test_timeout_then_invalid_state(picked, kernel):
    browser_update(picked, file_info=[_entry("a", 10)])
    f = picked.get_files(timeout=0.05)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout$"):
        f.read()
    assert f.waits == 0 and not f.valid
    sent = len(picked.sent)
    with pytest.raises(Exception, match="^Invalid file state$"):
        f.read()
    assert len(picked.sent) == sent


def test_new_selection_during_a_read(picked, kernel):
    browser_update(picked, file_info=[_entry("a", 10)])
    f = picked.get_files()[0]["file_obj"]
    kernel.msg_queue.put(lambda: browser_update(picked, file_info=[_entry("b", 10)]))
    with pytest.raises(Exception, match="^File changed$"):
        f.read()
    assert not f.valid


@pytest.mark.parametrize(
    "declared, carried",
    [(4, b"abc"), (MiB2 + 1, bytes(MiB2 + 1)), (20, bytes(20))],
)
def test_bad_chunks_write_nothing(picked, kernel, declared, carried):
    browser_update(picked, file_info=[_entry("a", 10)])
    f = picked.get_files()[0]["file_obj"]
    kernel.msg_queue.put(lambda: browser_event(
        picked, "upload", {"id": f.id, "file_index": 0, "offset": 0, "length": declared}, [carried]))
    buffer = bytearray(b"-" * 10)
    with pytest.raises(ValueError, match="chunk"):
        f.readinto(buffer)
    assert buffer == bytearray(b"-" * 10)


def test_reads_refused_before_any_request(picked, kernel, monkeypatch):
    browser_update(picked, file_info=[_entry("a", 10)])
    f = picked.get_files()[0]["file_obj"]
    monkeypatch.setattr(file_inputs, "MAX_READ_BYTES", 4)
    for read in (f.read, f.readall, lambda: f.read(5)):
        with pytest.raises(ValueError, match="10 bytes|5 bytes") as raised:
            read()
        assert "4 bytes" in str(raised.value) and "MAX_READ_BYTES" in str(raised.value)
    f.seek(-3)
    with pytest.raises(ValueError, match="negative position -3"):
        f.read(2)
    assert picked.sent == [] and f.valid


def test_running_loop_without_nest_asyncio(picked, kernel, monkeypatch):
    browser_update(picked, file_info=[_entry("a", 10)])
    f = picked.get_files()[0]["file_obj"]
    monkeypatch.setattr(file_inputs, "has_nest_asyncio", False)

    async def read_in_loop():
        return f.read()

    with pytest.raises(RuntimeError, match=r"^nest_asyncio is required for FileInput when an event loop is already"):
        asyncio.run(read_in_loop())
    assert f.valid and len(picked.sent) == 1


def test_pump_names_what_it_needs_and_restores_after_errors(kernel, monkeypatch):
    async def failing():
        raise KeyError("handler failed")

    kernel.msg_queue.put(None)
    kernel.do_one_iteration = failing
    with pytest.raises(KeyError):
        asyncio.run(process_messages())
    assert kernel.restored == [(b"cell-ident", {"msg_id": "cell"}, "shell")] and "set_parent" in vars(kernel.shell)

    del kernel.msg_queue
    with pytest.raises(RuntimeError, match=r"ipykernel>=6\.29,<7"):
        asyncio.run(process_messages())
    monkeypatch.setattr(IPython, "get_ipython", lambda: None)
    with pytest.raises(RuntimeError, match="running notebook kernel"):
        asyncio.run(process_messages())


class _Stream:
    def __init__(self):
        self._recv_callback, self._recv_copy = "the kernel's own", False

    def on_recv(self, callback, copy=True):
        self._recv_callback, self._recv_copy = callback, copy


def test_an_ipykernel_7_read_takes_the_shell_messages_and_gives_them_back(kernel):
    # ipykernel 7's parts the read uses: its shell lock, its main shell stream and shell_main.
    del kernel.msg_queue
    kernel._main_asyncio_lock, kernel.shell_channel_thread, kernel.shell_stream = asyncio.Lock(), None, _Stream()
    handled = []

    async def shell_main(subshell, message):
        handled.append((subshell, message))

    kernel.shell_main = shell_main

    async def inside():
        kernel.shell_stream._recv_callback(["a chunk"])  # what the loop delivers meanwhile
        await file_inputs.process_messages()
        return kernel._main_asyncio_lock.locked()

    with pytest.raises(KeyError):
        with file_inputs._messages_while_reading():
            assert asyncio.run(inside()) is False and handled == [(None, ["a chunk"])]
            raise KeyError("the read failed")
    assert kernel.shell_stream._recv_callback == "the kernel's own" and isinstance(kernel._main_asyncio_lock,
                                                                                  asyncio.Lock)
    assert file_inputs.sys.stdout.parent_header == {"msg_id": "cell"} and "set_parent" in vars(kernel.shell)
