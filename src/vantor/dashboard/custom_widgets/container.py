"""A grey card framing one dashboard view: a navigation drawer and a widget beside it."""

import ipyvuetify as v
import ipywidgets as widgets
import traitlets

from ._protocol import call_handler

__all__ = ["PanelContainerWidget"]


class PanelContainerWidget(v.VuetifyTemplate):
    """Drawer with logo, title, data-set select and menu; ``right_widget`` shown beside it."""

    title = traitlets.Unicode("Panel", allow_none=True).tag(sync=True)
    menus = traitlets.List().tag(sync=True)
    settings = traitlets.List().tag(sync=True)
    active_menu = traitlets.Int(0, allow_none=True).tag(sync=True)
    navigator_height = traitlets.Unicode("600px", allow_none=True).tag(sync=True)
    show_dataset_selection = traitlets.Bool(True, allow_none=True).tag(sync=True)
    datasets = traitlets.List().tag(sync=True)
    selected_dataset = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    disable_dataset_selection = traitlets.Bool(False, allow_none=True).tag(sync=True)
    right_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)
    logo_widget = traitlets.Any(None, allow_none=True).tag(sync=True, **widgets.widget_serialization)

    handle_select_dataset_func = None
    handle_switch_tab = None

    def vue_select_dataset(self, dataset=None):
        call_handler(self.handle_select_dataset_func, dataset)

    def vue_click_menu(self, menu_idx):
        call_handler(self.handle_switch_tab, menu_idx)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-card :height="navigator_height" style="margin: 0px 1px 1px 1px;" class="m-1" color="#F4F4F4">
    <v-navigation-drawer absolute permanent left width="21%">
      <template v-slot:prepend>
        <v-list-item>
          <v-list-item-avatar><jupyter-widget v-if="logo_widget" :widget="logo_widget"></jupyter-widget></v-list-item-avatar>
          <v-list-item-content><v-list-item-title>{{ title }}</v-list-item-title></v-list-item-content>
        </v-list-item>
      </template>
      <v-divider></v-divider>
      <v-container v-if="show_dataset_selection" class="pb-0">
        <v-subheader class="pl-0" style="height: 30px;">Dataset</v-subheader>
        <v-select :items="datasets" v-model="selected_dataset" label="Select Dataset"
          :disabled="disable_dataset_selection" outlined dense class="m-0"
          @change="select_dataset(selected_dataset)"></v-select>
      </v-container>
      <template v-if="menus.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item-group v-model="active_menu" active-class="" color="primary">
            <v-list-item v-for="(menu, m) in menus" :key="m" link @click="click_menu(m)">
              <v-list-item-icon><v-icon>{{ menu.icon }}</v-icon></v-list-item-icon>
              <v-list-item-title>{{ menu.text }}</v-list-item-title>
            </v-list-item>
          </v-list-item-group>
        </v-list>
      </template>
      <template v-if="settings.length">
        <v-divider></v-divider>
        <v-list dense>
          <v-list-item link>
            <v-list-item-icon><v-icon>mdi-check</v-icon></v-list-item-icon>
            <v-list-item-title>title</v-list-item-title>
          </v-list-item>
        </v-list>
      </template>
    </v-navigation-drawer>
    <div :style="{ height: navigator_height, marginLeft: '21%', overflowY: 'scroll', padding: '5px' }">
      <jupyter-widget v-if="right_widget" :widget="right_widget"></jupyter-widget>
    </div>
  </v-card>
</template>
"""
