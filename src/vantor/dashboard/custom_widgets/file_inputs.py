"""The dashboard's file picker and the file objects that read a chosen file into the kernel.

The chosen files stay in the browser; the kernel sees their descriptions in ``file_info`` and
reads their bytes on demand. A read sends the widget one request for a byte range; the browser
answers with chunks of at most 2 MiB, each one binary buffer beside a small description, which
the widget routes to the file object that asked. While a read waits, the kernel handles its
queued messages (the chunks among them) inside the read, so handlers of any widget, and a cell
queued meanwhile, may run inside it.
"""

import asyncio
import contextlib
import contextvars
import copy
import io
import sys

import ipyvuetify as v
import traitlets

from ._protocol import ChangeRegistration

try:
    import nest_asyncio
except ModuleNotFoundError:
    has_nest_asyncio = False
else:
    has_nest_asyncio = True

__all__ = ["VantorFileInput", "ClientSideFile", "process_messages"]

CHUNK_SIZE = 2 * 1024 * 1024
"""The largest chunk the browser sends, in bytes (the wire format)."""

MAX_READ_BYTES = 2**30
"""The most bytes one read may ask for; a larger read raises before anything is sent or
allocated. Raise it here for larger uploads."""

chunk_listener_id = 0

_POLL_SECONDS = 0.01
_NEST_ASYNCIO_MISSING = (
    "nest_asyncio is required for FileInput when an event loop is already running in the current thread, "
    "please run 'pip install nest_asyncio'."
)


def _running_loop():
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


class VantorFileInput(ChangeRegistration, v.VuetifyTemplate):
    """A Vuetify file input whose chosen files the kernel reads through `get_files`.

    ``on_event("change", func)`` makes every change of the selection call
    ``func(widget, "change", file_info)``.
    """

    data = traitlets.Unicode("{myfiles: undefined}").tag(sync=True)
    file_info = traitlets.List().tag(sync=True)
    version = traitlets.Int(0).tag(sync=True)
    multiple = traitlets.Bool(True).tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)
    directory = traitlets.Bool(False).tag(sync=True)
    accept = traitlets.Unicode("").tag(sync=True)
    total_progress = traitlets.Int(0).tag(sync=True)
    show_progress = traitlets.Bool(False).tag(sync=True)
    progress_indeterminate = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    loading = traitlets.Bool(False).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    show_size = traitlets.Bool(False).tag(sync=True)
    placeholder = traitlets.Unicode("").tag(sync=True)

    total_size_inner = 0
    total_progress_inner = 0

    def __init__(self, **kwargs):
        self.chunk_listeners = {}
        self.stats = []
        super().__init__(**kwargs)
        # Making the loop re-entrant in the middle of a read that runs in a widget handler
        # breaks the loop step running that handler (the kernel exits after the read); made
        # re-entrant here, between steps, the later per-read apply changes nothing.
        loop = _running_loop()
        if loop is not None and has_nest_asyncio:
            nest_asyncio.apply(loop)

    def get_files(self, timeout=30):
        """Return a deep copy of each ``file_info`` entry with a new file object under "file_obj".

        Parameters
        ----------
        timeout : float, default 30
            Seconds each chunk of a read may take to arrive.
        """
        return [dict(copy.deepcopy(entry), file_obj=ClientSideFile(self, index, timeout))
                for index, entry in enumerate(self.file_info)]

    def clear(self):
        """Empty the selection in the browser; the empty selection comes back as a change."""
        self.reset_stats()
        self.send({"method": "clear", "args": []})

    def reset_stats(self):
        """Start the progress of the current selection from zero."""
        self.stats = [0] * len(self.file_info)
        self.total_progress = 0
        self.total_progress_inner = 0
        self.total_size_inner = sum(entry["size"] for entry in self.file_info)

    def update_stats(self, file_index, bytes_read):
        """Book `bytes_read` received bytes of file `file_index`; publish a changed whole percent."""
        self.stats[file_index] += bytes_read
        percent = round(sum(self.stats) / self.total_size_inner * 100)
        if percent != self.total_progress_inner:
            self.total_progress_inner = percent
            self.total_progress = percent

    def vue_upload(self, content, buffers=None):
        """Route one chunk from the browser to the file object that asked for it."""
        listener = self.chunk_listeners.get(content["id"])
        if listener is None:
            return
        if listener.version != self.version:
            del self.chunk_listeners[content["id"]]
            return
        # A chunk without its buffer fails the length check of the read.
        listener.handle_chunk(content, buffers[0] if buffers else b"")

    @traitlets.observe("file_info")
    def _file_info_changed(self, change):
        self.version += 1
        self.reset_stats()
        callback = getattr(self, "vue_change_func", None)
        if callback is not None:
            callback(self.file_info)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <div>
    <v-file-input v-model="myfiles" show-size show-counter outlined clearable dense chips
      :disabled="disabled" :multiple="multiple" :counter="multiple" :webkitdirectory="directory"
      :directory="directory" :accept="accept" :class="class_" :style="style_" :loading="loading"
      :hide-details="hide_details" :show-size="show_size" :placeholder="placeholder"
      @change="setFiles"></v-file-input>
    <v-progress-linear v-if="(total_progress > 0 || progress_indeterminate) && show_progress"
      :indeterminate="progress_indeterminate" :value="progress_indeterminate ? 0 : total_progress">
    </v-progress-linear>
  </div>
