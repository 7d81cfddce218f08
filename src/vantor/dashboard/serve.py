"""Serve a dashboard notebook as a web page with Voila.

Run as ``python -m vantor.dashboard.serve [NOTEBOOK] [Voila options]`` (``make dashboard`` serves
``examples/dashboard.ipynb`` this way; without a notebook Voila serves the folder's notebooks).
Three things of plain Voila are set right for the dashboard's pages:

- While Voila runs a notebook it waits for each cell's reply with one poll of the kernel's shell
  socket without a time limit, and receives the widget updates on that same socket meanwhile. When
  a cell fills output widgets with large outputs (a panel's charts), the wake-up for the reply can
  be missed: the reply sits in the socket and the page stays at "Executing 1 of 2" for good. Here
  every wait is a poll of at most a second, repeated until a message is there, so a missed wake-up
  costs at most a second.
- A page that is left asks the server to shut its kernel down, sending the "_xsrf" cookie with the
  request; plain Voila never sets that cookie, so the request is refused and every page load
  leaves a kernel behind. Here each page sets it.
- Kernels of pages that were closed without that request reaching the server (a crashed browser,
  a lost connection), and of pages that never connected (a request without a browser), are shut
  down once they have been idle and disconnected for `IDLE_KERNEL_SECONDS`; the server looks
  every `CULL_INTERVAL_SECONDS`.
- A kernel that dies (out of memory, out of threads) is not restarted: a new kernel would not
  hold the page's widgets. The page asks the server every few seconds whether its kernel is
  still there and, once it is gone, says so and how to go on (`KERNEL_GONE`).
- A widget whose state never reaches the page stays at the widget manager's "Loading widget..."
  for good, with the kernel alive (the manager gives up on the kernel's one reply with every
  widget's state after 4 s and then asks for each widget alone; one of those answers lost leaves
  it waiting). Once a page has shown such placeholders for `LOADING_NOTICE_SECONDS`, it says how
  many wait, under which heading of the notebook the first one is, whether the kernel is still
  working, and what to do (`WIDGETS_WAITING`); the note goes once they are drawn.
- The page template asks a content delivery network for its icon font. Here the page names the
  copy the set-up placed beside this module (`static/fontawesome`), served by Voila itself, so
  a page makes no request off this machine.
"""

import json
import os
import re
import sys
import time

#: Longest single poll of a kernel socket, in milliseconds.
POLL_SLICE_MS = 1000

#: Seconds a kernel without a page and without work is kept.
IDLE_KERNEL_SECONDS = 45
#: Seconds between two looks for such kernels.
CULL_INTERVAL_SECONDS = 15

#: The folder of files the dashboard's pages load from the server ("<base>/voila/static/...").
STATIC_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
#: What a page says once its kernel is gone.
KERNEL_GONE = ("The kernel of this page stopped (it may have run out of memory), so its controls no "
               "longer answer. Reload the page to start a new one.")
#: What a page says once the server no longer answers.
SERVER_GONE = "The dashboard server does not answer: start it again, then reload the page."
#: Seconds a page shows widgets still loading before it says what they wait for.
LOADING_NOTICE_SECONDS = 20
#: The widget manager's text in the place of a widget whose state has not come.
WIDGET_LOADING = "Loading widget..."
#: What a page says of widgets that still wait; "{count}", "{where}" and "{kernel}" are filled
#: in, the latter from `KERNEL_STATES`.
WIDGETS_WAITING = ("{count} widget(s) of this page still wait for their state from the kernel (the first one "
                   "under {where}); {kernel}")
KERNEL_STATES = {
    "busy": "the kernel is still working: wait for it, or reload the page.",
    # A browser slowed down may still be drawing them; one that stays has missed messages.
    "idle": ("the kernel has nothing left to send; if this note stays, the page missed some of its messages: "
             "reload the page."),
    "other": "the kernel is starting or does not answer: wait, or reload the page.",
}
# Asks for the page's kernel every few seconds; a 404 (the kernel was removed) or no answer at
# all shows one banner at the top of the page. Widgets still loading after the notice time are
# told in a note of their own, with the kernel's state of the same answer.
_KERNEL_WATCH = """<script>
(function () {
  var config = JSON.parse(document.getElementById('jupyter-config-data').textContent);
  var base = config.baseUrl || '/';
  if (!config.kernelId) return;
  var texts = %s, started = Date.now();
  function banner(text) {
    var note = document.createElement('div');
    note.id = 'vantor-kernel-gone';
    note.setAttribute('role', 'alert');
    note.style.cssText = 'position:fixed;top:0;left:0;right:0;z-index:100000;padding:12px 20px;' +
      'background:#b00020;color:white;font:16px sans-serif;text-align:center';
    note.textContent = text;
    document.body.appendChild(note);
  }
  function heading(node) {
    // The notebook's heading above the widget's cell, else the cell's place in the notebook.
    var cells = Array.from(document.querySelectorAll('.jp-Cell'));
    var cell = node.closest('.jp-Cell');
    for (var at = cells.indexOf(cell); at >= 0; at--) {
      var found = cells[at].querySelectorAll('h1, h2, h3, h4');
      if (found.length) return '"' + found[found.length - 1].textContent.replace(/\u00b6/g, '').trim() + '"';
    }
    return cell ? 'cell ' + (cells.indexOf(cell) + 1) : 'the page';
  }
  function waiting(kernel) {
    var old = document.getElementById('vantor-widgets-waiting');
    var loading = Date.now() - started < texts.after ? [] : Array.from(document.querySelectorAll('div'))
      .filter(function (d) { return d.childElementCount === 0 && d.textContent === texts.loading; });
    if (!loading.length) { if (old) old.remove(); return; }
    var note = old || document.createElement('div');
    if (!old) {
      note.id = 'vantor-widgets-waiting';
      note.setAttribute('role', 'status');
      note.style.cssText = 'position:fixed;bottom:0;left:0;right:0;z-index:99999;padding:10px 20px;' +
        'background:#fff3cd;color:#5c4400;font:15px sans-serif;text-align:center';
      document.body.appendChild(note);
    }
    var state = kernel && texts.kernel[kernel.execution_state] || texts.kernel.other;
    note.textContent = texts.note.replace('{count}', loading.length).replace('{where}', heading(loading[0]))
      .replace('{kernel}', state);
  }
  var timer = setInterval(function () {
    fetch(base + 'api/kernels/' + config.kernelId, {credentials: 'same-origin'}).then(function (answer) {
      if (answer.status === 404) { clearInterval(timer); banner(%s); return; }
      return answer.json().then(waiting, function () { waiting(null); });
    }, function () { clearInterval(timer); banner(%s); });
  }, %d);
})();
</script>"""
#: Milliseconds between two questions of a page about its kernel.
KERNEL_WATCH_MS = 3000


