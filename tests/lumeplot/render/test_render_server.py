import os
import re
import socket
import threading
import time

import pytest
import requests
from fastapi import APIRouter

from lumeplot.render.local_server import base
from lumeplot.render.local_server.base import LocalServer, find_available_port, is_port_in_use
from lumeplot.render.local_server.local_resource_container import LocalResourceContainer


@pytest.fixture
def listener():
    """Listen on a free port inside the search range and yield that port."""
    for port in range(6000, 9000):
        sock = socket.socket()
        try:
            sock.bind(("127.0.0.1", port))
        except OSError:
            sock.close()
            continue
        if is_port_in_use(port + 1):
            sock.close()
            continue
        sock.listen(1)
        yield port
        sock.close()
        return
    pytest.skip("no free pair of ports found")


def test_port_in_use_is_skipped(listener):
    assert is_port_in_use(listener)
    assert find_available_port(listener) == listener + 1


def test_search_fails_past_9499_and_never_probes_9500(monkeypatch):
    probed = []
    monkeypatch.setattr(base, "is_port_in_use", lambda port: probed.append(port) or True)
    with pytest.raises(Exception, match="Not able to run local server this time. Please try again later."):
        find_available_port(5001)
    assert probed[0] == 5001 and probed[-1] == 9499 and len(probed) == 4499


def test_search_bound_is_tested_only_after_a_step(monkeypatch):
    monkeypatch.setattr(base, "is_port_in_use", lambda port: False)
    assert find_available_port(9600) == 9600
    monkeypatch.setattr(base, "is_port_in_use", lambda port: True)
    with pytest.raises(Exception, match="Not able to run"):
        find_available_port(9600)


def test_server_is_a_singleton_and_runs_once(server):
    thread = server.t
    again = LocalServer()
    assert again is server and LocalServer.instance is server
    again.run()
    assert server.t is thread and thread.is_alive() and thread.daemon
    assert LocalServer.started and 5001 <= server.port <= 9499
    assert requests.get(f"http://127.0.0.1:{server.port}/", timeout=10).json() == {"id": "test"}


def test_server_has_no_destructor_that_joins():
    assert "__del__" not in vars(LocalServer)


def test_own_resource_registry(server):
    first = LocalResourceContainer({"a": 1}, id="srv")
    second = LocalResourceContainer({"a": 2}, id="srv")
    server.add_resource(first)
    server.add_resource(second)
    assert server.get_resource("srv") is second
    assert server.get_resource("srv-never") is None


def test_router_added_after_start_is_not_served(server):
    late = APIRouter()

    @late.get("/late")
    async def answer():
        return {"late": True}

    try:
        server.add_router(late)
        assert requests.get(f"http://127.0.0.1:{server.port}/late", timeout=10).status_code == 404
    finally:
        LocalServer.router_list.remove(late)


def test_a_port_taken_between_search_and_bind_is_passed_within_the_same_call(listener):
    # Bound but not listening: the search finds it free, the bind finds it taken.
    taken = socket.socket()
    taken.bind(("127.0.0.1", listener + 1))

    class Fresh(LocalServer):
        instance = None
        started = False
        port = listener

    fresh = Fresh()
    try:
        assert not is_port_in_use(listener + 1)
        fresh.run()
        assert Fresh.started and Fresh.port > listener + 1
        assert requests.get(f"http://127.0.0.1:{Fresh.port}/", timeout=10).json() == {"id": "test"}
    finally:
        taken.close()
        if fresh._server is not None:
            fresh._server.should_exit = True
            fresh.t.join(10)


KERNEL = """
import sys
from lumeplot.render.local_server.base import LocalServer
print("ready", flush=True)
sys.stdin.readline()  # every kernel has imported the server: they start it together
server = LocalServer()
server.run()
print(server.port, flush=True)
sys.stdin.readline()  # kept on its port until every kernel has one
"""


