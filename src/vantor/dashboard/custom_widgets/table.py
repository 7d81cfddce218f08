"""Tables of the dashboard: plain tables of rows of cells, and paged tables of records."""

import ipyvuetify as v
import traitlets

from ._protocol import ButtonClicks, Hideable, RowClicks, call_handler

__all__ = [
    "VantorSimpleTable",
    "VantorRegisterTable",
    "VantorRowSelectableTable",
    "VantorRegisteredTable",
    "VantorDatasetTable",
    "VantorSelectDatasetTable",
    "VantorRegisterDataTable",
    "VantorRegisteredDataTable",
]

_HEAD_CELLS = '<th v-for="(header, h) in headers" :key="h" class="text-left">{{ header }}</th>'
_ROW_CELLS = '<td v-for="(cell, c) in row" :key="c">{{ cell }}</td>'


def _parameter_dialog(key):
    """A dialog showing the parameter table ``item_to_edit[key]`` (empty when there is none)."""
    entry = f"(item_to_edit[{key}] || {{}})"
    return f"""
      <v-dialog width="500px">
        <template v-slot:activator="{{ on, attrs }}">
          <v-btn class="mx-2" icon v-bind="attrs" v-on="on">
            <v-icon color="blue">mdi-file-document-box-search-outline</v-icon>
          </v-btn>
        </template>
        <v-card>
          <v-card-title class="text-h5 grey lighten-2" style="padding-left: 10px">Model Parameters:</v-card-title>
          <v-divider></v-divider>
          <v-simple-table :class="class_" :style="style_">
            <template v-slot:default>
              <thead><tr>
                <th v-for="(title, t) in {entry}.headers || []" :key="t" class="text-left">{{{{ title }}}}</th>
              </tr></thead>
              <tbody>
                <tr v-for="(prow, p) in {entry}.desserts || []" :key="p">
                  <td v-for="(pcell, q) in prow" :key="q">{{{{ pcell }}}}</td>
                </tr>
              </tbody>
            </template>
          </v-simple-table>
        </v-card>
      </v-dialog>"""


def _model_table(action_title, action_button):
    return f"""
<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead><tr>{_HEAD_CELLS}<th>Parameters</th><th>{action_title}</th></tr></thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r">
          {_ROW_CELLS}
          <td>{_parameter_dialog("row[0]")}
          </td>
          <td>{action_button}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
"""


class _RowsOfCells(v.VuetifyTemplate):
    headers = traitlets.List().tag(sync=True)
    desserts = traitlets.List().tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)


class VantorSimpleTable(_RowsOfCells):
    """A header row of titles above one row per element of ``desserts``."""

    dense = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return f"""
<template>
  <v-simple-table :class="class_" :style="style_" :dense="dense">
    <template v-slot:default>
      <thead><tr>{_HEAD_CELLS}</tr></thead>
      <tbody><tr v-for="(row, r) in desserts" :key="r">{_ROW_CELLS}</tr></tbody>
    </template>
  </v-simple-table>
</template>
"""


class VantorRowSelectableTable(RowClicks, _RowsOfCells):
    """Clickable rows; the row at ``selected_idx`` is highlighted, a click sends its position."""

    selected_idx = traitlets.Int(0).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return f"""
<template>
  <v-simple-table :class="class_" :style="style_">
    <template v-slot:default>
      <thead><tr>{_HEAD_CELLS}</tr></thead>
      <tbody>
        <tr v-for="(row, r) in desserts" :key="r" :class="r === selected_idx ? 'selected' : ''"
          @click="click_row(r)">
          <td v-for="(cell, c) in row" :key="c" class="simple-row" style="height: 40px !important">{{{{ cell }}}}</td>
        </tr>
      </tbody>
    </template>
  </v-simple-table>
</template>
"""


class VantorRegisterTable(ButtonClicks, Hideable, _RowsOfCells):
    """Trained models: each row ends in a parameters dialog and a register button."""

    item_to_edit = traitlets.Dict().tag(sync=True)
    disable_click = traitlets.Bool(False).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _model_table(
            "Register",
            '<v-btn class="mx-0" icon :disabled="disable_click" @click="click_btn(row)">'
            '<v-icon color="blue">mdi-file-edit-outline</v-icon></v-btn>',
        )


class VantorRegisteredTable(ButtonClicks, Hideable, _RowsOfCells):
    """Registered models: each row ends in a parameters dialog and a delete button."""

    item_to_edit = traitlets.Dict().tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _model_table(
            "Delete",
            '<v-btn class="mx-0" icon @click="click_btn(row)"><v-icon color="red">mdi-delete</v-icon></v-btn>',
        )


def _data_table(options, slots):
    return f"""
<template>
  <v-data-table :headers="headers" :items="items || []" :items-per-page="5" :class="class_"
    :style="style_" {options}>{slots}
  </v-data-table>
</template>
"""


_DELETE_ITEM_SLOT = """
    <template v-slot:item.delete="{ item }">
      <v-icon color="red" @click="delete_item(item)">mdi-delete</v-icon>
    </template>"""


class _Records(v.VuetifyTemplate):
    headers = traitlets.List().tag(sync=True)
    items = traitlets.List(default_value=None, allow_none=True).tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)


class _DeletableRecords(_Records):
    handle_delete_item = None

    def vue_delete_item(self, item=None):
        call_handler(self.handle_delete_item, item)


class VantorDatasetTable(_DeletableRecords):
    """Data sets, five a page, with a delete icon in the "delete" column."""

    @traitlets.default("template")
    def _template(self):
        return _data_table('item-key="name"', _DELETE_ITEM_SLOT)


class VantorSelectDatasetTable(_DeletableRecords):
    """Data sets with a single-row selection; ticking or clearing a row reports it."""

    selected = traitlets.List().tag(sync=True)
    handle_select_dataset_func = None

    def vue_select_dataset(self, ds=None):
        call_handler(self.handle_select_dataset_func, ds)

    @traitlets.default("template")
    def _template(self):
        return _data_table(
            'show-select single-select item-key="name" :value="selected" '
            '@item-selected="select_dataset($event)"',
            _DELETE_ITEM_SLOT,
        )


class _SortedRecords(ButtonClicks, _Records):
    sort_metric = traitlets.Unicode().tag(sync=True)
    sort_asc = traitlets.Bool(True).tag(sync=True)
    disable_btn = traitlets.Bool(False).tag(sync=True)


# The data table's descending flag follows ``sort_asc``: true puts the largest value first.
_SORTING = ':sort-desc="sort_asc" :sort-by="sort_metric"'


class VantorRegisterDataTable(_SortedRecords):
    """Search results, five a page, with a register icon in the "register" column."""

    @traitlets.default("template")
    def _template(self):
        return _data_table(_SORTING, """
    <template v-slot:item.register="{ item }">
      <v-icon color="blue" :disabled="disable_btn" @click="click_btn(item)">mdi-file-edit-outline</v-icon>
    </template>""")


class VantorRegisteredDataTable(_SortedRecords):
    """Registered models, five a page, with a parameters dialog and a delete icon per row."""

    item_to_edit = traitlets.Dict().tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _data_table(_SORTING, f"""
    <template v-slot:item.param="{{ item }}">{_parameter_dialog("item.Model")}
    </template>
    <template v-slot:item.delete="{{ item }}">
      <v-icon color="red" :disabled="disable_btn" @click="click_btn(item)">mdi-delete</v-icon>
    </template>""")
