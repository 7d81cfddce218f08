import base64
import os

import pytest
import requests

from lumeplot.render.local_server.utils import (
    add_share_data,
    claim_image_target,
    get_resource,
    register_image_target,
)

JS_DIR = os.path.join(
    os.path.dirname(__import__("lumeplot.render", fromlist=["x"]).__file__), "frontend", "dist", "js"
)

POST_ROUTES = [
    ("/function/test", {}),
    ("/function/js_call_python_function", {"event_id": "ep-any", "js_func_input": {}}),
    ("/function/js_result_save", {"event_id": "screen_size", "js_func_input": {"height": 1, "width": 1}}),
    ("/function/js_image_save", {"figname": "x.png", "base64_str": "data:image/png;base64,AAAA"}),
]


@pytest.mark.parametrize(
    "route, file_name",
    [
        ("/resources/echarts_js", "echarts.min.js"),
        ("/resources/echarts_gl_js", "echarts-gl.min.js"),
        ("/resources/dat_js", "dat.gui.min.js"),
        ("/resources/echarts_wc_js", "echarts-wordcloud.min.js"),
    ],
)
def test_script_routes_serve_the_package_files(base_url, route, file_name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    answer = requests.get(base_url + route, timeout=10)
    assert answer.status_code == 200
    assert "javascript" in answer.headers["content-type"]
    with open(os.path.join(JS_DIR, file_name), "rb") as handle:
        assert answer.content == handle.read()


def test_index_and_test_routes(base_url, post):
    assert requests.get(base_url + "/", timeout=10).json() == {"id": "test"}
    assert post("/function/test", {}).json() == {"test": "success"}


@pytest.mark.parametrize("route, body", POST_ROUTES)
@pytest.mark.parametrize("token", [None, "wrong-token", "t\u00f6ken"])
def test_post_without_the_token_is_refused(post, route, body, token):
    add_share_data("ep-any", {"func": lambda p, r: pytest.fail("callback ran"), "link_id": "x"})
    answer = post(route, body, token=token)
    assert answer.status_code == 403


def test_missing_body_gets_validation_answer(base_url, post):
    answer = post("/function/js_result_save", None)
    assert answer.status_code == 422


def test_result_save_creates_then_merges_screen_size(post):
    from lumeplot.render.local_server.local_storage import LocalStorage

    LocalStorage.resources.pop("screen_size", None)
    post("/function/js_result_save", {"event_id": "screen_size", "js_func_input": {"height": 500, "width": 700}})
    answer = post("/function/js_result_save", {"event_id": "screen_size", "js_func_input": {"width": 900}})
    assert answer.json() == {"info": "success"}
    assert get_resource("screen_size") == {"height": 500, "width": 900}
    post("/function/js_result_save", {"event_id": "screen_size", "js_func_input": 5})
    assert get_resource("screen_size") == 5


def test_result_save_refuses_ids_the_system_did_not_register(post):
    add_share_data("ep-victim", {"func": print, "link_id": "a"})
    answer = post("/function/js_result_save", {"event_id": "ep-victim", "js_func_input": {"func": "x"}})
    assert answer.status_code == 403
    assert get_resource("ep-victim")["func"] is print


def test_call_runs_the_registered_function_with_the_selection(post):
    calls = []

    def func(payload, record):
        calls.append((dict(payload), record))
        return f"<p>{payload['selected']}</p>"

    record = {"func": func, "link_id": "target", "owner": "panel"}
    add_share_data("ep-click", record)
    answer = post(
        "/function/js_call_python_function",
        {"event_id": "ep-click", "js_func_input": {"selected": "b"}},
    )
    assert answer.json() == {"link_id": "target", "html": "<p>b</p>"}
    assert calls == [({"selected": "b"}, record)]
    assert record["selected"] == "b"


def test_payload_cannot_replace_the_callable_link_or_owner_keys(post):
    def func(payload, record):
        return "registered"

    record = {"func": func, "link_id": "target", "owner": "panel"}
    add_share_data("ep-hijack", record)
    payload = {"selected": "a", "func": "print", "link_id": "elsewhere", "owner": "page"}
    answer = post("/function/js_call_python_function", {"event_id": "ep-hijack", "js_func_input": payload})
    assert answer.json() == {"link_id": "target", "html": "registered"}
    assert record == {"func": func, "link_id": "target", "owner": "panel", "selected": "a"}


def test_a_failing_callable_answers_500_without_a_trace(post):
    def failing(payload, record):
        raise ValueError("secret detail")

    add_share_data("ep-failing", {"func": failing, "link_id": "t"})
    answer = post("/function/js_call_python_function", {"event_id": "ep-failing", "js_func_input": {"selected": "a"}})
    assert answer.status_code == 500
    assert "secret detail" not in answer.text and "Traceback" not in answer.text


@pytest.mark.parametrize(
    "route, body, status, reason",
    [
        ("/function/js_call_python_function", [1, 2], 400, "the body must be a JSON object, got an array"),
        ("/function/js_call_python_function", {"event_id": "ep-unknown", "js_func_input": {}}, 404, "no callback"),
        ("/function/js_call_python_function", {"event_id": "ep-plain", "js_func_input": {}}, 404, "no callback"),
        ("/function/js_call_python_function", {"event_id": "ep-ok"}, 400, "the body lacks 'js_func_input'"),
        ("/function/js_call_python_function", {"event_id": "ep-ok", "js_func_input": [1]}, 400, "must be an object"),
        ("/function/js_call_python_function", {"event_id": 3, "js_func_input": {}}, 400, "'event_id' must be a string"),
        ("/function/js_result_save", "text", 400, "the body must be a JSON object, got a string"),
        ("/function/js_result_save", {"event_id": "screen_size"}, 400, "the body lacks 'js_func_input'"),
        ("/function/js_image_save", 7, 400, "the body must be a JSON object, got a number"),
        ("/function/js_image_save", {"figname": "x.png", "base64_str": 5}, 400, "'base64_str' must be a string"),
    ],
)
def test_malformed_callbacks_answer_4xx_with_a_reason(post, route, body, status, reason):
    calls = []
    add_share_data("ep-ok", {"func": lambda payload, record: calls.append(payload) or "", "link_id": "t"})
    add_share_data("ep-plain", [1, 2])
    answer = post(route, body)
    assert answer.status_code == status and reason in answer.json()["detail"]
    assert calls == []
    with pytest.raises(KeyError):
        get_resource("ep-unknown")


def _data_url(content):
    return "data:image/png;base64," + base64.b64encode(content).decode()


def test_image_is_written_only_to_the_registered_path_and_only_once(post, tmp_path):
    figname = str(tmp_path / "chart.png")
    target = register_image_target(figname)
    answer = post("/function/js_image_save", {"figname": figname, "base64_str": _data_url(b"\x89PNG-1")})
    assert answer.json() == {"info": "success"}
    assert target.arrived.is_set()
    assert (tmp_path / "chart.png").read_bytes() == b"\x89PNG-1"
    again = post("/function/js_image_save", {"figname": figname, "base64_str": _data_url(b"other")})
    assert again.status_code == 403
    assert (tmp_path / "chart.png").read_bytes() == b"\x89PNG-1"


@pytest.mark.parametrize("figname", ["../escape.png", "/tmp/lumeplot-not-registered.png", None, 7])
def test_image_route_refuses_unregistered_names(post, tmp_path, monkeypatch, figname):
    monkeypatch.chdir(tmp_path)
    answer = post("/function/js_image_save", {"figname": figname, "base64_str": _data_url(b"x")})
    assert answer.status_code == 403
    assert not os.path.exists(tmp_path.parent / "escape.png")
    assert not os.path.exists("/tmp/lumeplot-not-registered.png")


@pytest.mark.parametrize(
    "text, written",
    [
        ("data:image/png;base64," + base64.b64encode(b"abcd").decode().rstrip("="), b"abcd"),  # 4n + 2
        ("data:x,YW,Jj", b"abc"),  # later commas stay in the text and are skipped by the decoder
        ("no comma at all", b""),
    ],
)
def test_image_text_is_padded_and_decoded(post, tmp_path, text, written):
    figname = str(tmp_path / "pad.png")
    register_image_target(figname)
    assert post("/function/js_image_save", {"figname": figname, "base64_str": text}).status_code == 200
    assert (tmp_path / "pad.png").read_bytes() == written


def test_undecodable_image_keeps_the_existing_file_and_the_registration(post, tmp_path):
    figname = str(tmp_path / "keep.png")
    (tmp_path / "keep.png").write_bytes(b"old")
    register_image_target(figname)
    answer = post("/function/js_image_save", {"figname": figname, "base64_str": "data:x,AAAAA"})
    assert answer.status_code == 500
    assert (tmp_path / "keep.png").read_bytes() == b"old"
    assert claim_image_target(figname) is not None


def test_failed_write_is_reported_to_the_waiting_export(post, tmp_path):
    figname = str(tmp_path / "missing-folder" / "chart.png")
    target = register_image_target(figname)
    answer = post("/function/js_image_save", {"figname": figname, "base64_str": _data_url(b"x")})
    assert answer.status_code == 500
    assert target.arrived.is_set() and isinstance(target.error, OSError)


@pytest.mark.parametrize(
    "origin, extra, status",
    [
        ("http://localhost:8888", {}, 200),
        ("null", {}, 200),
        ("null", {"Access-Control-Request-Method": "PUT"}, 400),
        ("null", {"Access-Control-Request-Headers": "content-type,cookie"}, 400),
        ("http://evil.example", {"Access-Control-Request-Private-Network": "true"}, 400),
    ],
)
def test_preflight_allows_any_origin_without_credentials(base_url, origin, extra, status):
    headers = {
        "Origin": origin,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type,x-lumeplot-token",
        **extra,
    }
    answer = requests.options(base_url + "/function/js_call_python_function", headers=headers, timeout=10)
    assert answer.status_code == status
    assert answer.headers["access-control-allow-origin"] == "*"
    assert "access-control-allow-credentials" not in answer.headers
    assert "POST" in answer.headers["access-control-allow-methods"]


def test_template_and_route_name_the_same_dat_gui_build():
    from lumeplot.render.frontend import html_template
    from lumeplot.render.local_server.local_endpoints import general_endpoint

    assert html_template.DAT_GUI_FILE == general_endpoint.DAT_GUI_FILE
    assert os.path.exists(os.path.join(JS_DIR, general_endpoint.DAT_GUI_FILE))