def _kernel_watch():
    texts = {"after": LOADING_NOTICE_SECONDS * 1000, "loading": WIDGET_LOADING, "note": WIDGETS_WAITING,
             "kernel": KERNEL_STATES}
    return _KERNEL_WATCH % (json.dumps(texts), json.dumps(KERNEL_GONE), json.dumps(SERVER_GONE), KERNEL_WATCH_MS)


# The template's links to the icon font's style sheets on a content delivery network.
_ICON_LINK = re.compile(r'https://cdn\.jsdelivr\.net/npm/@fortawesome/fontawesome-free@[^/"]*/css/')

_patched = False


def _cut_waits_into_polls():
    from jupyter_client.channels import AsyncZMQSocketChannel

    get_msg = AsyncZMQSocketChannel.get_msg

    async def polled_get_msg(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left_ms = POLL_SLICE_MS if deadline is None else int(max(0.0, deadline - time.monotonic()) * 1000)
            if await self.socket.poll(min(POLL_SLICE_MS, left_ms)):
                return await self._recv()
            if deadline is not None and time.monotonic() >= deadline:
                return await get_msg(self, 0)  # raises Empty when still nothing came

    AsyncZMQSocketChannel.get_msg = polled_get_msg


def _set_cookie_and_local_links_on_pages():
    from voila.handler import VoilaHandler

    generate = VoilaHandler.get_generator

    async def get_generator(self, path=None):
        self.xsrf_token  # noqa: B018 - reading it sets the "_xsrf" cookie before the page goes out
        local = self.base_url + "voila/static/fontawesome/css/"
        watch = _kernel_watch()
        # The chunks from the latest one that holds "</body>" on wait for the next such chunk or
        # for the end: the page's own end tag is the last one.
        held = []
        async for chunk in generate(self, path):
            chunk = _ICON_LINK.sub(local, chunk) if isinstance(chunk, str) else chunk
            if isinstance(chunk, str) and "</body>" in chunk:
                for earlier in held:
                    yield earlier
                held = [chunk]
            elif held:
                held.append(chunk)
            else:
                yield chunk
        if held:
            head, _, tail = held[0].rpartition("</body>")
            held[0] = head + watch + "</body>" + tail
        for chunk in held:
            yield chunk

    VoilaHandler.get_generator = get_generator


def _serve_static_folder():
    from voila.app import Voila

    setup = Voila.setup_template_dirs

    def setup_template_dirs(self):
        setup(self)
        if STATIC_FOLDER not in self.static_paths:
            self.static_paths.append(STATIC_FOLDER)

    Voila.setup_template_dirs = setup_template_dirs


def patch_voila():
    """Apply the changes above to Voila and its kernel client, once per process."""
    global _patched
    if _patched:
        return
    _cut_waits_into_polls()
    _set_cookie_and_local_links_on_pages()
    _serve_static_folder()
    _patched = True


def voila_arguments(arguments):
    """Voila's command line for `arguments`, with the culling of idle, disconnected kernels
    wherever the caller does not set it."""
    culling = {
        "--MappingKernelManager.cull_idle_timeout": str(IDLE_KERNEL_SECONDS),
        "--MappingKernelManager.cull_interval": str(CULL_INTERVAL_SECONDS),
        "--MappingKernelManager.cull_connected": "False",
        "--KernelRestarter.restart_limit": "0",
    }
    given = {argument.split("=", 1)[0] for argument in arguments}
    return [f"{option}={value}" for option, value in culling.items() if option not in given] + list(arguments)


def main(arguments=None):
    """Run Voila on `arguments` (default: the command line) with the changes above."""
    arguments = list(sys.argv[1:] if arguments is None else arguments)
    patch_voila()
    from voila.app import main as voila_main

    sys.argv = ["voila", *voila_arguments(arguments)]
    return voila_main()


if __name__ == "__main__":
    sys.exit(main())