</template>
<script>
module.exports = {
  created() {
    this.chunk_size = 2 * 1024 * 1024;
  },
  methods: {
    setFiles(e) {
      if (!e || (Array.isArray(e) && e.length === 0)) {
        this.native_file_info = [];
        this.file_info = [];
        return;
      }
      this.native_file_info = Array.isArray(e) ? e : [e];
      this.file_info = this.native_file_info.map(
        (f) => ({name: f.name, size: f.size, lastModified: f.lastModified, type: f.type}));
    },
    jupyter_clear() {
      this.myfiles = undefined;
      this.setFiles(undefined);
    },
    async jupyter_read(request) {
      let toDo = request.length;
      let subOffset = request.offset;
      while (toDo > 0) {
        const subLength = Math.min(toDo, this.chunk_size);
        const file = this.native_file_info[request.file_index];
        const bytes = await file.slice(subOffset, subOffset + subLength).arrayBuffer();
        this.upload({id: request.id, file_index: request.file_index, offset: subOffset, length: subLength},
                    [bytes]);
        toDo -= subLength;
        subOffset += subLength;
      }
    },
  },
};
</script>
"""


class ClientSideFile(io.RawIOBase):
    """A read-only, seekable binary file over one file chosen in a `VantorFileInput`.

    Each read sends the widget one request for the wanted range and blocks until the
    browser's chunks have been copied into the caller's buffer. The object belongs to the
    selection current at its creation: after a change of selection its reads fail.

    Parameters
    ----------
    widget : VantorFileInput
        The widget that serves the file.
    file_index : int
        The file's position in the widget's ``file_info``.
    timeout : float, default 30
        Seconds each chunk may take to arrive.
    """

    def __init__(self, widget, file_index, timeout=30):
        global chunk_listener_id
        super().__init__()
        self.id = chunk_listener_id
        self.widget = widget
        self.version = widget.version
        self.file_index = file_index
        self.timeout = timeout
        self.valid = True
        self.offset = 0
        self.size = widget.file_info[file_index]["size"]
        self.chunk_queue = []
        widget.chunk_listeners[self.id] = self
        chunk_listener_id += 1
        self.waits = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self.offset + offset
        elif whence == io.SEEK_END:
            position = self.size + offset
        else:
            raise ValueError("whence " + str(whence) + " invalid")
        self.offset = position
        return position

    def tell(self):
        return self.offset

    def read(self, size=-1):
        if size is None or size < 0:
            return self.readall()
        _check_read_size(size)
        return super().read(size)

    def readall(self):
        wanted = max(0, self.size - self.offset)
        _check_read_size(wanted)
        return self.read(wanted)

    def readinto(self, buffer):
        """Fill the start of `buffer` from the current position; return the bytes placed."""
        if not self.valid:
            raise Exception("Invalid file state")
        view = memoryview(buffer).cast("B")
        if self.offset < 0:
            raise ValueError(f"Cannot read at the negative position {self.offset}; seek to 0 or later first.")
        n = min(len(view), max(0, self.size - self.offset))
        self.widget.send({"method": "read", "args": [
            {"file_index": self.file_index, "offset": self.offset, "length": n, "id": self.id}]})
        round_limit = self.timeout / _POLL_SECONDS
        if _running_loop() is not None:
            if not has_nest_asyncio:
                raise RuntimeError(_NEST_ASYNCIO_MISSING)
            nest_asyncio.apply()
        with _messages_while_reading():
            asyncio.run(self._receive(view, n, round_limit))
        return n

    async def _receive(self, view, n, round_limit):
        bytes_read = 0
        while bytes_read < n:
            rounds = 0
            while not self.chunk_queue:
                rounds += 1
                if self.version != self.widget.version:
                    self.valid = False
                    raise Exception("File changed")
                if rounds > round_limit:
                    self.valid = False
                    raise Exception("Timeout")
                await asyncio.sleep(_POLL_SECONDS)
                await process_messages()
            self.waits += rounds
            chunk = self.chunk_queue.pop(0)
            length = chunk["length"]
            data = memoryview(chunk["buffer"]).cast("B")
            _check_chunk(length, len(data), n - bytes_read)
            view[bytes_read:bytes_read + length] = data
            bytes_read += length
            self.offset += length
            self.widget.update_stats(self.file_index, length)
            await process_messages()

    def handle_chunk(self, content, buffer):
        """Queue one chunk that the widget routed here."""
        content["buffer"] = buffer
        self.chunk_queue.append(content)


def _check_read_size(size):
    if size > MAX_READ_BYTES:
        raise ValueError(
            f"A read of {size} bytes exceeds the limit of {MAX_READ_BYTES} bytes "
            "(vantor.dashboard.custom_widgets.file_inputs.MAX_READ_BYTES); read in smaller parts or raise it."
        )


def _check_chunk(length, received, room):
    # Checked before the copy, so a bad chunk writes nothing.
    if not 0 <= length <= CHUNK_SIZE:
        raise ValueError(f"A chunk declared {length} bytes; chunks hold 0 to {CHUNK_SIZE} bytes.")
    if received != length:
        raise ValueError(f"A chunk declared {length} bytes but carried {received}.")
    if length > room:
        raise ValueError(f"A chunk of {length} bytes runs past the {room} bytes still wanted by the read.")


def _shell_and_kernel():
    """The running shell and kernel, and the ipykernel major they speak: 6 or 7."""
    from IPython import get_ipython

    shell = get_ipython()
    kernel = getattr(shell, "kernel", None)
    if kernel is None:
        raise RuntimeError("Reading an uploaded file needs a running notebook kernel; none is running here.")
    if hasattr(kernel, "msg_queue") and hasattr(kernel, "do_one_iteration"):
        return shell, kernel, 6
    if hasattr(kernel, "_main_asyncio_lock") and hasattr(kernel, "shell_main"):
        return shell, kernel, 7
    raise RuntimeError(
        "Reading an uploaded file needs the kernel's message queue (ipykernel 6: msg_queue and do_one_iteration) "
        "or its shell dispatch (ipykernel 7: shell_main and _main_asyncio_lock), which ipykernel>=6.29,<7.5 has; "
        f"this kernel is {type(kernel).__module__}.{type(kernel).__name__} with neither."
    )


class _OpenLock:
    """Stands for ipykernel 7's shell lock while a read waits: every message goes through."""

    def locked(self):
        return False

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exception):
        return False


