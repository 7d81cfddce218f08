"""Browser of what the tracking store holds: an index table and detail views with a trail."""

import ipyvuetify as v
import traitlets

from ._protocol import call_handler

__all__ = ["RegistryWidget"]

INDEX_PAGE = "All"
DETAIL_PAGE = "view"

# (column value, colour, icon, row flag that disables it, template call)
_ACTION_CELLS = (
    ("view_detail", "blue", "mdi-eye-outline", "disable_detail", "view_detail"),
    ("view_processing", "blue", "mdi-eye-outline", "disable_processing", "view_processing"),
    ("view_model", "blue", "mdi-eye-outline", "disable_model", "view_model"),
    ("view_testsuite", "blue", "mdi-eye-outline", "disable_testsuite", "view_testsuite"),
    ("delete", "red", "mdi-delete", "disable_delete", "delete_item"),
)


def _table():
    slots = "".join(
        f"""
      <template v-slot:item.{column}="{{ item }}">
        <v-icon color="{colour}" :disabled="!!item.{flag}" @click="{call}(item)">{icon}</v-icon>
      </template>"""
        for column, colour, icon, flag, call in _ACTION_CELLS
    )
    return f"""
    <v-data-table class="elevation-1" :headers="headers" :items="items || []" :items-per-page="5">{slots}
    </v-data-table>"""


class RegistryWidget(v.VuetifyTemplate):
    """Index view while ``page`` is "All", else the detail view; the owner fills both."""

    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    item = traitlets.Any(None, allow_none=True).tag(sync=True)
    title = traitlets.Unicode("Datasets").tag(sync=True)
    page = traitlets.Unicode(INDEX_PAGE, allow_none=True).tag(sync=True)
    breadcrumbs = traitlets.List(allow_none=True).tag(sync=True)

    handle_go_back = None
    handle_link_data_item = None
    handle_view_detail_item = None
    handle_view_processing_item = None
    handle_view_model_item = None
    handle_view_testsuite_item = None
    handle_delete_item = None

    def _open(self, item, handler):
        self.item = item
        self.page = DETAIL_PAGE
        call_handler(handler, item)

    def vue_view_detail(self, item=None):
        self._open(item, self.handle_view_detail_item)

    def vue_view_processing(self, item=None):
        self._open(item, self.handle_view_processing_item)

    def vue_view_model(self, item=None):
        self._open(item, self.handle_view_model_item)

    def vue_view_testsuite(self, item=None):
        self._open(item, self.handle_view_testsuite_item)

    def vue_link_data(self, item=None):
        self._open(item, self.handle_link_data_item)

    def vue_delete_item(self, item=None):
        call_handler(self.handle_delete_item, item)

    def vue_go_back(self, page=None):
        self.page = page
        call_handler(self.handle_go_back, page)

    @traitlets.default("template")
    def _template(self):
        table = _table()
        return f"""
<template>
  <div>
    <div v-if="page === 'All'">{table}
    </div>
    <v-card v-else>
      <v-breadcrumbs :items="breadcrumbs || []" divider="/">
        <template v-slot:item="{{ item }}">
          <v-breadcrumbs-item :disabled="item.disabled" @click="go_back(item.text)">{{{{ item.text }}}}</v-breadcrumbs-item>
        </template>
      </v-breadcrumbs>
      <div style="padding: 0px 20px 20px 20px">
        <h3 style="margin-bottom: 10px">{{{{ title }}}}</h3>{table}
      </div>
    </v-card>
  </div>
</template>
"""