def test_kernels_that_imported_the_server_together_all_draw():
    import subprocess
    import sys

    kernels = [subprocess.Popen([sys.executable, "-c", KERNEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for _ in range(8)]
    try:
        ready = [kernel.stdout.readline().strip() for kernel in kernels]
        for kernel in kernels:
            kernel.stdin.write("\n")
            kernel.stdin.flush()
        ports = [kernel.stdout.readline().strip() for kernel in kernels]
        answers = [kernel.communicate("\n", timeout=60) for kernel in kernels]
    finally:
        for kernel in kernels:
            kernel.kill()
            kernel.wait()
    assert ready == ["ready"] * 8 and [kernel.returncode for kernel in kernels] == [0] * 8, [err for _, err in answers]
    assert len({int(port) for port in ports}) == 8


def test_bind_failure_on_the_last_port_does_not_leave_the_range(monkeypatch):
    class Last(LocalServer):
        instance = None
        started = False
        port = 9499

    def refuse(port):
        raise OSError(98, "Address already in use")

    monkeypatch.setattr(base, "_bind", refuse)
    monkeypatch.setattr(base, "is_port_in_use", lambda port: False)
    with pytest.raises(Exception, match="Not able to run local server this time. Please try again later."):
        Last().run()
    assert Last.port == 9499 and not Last.started


def _status_for_host(port, host_lines):
    head = "\r\n".join(["GET / HTTP/1.1", *host_lines, "Connection: close", "", ""])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(head.encode("latin-1"))
        return sock.recv(4096).split(b"\r\n", 1)[0].decode()


@pytest.mark.parametrize(
    "host_lines, status",
    [
        (["Host: 127.0.0.1:{port}"], "200"),
        (["Host: localhost:{port}"], "200"),
        (["Host: evil.example"], "400"),
        (["Host: evil.example:{port}"], "400"),
        (["Host: 127.0.0.1:1"], "400"),
        (["Host: 127.0.0.1.evil.example:{port}"], "400"),
        (["Host: 127.0.0.1:{port}", "Host: evil.example"], "400"),
    ],
)
def test_requests_for_another_host_are_refused(server, host_lines, status):
    lines = [line.format(port=server.port) for line in host_lines]
    assert _status_for_host(server.port, lines).split(" ")[1] == status


SLOW_CLIENTS = """
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET / HT")
    held.append(sock)
print("ready", flush=True)
time.sleep(600)
"""


def test_slow_clients_neither_hold_the_server_nor_flood_the_log(server, capfd, monkeypatch):
    import subprocess
    import sys

    from lumeplot.render.local_server import connections

    # The slow clients the server lets wait keep their places for longer than the request below
    # may take: its answer cannot come from their places freed at their deadlines.
    monkeypatch.setattr(connections, "HEAD_TIMEOUT", 600.0)
    monkeypatch.setattr(connections, "REQUEST_TIMEOUT", 600.0)
    capfd.readouterr()
    clients = subprocess.Popen(
        [sys.executable, "-c", SLOW_CLIENTS, str(server.port), "1100"], stdout=subprocess.PIPE, text=True
    )
    try:
        assert clients.stdout.readline().strip() == "ready"
        assert requests.get(f"http://127.0.0.1:{server.port}/", timeout=60).json() == {"id": "test"}
        assert len(os.listdir("/proc/self/fd")) < 1000
    finally:
        clients.kill()
        clients.wait()
    assert len(capfd.readouterr().err) < 2000


def test_a_half_sent_request_is_closed_at_its_deadline(server, monkeypatch):
    import select

    from lumeplot.render.local_server import connections

    monkeypatch.setattr(connections, "REQUEST_TIMEOUT", 0.5)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1")
        # A byte every 0.2 s, well within the deadline each time, does not keep the connection
        # open: it is closed while they still come (300 of them are a guard only).
        closed = False
        for _ in range(300):
            if select.select([sock], [], [], 0.2)[0]:
                try:
                    closed = sock.recv(1024) == b""
                except ConnectionResetError:  # it closed before the last byte came
                    closed = True
                break
            try:
                sock.sendall(b"0")
            except OSError:  # reset by the server
                closed = True
                break
        assert closed


def _status_lines(port, pieces, pause=0.0):
    """Send `pieces` on one connection and return the status line of every answer until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        for piece in pieces:
            try:
                sock.sendall(piece)
            except OSError:
                break
            time.sleep(pause)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return [status.decode() for status in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]


def _head(port, pad, last=True):
    connection = "Connection: close\r\n" if last else ""
    return f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: {'a' * pad}\r\n{connection}\r\n".encode()


@pytest.mark.parametrize(
    "pieces, pause, statuses",
    [
        (lambda port: [_head(port, 16_000)], 0, ["200"]),
        (lambda port: [_head(port, 17 * 1024)], 0, ["431"]),
        (lambda port: [_head(port, 100 * 1024)], 0, ["431"]),
        # trickled in, the head is refused once it passes the limit (in five writes, well inside
        # the second the server gives a head even on a busy machine)
        (lambda port: [_head(port, 17 * 1024)[i : i + 4096] for i in range(0, 18 * 1024, 4096)], 0.01, ["431"]),
        # a second head behind a first one in the same write
        (lambda port: [_head(port, 10, last=False) + _head(port, 17 * 1024)], 0, ["200", "431"]),
    ],
)
def test_heads_over_the_limit_are_refused_with_431(server, pieces, pause, statuses):
    answered = _status_lines(server.port, pieces(server.port), pause)
    # A head sent in pieces waits without a whole head, and the server sheds such a wait, with no
    # answer, while half-sent heads of other tests hold the places: it is sent again once they went.
    for _ in range(40 if pause else 0):
        if answered:
            break
        time.sleep(0.25)
        answered = _status_lines(server.port, pieces(server.port), pause)
    assert answered == statuses


def _churn(port, asked, opened, at_least=260):
    """Open connections that send a request line and a Host header and never finish, until the
    event `asked` is set and `at_least` of them were opened."""
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
    held, count = [], 0
    while not asked.is_set() or count < at_least:
        sock = socket.socket()
        try:
            sock.connect(("127.0.0.1", port))
            sock.send(head)
            count += 1
        except OSError:
            pass
        held.append(sock)
        if len(held) > 200:
            held.pop(0).close()
    for sock in held:
        sock.close()
    opened.append(count)


def _answered(get, url):
    """'ok' for a 200, 'reset' when the server reset the connection, else what went wrong."""
    try:
        return "ok" if get(url, timeout=20).status_code == 200 else "status"
    except requests.ConnectionError as error:
        return "reset" if "reset" in str(error).lower() or "aborted" in str(error).lower() else "refused"
    except requests.RequestException as error:
        return type(error).__name__


def _kept_session(url):
    """The notebook's kept connection, opened (and answered once) before the other clients come."""
    session = requests.Session()
    assert _answered(session.get, url) == "ok"
    return session


def _ask_beside(url, session, count, period):
    """`count` requests on the kept `session` and as many on fresh connections, on a beat of `period` s."""
    from concurrent.futures import ThreadPoolExecutor

    kept = []

    def keep_asking(session):
        for _ in range(count):
            kept.append(_answered(session.get, url))
            time.sleep(period)

    asker = threading.Thread(target=keep_asking, args=(session,))
    asker.start()
    # A new connection for each request, sent on the beat whether or not the last one was answered.
    with ThreadPoolExecutor(max_workers=32) as pool:
        sent = []
        for _ in range(count):
            sent.append(pool.submit(_answered, requests.get, url))
            time.sleep(period)
        fresh = [future.result() for future in sent]
    asker.join()
    return kept, fresh


def test_complete_requests_are_answered_while_headless_connections_churn(server):
    url, asked = f"http://127.0.0.1:{server.port}/", threading.Event()
    session, opened = _kept_session(url), []
    churners = [threading.Thread(target=_churn, args=(server.port, asked, opened)) for _ in range(4)]
    for churner in churners:
        churner.start()
    try:
        kept, fresh = _ask_beside(url, session, count=100, period=0.02)
    finally:
        asked.set()
        for churner in churners:
            churner.join()
    assert sum(opened) > 1000
    assert kept == ["ok"] * 100 and fresh == ["ok"] * 100


NEVER_READERS = """
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /resources/echarts_js HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\n\\r\\n" % port
held = []
for _ in range(count):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    sock.settimeout(5)
    try:
        sock.connect(("127.0.0.1", port))
        sock.sendall(request * 5)  # pipelined: five answers wait behind the first
    except OSError:
        pass
    held.append(sock)
print("ready", flush=True)
sys.stdin.readline()
"""


def test_clients_that_never_read_do_not_deny_the_notebook(server):
    import subprocess
    import sys

    url = f"http://127.0.0.1:{server.port}/"
    session = _kept_session(url)
    readers = subprocess.Popen(
        [sys.executable, "-c", NEVER_READERS, str(server.port), "300"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert readers.stdout.readline().strip() == "ready"
        kept, fresh = _ask_beside(url, session, count=60, period=0.05)
    finally:
        readers.kill()
        readers.wait()
    assert kept == ["ok"] * 60 and fresh == ["ok"] * 60


def test_a_connection_that_takes_no_bytes_of_its_answer_is_closed(server, monkeypatch):
    from lumeplot.render.local_server import connections

    monkeypatch.setattr(connections, "SEND_STALL_TIMEOUT", 0.2)
    pool = server._server.pool
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(b"GET /resources/echarts_js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % server.port)
        mine = sock.getsockname()

        def held():
            return [c for c in list(pool.open) if c.client == mine]

        deadline = time.monotonic() + 30
        while not held() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert held(), "the connection never reached the server"
        while held() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not held(), "the stalled connection is still open"
        got = b""
        with pytest.raises(ConnectionResetError):
            while chunk := sock.recv(65536):
                got += chunk
        assert len(got) < 1_000_000


def _port_of(server):
    """The port a server process prints first; where it ended before printing one, what it said."""
    line = server.stdout.readline()
    if not line.strip():
        server.kill()
        pytest.fail("the server process printed no port: " + server.stderr.read()[-3000:])
    return int(line)


LIMITED_SERVER = """
import json, os, resource, sys, threading, time
import requests
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
from lumeplot.render.renderer import connect_server
port = connect_server().port
print(port, flush=True)
# Files are opened until a line comes in (once the burst is over).
over = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), over.set()), daemon=True).start()
failures = 0
while not over.is_set():
    files = []
    try:
        for _ in range(100):
            files.append(open(os.devnull, "rb"))
    except OSError:
        failures += 1
    for handle in files:
        handle.close()
    time.sleep(0.01)
answer = requests.get(f"http://127.0.0.1:{port}/", timeout=60).json()
print(json.dumps({"failures": failures, "answer": answer}), flush=True)
"""


def test_a_burst_of_half_sent_connections_leaves_the_process_its_files(tmp_path):
    import json
    import subprocess
    import sys

    limited = subprocess.Popen(
        [sys.executable, "-c", LIMITED_SERVER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    clients = None
    try:
        port = _port_of(limited)
        clients = subprocess.Popen([sys.executable, "-c", SLOW_CLIENTS, str(port), "2000"], stdout=subprocess.PIPE)
        clients.stdout.readline()  # "ready" once every client has connected (nothing if one failed to)
        out, err = limited.communicate("\n", timeout=120)
    finally:
        for process in (limited, clients):
            if process is not None:
                process.kill()
                process.wait()
    assert json.loads(out) == {"failures": 0, "answer": {"id": "test"}}
    assert len(err.splitlines()) <= 3, err[:2000]


EXHAUSTED_SERVER = """
import os, resource, sys
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
from lumeplot.render.renderer import connect_server
port = connect_server().port
held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
print(port, flush=True)
sys.stdin.readline()
for descriptor in held:
    os.close(descriptor)
print("released", flush=True)
sys.stdin.readline()
"""


def test_connections_wait_while_the_process_has_no_descriptor_left(tmp_path):
    import subprocess
    import sys

    exhausted = subprocess.Popen(
        [sys.executable, "-c", EXHAUSTED_SERVER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    waiting = []
    try:
        port = _port_of(exhausted)
        for _ in range(20):
            sock = socket.create_connection(("127.0.0.1", port), timeout=60)
            sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            waiting.append(sock)
        time.sleep(0.5)
        exhausted.stdin.write("\n")
        exhausted.stdin.flush()
        assert exhausted.stdout.readline().strip() == "released"
        # answered once descriptors are free again, the loop's pause included
        assert [sock.recv(64).split(b"\r\n")[0] for sock in waiting] == [b"HTTP/1.1 200 OK"] * 20
        _, err = exhausted.communicate("\n", timeout=120)
    finally:
        for sock in waiting:
            sock.close()
        exhausted.kill()
        exhausted.wait()
    assert len(err.splitlines()) <= 3, err[:2000]


def test_a_full_pool_makes_room_by_closing_the_longest_kept_connection(monkeypatch):
    from lumeplot.render.local_server import connections

    class Small(LocalServer):
        instance = None
        started = False
        port = find_available_port(6500)

    monkeypatch.setattr(connections, "connection_capacity", lambda: 2)
    small = Small()
    for attempt in range(3):
        try:
            small.run()  # a port taken since the search is searched past on the next attempt
            break
        except OSError:
            if attempt == 2:
                raise
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{Small.port}\r\n\r\n".encode()
    kept = [socket.create_connection(("127.0.0.1", Small.port), timeout=5) for _ in range(2)]

    def ask(sock):
        sock.sendall(request)
        answer = b""
        while not answer.endswith(b'{"id":"test"}') and (chunk := sock.recv(4096)):
            answer += chunk
        return answer.split(b" ", 2)[1]

    try:
        assert [ask(sock) for sock in kept] == [b"200", b"200"]
        # Both sit between requests and fill the pool: a new client is still answered,
        # in place of the one kept longest.
        assert requests.get(f"http://127.0.0.1:{Small.port}/", timeout=5).json() == {"id": "test"}
        assert kept[0].recv(4096) == b""
        assert ask(kept[1]) == b"200"
    finally:
        for sock in kept:
            sock.close()
        small._server.should_exit = True
        small.t.join(10)


def test_the_uvicorn_parts_the_server_builds_on_are_there(monkeypatch):
    from lumeplot.render.local_server import uvicorn_parts

    changed = uvicorn_parts.changed_parts()
    assert changed == [], (
        f"uvicorn {uvicorn_parts.VERSION} changed parts of its HTTP/1.1 protocol that the local chart server "
        f"builds on (lumeplot/render/local_server/uvicorn_parts.py): {', '.join(changed)}"
    )

    class Changed(uvicorn_parts.H11Protocol):
        def send_400_response(self, msg, status):
            pass

        def handle_events(self):
            pass

    monkeypatch.setattr(uvicorn_parts, "H11Protocol", Changed)
    assert uvicorn_parts.changed_parts() == [
        "H11Protocol.send_400_response(msg)",
        "H11Protocol.handle_events calling self.send_400_response",
        "H11Protocol.handle_events calling self.cycle = RequestResponseCycle",
    ]


def test_a_burst_of_half_sent_connections_is_admitted_only_up_to_the_headless_bound():
    from lumeplot.render.local_server import connections

    pool = connections.ConnectionPool(capacity=100)
    pairs = [socket.socketpair() for _ in range(connections.MAX_HEADLESS + 8)]
    try:
        for client, _ in pairs:
            client.sendall(b"GET / HTTP/1.1\r\nHost: 127")
        # Accepted within one turn of the loop: none of them has been made a connection yet.
        admitted = [not pool.refuses(served) for _, served in pairs]
        assert sum(admitted) == connections.MAX_HEADLESS
    finally:
        for client, served in pairs:
            client.close()
            served.close()


def test_a_connection_without_its_whole_head_is_closed_soon_and_a_slow_body_is_not(server, monkeypatch):
    from lumeplot.render.local_server import connections

    monkeypatch.setattr(connections, "REQUEST_TIMEOUT", 600.0)
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1")
        # Closed long before the time of a whole request, which would end this wait in a timeout.
        assert sock.recv(1024) == b""
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as sock:
        sock.sendall(b"POST /missing HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 4\r\n\r\nab" % server.port)
        time.sleep(1.5)
        sock.sendall(b"cd")
        assert sock.recv(1024).split(b" ")[0] == b"HTTP/1.1"
