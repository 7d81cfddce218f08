"""Hostile POSTs on loopback: the token is checked and the size bounded before the body is read."""

import socket

import pytest
import requests

from lumeplot.render.local_server.local_endpoints import security
from lumeplot.render.local_server.utils import TOKEN_HEADER, get_server_token

ROUTES = ["/function/test", "/function/js_call_python_function", "/function/js_result_save", "/function/js_image_save"]


def _raw_request(server, head_lines, body=b""):
    """Send a request by hand and return the status line of the answer.

    Only the bytes given are sent: a server that waited for the rest of a
    declared body would not answer within the time-out.
    """
    head = "\r\n".join(["POST /function/test HTTP/1.1", f"Host: 127.0.0.1:{server.port}", *head_lines, "", ""])
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(head.encode("latin-1") + body)
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


@pytest.mark.parametrize("route", ROUTES)
def test_a_malformed_body_without_the_token_gets_403(base_url, route):
    answer = requests.post(
        base_url + route, data=b"{not json", headers={"Content-Type": "application/json"}, timeout=10
    )
    assert answer.status_code == 403


def test_refusals_carry_the_cors_header(base_url):
    answer = requests.post(base_url + "/function/test", json={}, headers={"Origin": "null"}, timeout=10)
    assert answer.status_code == 403
    assert answer.headers["access-control-allow-origin"] == "*"


def test_a_large_declared_body_without_the_token_is_refused_unread(server):
    status = _raw_request(server, ["Content-Type: application/json", f"Content-Length: {50 * 1024 * 1024}"])
    assert " 403 " in status


@pytest.mark.parametrize("length", [security.MAX_BODY_BYTES + 1, 70 * 1024 * 1024])
def test_a_declared_body_over_the_limit_gets_413_unread(server, length):
    token = f"{TOKEN_HEADER}: {get_server_token()}"
    status = _raw_request(server, [token, "Content-Type: application/json", f"Content-Length: {length}"])
    assert " 413 " in status


def test_a_chunked_body_is_counted_as_it_arrives(server, monkeypatch):
    monkeypatch.setattr(security, "MAX_BODY_BYTES", 1000)
    token = f"{TOKEN_HEADER}: {get_server_token()}"
    chunk = b'"' + b"x" * 1400 + b'"'
    body = f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n0\r\n\r\n"
    status = _raw_request(server, [token, "Content-Type: application/json", "Transfer-Encoding: chunked"], body)
    assert " 413 " in status


def test_a_body_within_the_limit_still_reaches_the_route(post, monkeypatch):
    monkeypatch.setattr(security, "MAX_BODY_BYTES", 1000)
    assert post("/function/test", {"pad": "x" * 900}).json() == {"test": "success"}
    assert post("/function/test", {"pad": "x" * 1000}).status_code == 413
