"""Routes through which a chart page calls back into this process."""

import base64
from collections.abc import Mapping

from fastapi import APIRouter, Body, HTTPException

from ..utils import (
    RESULT_IDS,
    add_share_data,
    claim_image_target,
    get_resource,
    is_image_target,
    update_resource,
)

js2py = APIRouter()

#: Payload entries a page may merge into a callback record; the record's
#: callable, link id and the registering caller's other entries stay as registered.
PAYLOAD_KEYS = ("selected",)


def _field(data, key, kind=None):
    """The entry `key` of a request body, refused with 400 when the body or the entry is malformed."""
    if not isinstance(data, Mapping):
        raise HTTPException(status_code=400, detail=f"the body must be a JSON object, got {_json_kind(data)}")
    if key not in data:
        raise HTTPException(status_code=400, detail=f"the body lacks {key!r}")
    value = data[key]
    if kind is not None and not isinstance(value, kind):
        expected = "an object" if kind is Mapping else "a string"
        raise HTTPException(status_code=400, detail=f"{key!r} must be {expected}, got {_json_kind(value)}")
    return value


def _json_kind(value):
    kinds = ((bool, "a boolean"), (int, "a number"), (float, "a number"), (str, "a string"), (list, "an array"))
    if value is None:
        return "null"
    return next((name for kind, name in kinds if isinstance(value, kind)), "an object")


def _record(event_id):
    try:
        record = get_resource(event_id)
    except KeyError:
        raise HTTPException(status_code=404, detail="no callback is registered under this event id") from None
    if not isinstance(record, Mapping) or "func" not in record or "link_id" not in record:
        raise HTTPException(status_code=404, detail="no callback is registered under this event id")
    return record


@js2py.post("/function/js_call_python_function")
async def js_call_python_function(data=Body(...)):
    """Run the callable registered under "event_id" with the page's selection."""
    event_id = _field(data, "event_id", str)
    payload = _field(data, "js_func_input", Mapping)
    selection = {key: payload[key] for key in PAYLOAD_KEYS if key in payload}
    record = _record(event_id)
    update_resource(event_id, selection)
    link_id = record["link_id"]
    func = record["func"]
    return {"link_id": link_id, "html": func(selection, record)}


@js2py.post("/function/js_result_save")
async def js_result_save(data=Body(...)):
    """Store a value that the page hands back under one of the known result ids."""
    payload = _field(data, "js_func_input")
    event_id = _field(data, "event_id")
    if event_id not in RESULT_IDS:
        raise HTTPException(status_code=403, detail="unknown result id")
    try:
        update_resource(event_id, payload)
    except Exception:
        add_share_data(event_id, payload)
    return {"info": "success"}


def _decode_data_url(text):
    body = ",".join(text.split(",")[1:])
    body += "=" * ((4 - len(body) % 4) % 4)
    return base64.b64decode(body)


@js2py.post("/function/js_image_save")
async def js_image_save(data=Body(...)):
    """Write an uploaded image to the file registered for its export."""
    figname = _field(data, "figname")
    text = _field(data, "base64_str", str)
    if not is_image_target(figname):
        raise HTTPException(status_code=403, detail="no image export is waiting under this name")
    content = _decode_data_url(text)
    target = claim_image_target(figname)
    if target is None:
        raise HTTPException(status_code=403, detail="no image export is waiting under this name")
    try:
        with open(target.path, "wb") as handle:
            handle.write(content)
    except OSError as error:
        target.error = error
        raise
    finally:
        target.arrived.set()
    return {"info": "success"}
