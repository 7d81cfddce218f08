"""Routes through which a chart page calls back into this process."""

import base64
from collections.abc import Mapping

from fastapi import APIRouter, Body, Depends, HTTPException

from ..utils import (
    RESULT_IDS,
    add_share_data,
    claim_image_target,
    get_resource,
    is_image_target,
    update_resource,
)
from .security import require_token

js2py = APIRouter()

#: Payload entries a page may merge into a callback record; the record's
#: callable, link id and the registering caller's other entries stay as registered.
PAYLOAD_KEYS = ("selected",)


def _selection(payload):
    if not isinstance(payload, Mapping):
        raise TypeError(f"the event payload must be an object, got {type(payload).__name__}")
    return {key: payload[key] for key in PAYLOAD_KEYS if key in payload}


@js2py.post("/function/js_call_python_function", dependencies=[Depends(require_token)])
async def js_call_python_function(data=Body(...)):
    """Run the callable registered under "event_id" with the page's selection."""
    event_id = data["event_id"]
    selection = _selection(data["js_func_input"])
    record = get_resource(event_id)
    update_resource(event_id, selection)
    link_id = record["link_id"]
    func = record["func"]
    return {"link_id": link_id, "html": func(selection, record)}


@js2py.post("/function/js_result_save", dependencies=[Depends(require_token)])
async def js_result_save(data=Body(...)):
    """Store a value that the page hands back under one of the known result ids."""
    payload = data["js_func_input"]
    event_id = data["event_id"]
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


@js2py.post("/function/js_image_save", dependencies=[Depends(require_token)])
async def js_image_save(data=Body(...)):
    """Write an uploaded image to the file registered for its export."""
    figname = data["figname"]
    text = data["base64_str"]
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
