"""Start Voila with the kernel client's waits for a message cut into short polls.

While Voila runs a notebook it waits for each cell's reply with one poll of its shell socket
without a time limit, and sends widget updates on that same socket meanwhile. When a page
fills output widgets with large outputs, the wake-up for the reply can be missed: the reply
sits in the socket and the page never finishes loading. A poll of at most a second, repeated
until a message is there, looks at the socket again each time, so a missed wake-up costs at
most a second.

Run as ``python voila_launcher.py <voila arguments>``.
"""

import sys
import time

from jupyter_client.channels import AsyncZMQSocketChannel

#: Longest single poll, in milliseconds.
POLL_SLICE_MS = 1000

_get_msg = AsyncZMQSocketChannel.get_msg


async def get_msg(self, timeout=None):
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left_ms = POLL_SLICE_MS if deadline is None else int(max(0.0, deadline - time.monotonic()) * 1000)
        if await self.socket.poll(min(POLL_SLICE_MS, left_ms)):
            return await self._recv()
        if deadline is not None and time.monotonic() >= deadline:
            return await _get_msg(self, 0)  # raises Empty when still nothing came


AsyncZMQSocketChannel.get_msg = get_msg

if __name__ == "__main__":
    from voila.app import main

    sys.argv[0] = "voila"
    sys.exit(main())