def _main_shell_stream(kernel):
    """The stream on which ipykernel 7's main thread receives shell messages."""
    thread = getattr(kernel, "shell_channel_thread", None)
    if thread is not None:  # the shell channel's own thread hands them over through a socket pair
        return thread.manager._shell_channel_to_main.to_stream
    return kernel.shell_stream


@contextlib.contextmanager
def _shell_parent_kept(shell, kernel, major):
    """Keep the shell's parent header the waiting cell's while other messages are handled, and
    point the kernel, both output streams and the display publisher at that cell after."""
    # The waiting cell's shell identity and header (ipykernel keeps one per channel).
    ident = kernel._parent_ident["shell"]
    parent = kernel.get_parent("shell")
    own_set_parent = "set_parent" in vars(shell)
    saved_set_parent = shell.set_parent
    shell.set_parent = _ignore_parent
    try:
        yield
    finally:
        kernel.set_parent(ident, parent, "shell")
        # ipykernel 7 files a stream's output by its parent's header, which must be the header.
        header = parent.get("header", parent) if major == 7 and isinstance(parent, dict) else parent
        sys.stdout.parent_header = header
        sys.stderr.parent_header = header
        shell.display_pub.parent_header = header
        if own_set_parent:
            shell.set_parent = saved_set_parent
        else:
            del shell.set_parent


@contextlib.contextmanager
def _messages_while_reading():
    """For the length of a read on ipykernel 7, shell messages handled while the reader waits.

    ipykernel 7 runs each shell message as a task in one context of its own, which the waiting
    cell or handler has entered: the loop, run again inside the read, could not start another
    such task (and would lose its message). So the main thread's shell stream hands its messages
    to tasks in contexts of their own meanwhile, and the shell lock the reader holds is open, so
    that the chunks, and a cell queued meanwhile, are handled inside the read as on ipykernel 6.
    Nothing changes on ipykernel 6, whose messages `process_messages` handles from its queue.
    """
    try:
        shell, kernel, major = _shell_and_kernel()
    except RuntimeError:
        yield  # the read's first `process_messages` says what is missing
        return
    if major == 6 or isinstance(kernel._main_asyncio_lock, _OpenLock):  # or a read inside a read
        yield
        return
    stream, lock = _main_shell_stream(kernel), kernel._main_asyncio_lock
    callback, copied = stream._recv_callback, stream._recv_copy

    def receive(message):
        asyncio.get_event_loop().create_task(kernel.shell_main(None, message), context=contextvars.copy_context())

    stream.on_recv(receive, copy=copied)
    kernel._main_asyncio_lock = _OpenLock()
    try:
        with _shell_parent_kept(shell, kernel, major):
            yield
    finally:
        kernel._main_asyncio_lock = lock
        stream.on_recv(callback, copy=copied)


async def process_messages():
    """Let the notebook kernel handle the messages it has received.

    Every message is handled, a cell queued during a read included (it runs inside the read).
    Afterwards the kernel, both output streams and the display publisher point at the waiting
    cell again, so what it prints after a read lands in its own output. On ipykernel 6 the
    kernel's queue is emptied; on 7 the event loop runs, delivering what has arrived.
    """
    shell, kernel, major = _shell_and_kernel()
    with _shell_parent_kept(shell, kernel, major):
        if major == 6:
            while not kernel.msg_queue.empty():
                await kernel.do_one_iteration()
        else:
            await asyncio.sleep(0)


def _ignore_parent(*args, **kwargs):
    return None
