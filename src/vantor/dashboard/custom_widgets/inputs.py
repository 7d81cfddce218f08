"""Number, range, chip and multiple-choice inputs of the dashboard's forms."""

import ipyvuetify as v
import traitlets

from ._protocol import ChangeEvents, Hideable, take_shown_value

__all__ = ["VantorNumberField", "VantorRangeSlider", "VantorChipSelect", "VantorMultiSelect"]


class _Input(ChangeEvents, Hideable, v.VuetifyTemplate):
    """Traits every input shares."""

    label = traitlets.Unicode().tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    dense = traitlets.Bool(True).tag(sync=True)
    class_ = traitlets.Unicode().tag(sync=True)
    style_ = traitlets.Unicode().tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)

    def vue_keep_input(self, data):
        """Every edit in the page: its value, at once (see `take_shown_value`)."""
        take_shown_value(self, data)


class _Choices(_Input):
    """Traits of the two multiple-choice comboboxes."""

    items = traitlets.List().tag(sync=True)
    max_display = traitlets.Int(6).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)


class VantorNumberField(_Input):
    """A number box; its value travels as text, as typed."""

    v_model = traitlets.Unicode().tag(sync=True)
    min = traitlets.Any().tag(sync=True)
    max = traitlets.Any().tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)
    outlined = traitlets.Bool(True).tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-text-field type="number" v-model="v_model" :label="label" :min="min" :max="max" :step="step"
    :outlined="outlined" :dense="dense" :hide-details="hide_details" :class="class_" :style="style_"
    :disabled="disabled" @input="keep_input($event)" @change="change_func(v_model)"></v-text-field>
</template>
"""


class VantorRangeSlider(_Input):
    """A two-ended slider with a number box at each end."""

    v_model = traitlets.List().tag(sync=True)
    min = traitlets.Float(0).tag(sync=True)
    max = traitlets.Float(1).tag(sync=True)
    step = traitlets.Float(0.1).tag(sync=True)

    # A box replaces the whole pair, so that the change reaches the kernel as a new list.
    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-range-slider v-model="v_model" :label="label" :min="min" :max="max" :step="step"
    :hide-details="hide_details" :dense="dense" :class="class_" :style="style_" :disabled="disabled"
    @change="change_func(v_model)">
    <template v-slot:prepend>
      <v-text-field :value="v_model[0]" @change="v_model = [Number($event), v_model[1]]" type="number"
        style="width: 70px" outlined dense hide-details single-line :step="step"></v-text-field>
    </template>
    <template v-slot:append>
      <v-text-field :value="v_model[1]" @change="v_model = [v_model[0], Number($event)]" type="number"
        style="width: 70px" outlined hide-details single-line :step="step"></v-text-field>
    </template>
  </v-range-slider>
</template>
"""


class VantorChipSelect(_Choices):
    """A multiple choice shown as chips, with a count of the chips not shown."""

    v_model = traitlets.Any().tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-combobox v-model="v_model" :items="items" :label="label" :hide-details="hide_details"
    :dense="dense" :outlined="outlined" :class="class_" :disabled="disabled"
    solo chips clearable multiple @input="keep_input($event)" @change="change_func(v_model)">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <v-chip v-if="index < max_display" v-bind="attrs" :input-value="selected" color="primary" small close
        @click="select"
        @click:close="v_model = v_model.filter(chosen => chosen !== item); keep_input(v_model); change_func(v_model)"
        ><strong>{{ item }}</strong>&nbsp;</v-chip>
      <span v-if="index === max_display" class="grey--text text-caption align-self-center"
        >(+{{v_model.length - max_display }} others)</span>
    </template>
  </v-combobox>
</template>
"""


class VantorMultiSelect(_Choices):
    """A multiple choice shown as entries cut to ``max_text_length`` characters."""

    v_models = traitlets.Any().tag(sync=True)
    max_text_length = traitlets.Int(8).tag(sync=True)
    clearable = traitlets.Bool(True).tag(sync=True)
    # Entry -> version shown after the entry's text, as " (version <n>)", both among the chosen
    # entries and in the drop-down list; the entries themselves (items, v_models) stay as given.
    versions = traitlets.Dict().tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-combobox v-model="v_models" :items="items" :label="label" :hide-details="hide_details"
    :dense="dense" :outlined="outlined" :clearable="clearable" :class="class_" :disabled="disabled"
    multiple @change="change_func(v_models)">
    <template v-slot:selection="{ attrs, item, index, select, selected }">
      <span>
        <span v-if="index < max_display" class="align-self-center"
          >&nbsp;{{ String(item).length > max_text_length ? String(item).slice(0, max_text_length) + '...' : item }}{{
          versions[item] ? ' (version ' + versions[item] + ')' : '' }}&nbsp;</span>
        <span v-if="index === max_display" class="grey--text text-caption align-self-center"
          >(+{{v_models.length - max_display }})</span>
      </span>
    </template>
    <template v-slot:item="{ parent, item, attrs }">
      <v-list-item-action>
        <v-simple-checkbox :value="attrs.inputValue" :ripple="false" @input="parent.$emit('select', item)">
        </v-simple-checkbox>
      </v-list-item-action>
      <v-list-item-content>
        <v-list-item-title>{{ item }}{{ versions[item] ? ' (version ' + versions[item] + ')' : '' }}</v-list-item-title>
      </v-list-item-content>
    </template>
  </v-combobox>
</template>
"""
