"""The dashboard's file picker: the chosen files stay in the browser, the kernel sees their
descriptions in ``file_info``."""

import ipyvuetify as v
import traitlets

from ._protocol import ChangeRegistration

__all__ = ["VantorFileInput"]


class VantorFileInput(ChangeRegistration, v.VuetifyTemplate):
    """A Vuetify file input whose selection is described in ``file_info``."""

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

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <div>
    <v-file-input v-model="myfiles" show-size show-counter outlined clearable dense chips
      :disabled="disabled" :multiple="multiple" :counter="multiple" :webkitdirectory="directory"
      :directory="directory" :accept="accept" :class="class_" :style="style_" :loading="loading"
      :hide-details="hide_details" :show-size="show_size" :placeholder="placeholder"></v-file-input>
    <v-progress-linear v-if="show_progress" :value="total_progress"
      :indeterminate="progress_indeterminate"></v-progress-linear>
  </div>
</template>
"""
