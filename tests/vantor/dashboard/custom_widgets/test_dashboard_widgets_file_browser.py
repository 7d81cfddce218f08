"""The upload widget's own script in Voila and headless Chromium: a real file chosen and read."""

import hashlib
import os

import pytest

from voila_pages import wait_script

PAGE = r'''
import hashlib
import ipywidgets as widgets
from IPython.display import display
from vantor.dashboard.custom_widgets import VantorFileInput

picker = VantorFileInput(show_size=True, multiple=False, class_="picker")
status = widgets.Label("idle")
button = widgets.Button(description="Read file")
reads = []

def read(_):
    data = picker.get_files()[0]["file_obj"].read()
    reads.append(len(data))
    status.value = f"read {len(reads)}: {len(data)} {hashlib.sha256(data).hexdigest()}"

button.on_click(read)
display(widgets.VBox([picker, button, status]))
'''


@pytest.fixture(scope="module")
def upload_file(tmp_path_factory):
    data = os.urandom(5 * 1024 * 1024)
    folder = str(tmp_path_factory.mktemp("upload"))
    path = os.path.join(folder, "sample.bin")
    with open(path, "wb") as handle:
        handle.write(data)
    return path, data


def test_chosen_file_is_shown_and_read_twice(voila, notebook, chromium, console_errors, upload_file):
    from selenium.webdriver.common.by import By

    folder, base_url = voila
    notebook(folder, "upload.ipynb", PAGE)
    chromium.get(base_url + "/voila/render/upload.ipynb")
    wait_script(chromium, "return document.querySelector('.picker input[type=file]')", timeout=120)
    path, data = upload_file
    chromium.find_element(By.CSS_SELECTOR, ".picker input[type=file]").send_keys(path)
    chip = wait_script(chromium, "const c = document.querySelector('.picker .v-chip'); return c && c.innerText")
    assert chip.strip() == "sample.bin (5.2 MB)"
    digest = hashlib.sha256(data).hexdigest()
    for n in (1, 2):
        chromium.execute_script(
            "Array.from(document.querySelectorAll('button')).find(b => b.innerText.includes('Read file')).click()")
        wait_script(chromium, f"return document.body.innerText.includes('read {n}: {len(data)} {digest}')")
    assert console_errors(chromium) == []
