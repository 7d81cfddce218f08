"""A page whose widgets never get their state from the kernel says so, in headless Chromium.

The kernel answers the widget manager's request for every widget's state only after the manager
has given up on it, and then leaves one widget's own request unanswered: the page's widget stays
at "Loading widget..." with the kernel alive and idle, as a page under heavy load did.
"""

import nbformat

from voila_pages import wait_script

from vantor.dashboard.serve import KERNEL_STATES, WIDGET_LOADING, WIDGETS_WAITING

_KERNEL_LOSES_A_REPLY = r'''
import time

import ipywidgets as widgets
from IPython.display import display
from ipywidgets import Widget

_answer = Widget._handle_control_comm_msg.__func__


def _late(cls, msg):
    time.sleep(6)  # past the 4 s the widget manager waits for this answer
    _answer(cls, msg)


Widget._handle_control_comm_msg = classmethod(_late)


class Mute(widgets.Label):
    def _handle_msg(self, msg):
        if msg["content"]["data"].get("method") != "request_state":
            super()._handle_msg(msg)


display(widgets.VBox([widgets.Label("drawn"), Mute("never")]))
'''

_NOTE = "const n = document.getElementById('vantor-widgets-waiting'); return n && n.textContent;"


def test_widgets_that_never_load_are_told_with_their_place_and_the_kernel_state(voila, chromium):
    folder, base_url = voila
    page = nbformat.v4.new_notebook()
    page.cells = [nbformat.v4.new_markdown_cell("## Waiting panel"), nbformat.v4.new_code_cell(_KERNEL_LOSES_A_REPLY)]
    page.metadata["kernelspec"] = {"name": "python3", "display_name": "test", "language": "python"}
    nbformat.write(page, folder + "/waiting.ipynb")
    chromium.get(base_url + "/voila/render/waiting.ipynb")
    note = wait_script(chromium, _NOTE, timeout=120)
    assert note == WIDGETS_WAITING.format(count=1, where='"Waiting panel"', kernel=KERNEL_STATES["idle"])
    assert chromium.execute_script(
        "return Array.from(document.querySelectorAll('div')).filter(d => d.textContent === arguments[0]).length",
        WIDGET_LOADING) >= 1
    assert "drawn" not in chromium.execute_script("return document.body.innerText")
