"""`BasePanel`: the frame every dashboard panel stands on.

A panel is one widget: a navigator drawer on the left (logo, title, selects, tab list,
settings of the current tab, extra buttons) and a result area on the right whose output slot
shows the current tab. Each tab has a record in `switch_dict` (key order = tab order):
`panel_func`, `update_func`, `icon`, `display_name`, `output_area`, `latest_result` and, once
its settings were shown, `setting_widgets`. Settings are parameter descriptions in `param_dict`
(tab key -> parameter key -> description); their values travel from the widgets as text and become
typed only through the type their setting declares.
"""

import contextlib
import functools
import sys
import threading
import time

import ipyvue
import ipyvuetify as v
from IPython.display import display

from vantor.dashboard.custom_widgets.page_focus import PageFocus
from vantor.dashboard.panels.component import get_param_widget, load_icons
from vantor.dashboard.panels.css import apply_css
from vantor.dashboard.panels.event_guard import guard_panel_events
from vantor.dashboard.panels.utils import (
    captured,
    dataset_info,
    get_screen_size,
    latest_versions_trained_on,
    reported_screen_size,
)
from vantor.utils.constants import VANTOR_DATASET_TAG
from vantor.utils.state import stamp_of

_NO_VALUE = ("All Features", "None")
# A run that lasts longer than this many seconds has its indicator count the seconds so far,
# refreshed every `RUNNING_TICK` seconds, so a long wait is told from a hang.
RUNNING_COUNT_AFTER = 3
RUNNING_TICK = 1.0
# The least height that a card's padding leaves the chart in it.
MIN_CHART_HEIGHT = 350


def _in_colab():
    return "google.colab" in sys.modules


def _items(text):
    return text.split(",")


# How a setting's type reads in a message about a value it cannot take.
_TYPE_WORDS = {int: "a whole number", float: "a number"}


def error_message(error):
    """The one line a panel shows for a failed handler: the error's own text, else its kind."""
    text = str(error).strip()
    if isinstance(error, KeyError) and len(error.args) == 1:
        text = str(error.args[0])
    return text or type(error).__name__


def handler_alert(error):
    """The alert that stands in a panel's result area for a handler that failed."""
    return v.Alert(type="error", dense=True, dismissible=True, children=[error_message(error)])


def setting_bounds(spec):
    """The least and the greatest value a numeric setting takes (the ``min`` and ``max`` of its
    number field), or None for a setting of choices or text."""
    info = spec.get("info")
    if isinstance(info, dict) and "min" in info and "max" in info:
        return info["min"], info["max"]
    return None


def typed_setting(spec, value):
    """The typed value of a setting's text, or a ValueError naming the setting and what it
    takes: the type it needs, or the range a number must lie in."""
    label = spec.get("label", "The setting")
    try:
        typed = BasePanel.render_param(value, spec["type"])
    except (TypeError, ValueError):
        wanted = _TYPE_WORDS.get(spec["type"], getattr(spec["type"], "__name__", str(spec["type"])))
        raise ValueError(f'{label} needs {wanted}; got "{value}"') from None
    bounds = setting_bounds(spec)
    if bounds is not None and isinstance(typed, (int, float)) and not bounds[0] <= typed <= bounds[1]:
        raise ValueError(f'{label} must be from {bounds[0]} to {bounds[1]}; got "{value}"')
    return typed


_RELOADED_BEFORE_REGISTER = (
    "The chosen model has a new version in the store (registered on this page or another): the tabs "
    "now show it, and nothing was registered. Register again to file these results.")


_REGISTERED = "TestSuite Registered"
_NOTHING_NEW = "Nothing new to register: these results are registered already."


def store_moved(experiment):
    """Tell the experiment's other open panels that the store holds other models than a panel
    showed: registered, replaced or deleted on another page. They catch up too, so that no
    select of the page still names a version the store replaced."""
    moved = getattr(experiment, "models_changed", None)
    if moved is not None:  # a hub follows its open panels; a stand-in need not
        moved()


# A page shown again tells each of its panels; the first one marks them all at once, and the
# others within this many seconds need not mark them again.
_MARKED_TOGETHER = 2.0


def mark_open_panels(experiment, at_most_every=None):
    """Mark the results of every open panel of the experiment's page "Out of date" where the store
    holds other versions of the models they were made from, before any of them recomputes: one
    panel's recompute takes seconds, the check of the store a few hundredths of one. With
    `at_most_every` (seconds), a pass that came as soon after the last one is left out."""
    open_panels = getattr(experiment, "open_panels", None)
    if open_panels is None:  # a hub follows its open panels; a stand-in need not
        return
    if at_most_every is not None:
        now = time.monotonic()
        if now - experiment.__dict__.get("_marked_at", -at_most_every) < at_most_every:
            return
        experiment.__dict__["_marked_at"] = now
    for panel in open_panels():
        try:
            panel.mark_if_replaced()
        except Exception as error:  # one panel's failure must not keep the others unmarked
            panel.show_failure(error)


def _registered_name(model_name):
    """A loaded model's name without its "-<version>" suffix."""
    return "-".join(model_name.split("-")[:-1])


def _guarding_events(show_panel):
    @functools.wraps(show_panel)
    def shown(self, *args, **kwargs):
        whole = show_panel(self, *args, **kwargs)
        guard_panel_events(self)
        self._handed_out = True
        return whole

    shown.guards_events = True
    return shown


class BasePanel:
    """The frame of a dashboard panel: layout, tab protocol, settings, selects, registration.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment. The panel reads its data set object until it changes data:
        a panel that loads another data set, or changes the one it shows (a feature type, a
        reset of its preparation), does so on a data set of its own, so the other panels and
        the notebook keep theirs as they are.
    panel_height : int, optional
        Fixed minimum height of the panel in pixels; by default the drawer's estimated height.
    overflow_y : str, default "visible"
        Vertical overflow of the result area (a CSS value).
    data_select_disable : bool, default False
        Show the data-set select disabled (and, for unsplit data, offer unsplit data only).
    param_dict : dict, optional
        Tab key -> parameter key -> parameter spec.
    """

    #: Put before each tab's name in the names its results are registered under, where another
    #: panel's tabs have the same names.
    result_prefix = ""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # The handlers a shown panel's widgets hold run in the guard: a value their widget cannot
        # hold is refused in the panel's words, and nothing leaves a handler.
        if "show_panel" in vars(cls) and not getattr(vars(cls)["show_panel"], "guards_events", False):
            cls.show_panel = _guarding_events(vars(cls)["show_panel"])

    def __init__(self, experiment, panel_height: int = None, overflow_y: str = "visible",
                 data_select_disable: bool = False, param_dict: dict = None):
        self.experiment = experiment
        self.ds = experiment.ds
        self._data_stamp = stamp_of(self.ds)
        self.data_select_disable = data_select_disable
        self.param_dict = {} if param_dict is None else param_dict
        self.switch_dict = None
        self.sort_out_param()
        self.whole_panel = None
        self.dataset_list = []
        self.model_list = []
        self.related_models = None
        self._version_selects = []
        # What the panel follows of the store: the data set its models were trained on, the
        # version of each model it loaded, its re-choice of the chosen models (set when it is
        # shown), and whether a refusal left a choice that must be loaded again before a run.
        self._related_data = None
        self._loaded_versions = {}
        self._reselect = None
        self._reselect_pending = False
        self._acting = False
        # The versions the tabs were last recomputed for after the store moved, until a
        # registration files those results.
        self._recomputed = None
        self._stale_note = None
        # The running indicator: what it says, since when, the card that shows it, its counter.
        self._running_text = ""
        self._running_since = time.monotonic()
        self._running_card = None
        self._ticker = None
        # Whether `show_panel` handed the panel's widget out: no page shows it before.
        self._handed_out = False
        self.data_select = None
        self.dataset_select = None
        self.model_select = None
        self.selected_item = None
        self.overflow_y = overflow_y
        self.param_loc = None
        self.dataset_error_sign = None
        self.circular_progress = None
        self.param_widgets_dict = {}
        self.model_zoo = None
        self.models = None
        self.model = None
        self.all_dataset_list = []
        screen = get_screen_size()
        self.screen_height, self.screen_width = screen["height"], screen["width"]
        self.fixed_height = 136
        self.panel_height = panel_height
        if _in_colab():
            display(ipyvue.Html(tag="span", style_="display: none"))
        apply_css()
        follow = getattr(experiment, "follow", None)
        if follow is not None:  # a hub follows its open panels; a stand-in need not
            follow(self)

    # -- screen areas ---------------------------------------------------------------------------
    def _drawer_children(self):
        return self.whole_panel.children[0].children

    def _output_slot(self):
        return self.whole_panel.children[1].children[0]

    def _show_running(self, tab_key):
        self._sync_screen_size()
        self._running_since = time.monotonic()
        self.show_running_text("Running: " + tab_key + "...")
        if not self._handed_out:
            # The first view, run while `show_panel` builds the panel: no page shows the result
            # area before it returns, so there is no indicator to show nor seconds to count.
            return
        # A note that the results were out of date stays above the indicator while they are recomputed.
        stale = [] if self._stale_note is None else [self._stale_note]
        self._running_card = v.Card(color="#F4F4F4", children=[self.circular_progress])
        self._output_slot().children = stale + [self._running_card]
        if self._ticker is None or not self._ticker.is_alive():
            self._ticker = threading.Thread(target=self._count_running, name="vantor-panel-running", daemon=True)
            self._ticker.start()

    def show_running_text(self, text):
        """Say in the running indicator what the run waits for; past a few seconds the indicator
        adds the time so far."""
        self._running_text = text
        self.circular_progress.children[-1].children = [text]

    def _count_running(self):
        # Ends once the result area shows something other than the indicator of a run.
        while True:
            time.sleep(RUNNING_TICK)
            if self.whole_panel is None or not any(child is self._running_card for child in self._output_slot().children):
                return
            elapsed = int(time.monotonic() - self._running_since)
            if elapsed >= RUNNING_COUNT_AFTER:
                self.circular_progress.children[-1].children = [f"{self._running_text} ({elapsed} s so far)"]

    def _controls(self):
        """The panel's selects and setting widgets: what a user could change during a run."""
        names = ("dataset_select", "data_select", "model_select", "target_model_select", "model_type_select")
        widgets = [getattr(self, name, None) for name in names]
        widgets += [widget for tab in self.param_widgets_dict.values() for widget in tab.values()]
        return [widget for widget in widgets if widget is not None and hasattr(widget, "disabled")]

    @contextlib.contextmanager
    def busy(self, *extra):
        """Disable the panel's controls and the `extra` widgets (a run's own button) while the
        block runs; each gets its own state back afterwards, however the block ends."""
        own = [widget for widget in extra if hasattr(widget, "disabled")]
        widgets = list(dict.fromkeys(self._controls() + own))
        before = [widget.disabled for widget in widgets]
        for widget in widgets:
            widget.disabled = True
        try:
            yield
        finally:
            for widget, disabled in zip(widgets, before):
                widget.disabled = disabled

    def _show_step(self, tab_key, done, total, unit="step", detail=None):
        """Say in the running indicator which step of tab `tab_key`'s run is under way, and how
        far that step is when it says (`detail`)."""
        if self.circular_progress is not None:
            text = "Running: %s... %s %d of %d" % (tab_key, unit, done, total)
            self.show_running_text(text if detail is None else "%s (%s)" % (text, detail))

    def show_failure(self, error):
        """Say in the result area, once the panel is shown, that an update of it failed."""
        if self.whole_panel is not None:
            self._show_error(error)

    def _show_error(self, error):
        """End the running indicator with one plain message of what failed."""
        self._output_slot().children = [handler_alert(error)]

    def _sync_screen_size(self):
        """Size the charts drawn from now on by the screen the page reported since the panel
        was built (the panel starts from the default: it never waits for the report)."""
        screen = reported_screen_size()
        if (screen["height"], screen["width"]) == (self.screen_height, self.screen_width):
            return
        old_max = "max-height:" + str(int(self.screen_height * 0.8)) + "px"
        self.screen_height, self.screen_width = screen["height"], screen["width"]
        if getattr(self, "padding_y_cols1", None) is not None:
            self.padding_y_cols1 = self.get_padding_y(cols=1)
            self.padding_y_cols2 = self.get_padding_y(cols=2)
        if self.whole_panel is not None:
            slot = self._output_slot()
            slot.style_ = slot.style_.replace(old_max, "max-height:" + str(int(self.screen_height * 0.8)) + "px")

    # -- tab protocol ---------------------------------------------------------------------------
    def initialize_panel(self, initial_tab_idx=None):
        """Empty and recompute every tab, then show the first tab and then the selected one."""
        self.acting(lambda: self._initialize_panel(initial_tab_idx))

    def _initialize_panel(self, initial_tab_idx):
        for record in self.switch_dict.values():
            record["output_area"] = []
        errors = self.get_loading_error()
        if errors:
            self._output_slot().children = errors
            return
        current = 0
        if initial_tab_idx is None and self.selected_item is not None and isinstance(self.selected_item.v_model, int):
            current = self.selected_item.v_model
        for position in range(len(self.switch_dict)):
            if position in (0, current):
                continue
            try:
                self.switch_tab_general(position, silent=True)
            except Exception:
                pass  # a failing background tab must not keep the others from being built
        if self.selected_item is not None:
            self.selected_item.v_model = 0
        self.switch_tab_general(0)
        if current != 0:
            try:
                self.switch_tab_general(current)
                if self.selected_item is not None:
                    self.selected_item.v_model = current
            except Exception:
                pass

    def switch_tab_general(self, tab_idx, silent=False):
        """Run the tab at position `tab_idx` and, unless `silent`, show it with its settings."""
        if silent:
            return self._switch_tab(tab_idx, silent)
        return self.acting(lambda: self._switch_tab(tab_idx, silent))

    def _switch_tab(self, tab_idx, silent):
        if self.get_loading_error():
            return
        if tab_idx == {}:
            tab_idx = 0
        tab_key = list(self.switch_dict)[tab_idx]
        self._show_running(tab_key)
        record = self.switch_dict[tab_key]
        if silent:
            record["panel_func"]()
            return
        try:
            with self.busy():
                record["panel_func"]()
        except Exception as error:  # the page shows no widget errors: say it in the panel
            failed = error
        else:
            failed = None
        # The tab's settings either way: changing one is how a failed tab is put right.
        if self.param_dict != {}:
            self._switch_param_widgets(tab_key)
        if failed is not None:
            self._show_error(failed)
            return
        self._output_slot().children = record["output_area"]

    def display_card(self, output, lg=6, padding_x=False, padding_y=True):
        """A grid column spanning `lg` of 12 columns that wraps `output` in a card."""
        style = "width:100%;"
        if padding_x:
            style += "padding-left: 15%; padding-right: 15%;"
        if padding_y:
            height = self.flex_height(with_padding=True)
            if int(lg) == 6:
                padding = self.padding_y_cols2 if height > int(self.screen_width * 0.3) else 0
            else:
                padding = self.padding_y_cols1 if height > int(self.screen_width * 0.6 * 0.7 * 0.7) else 0
            style += "padding-top: " + str(padding) + "px; padding-bottom: " + str(padding) + "px !important;"
        card = v.Card(class_="p-0 pb-2", style_=style,
                      children=[ipyvue.Html(tag="div", style_="width:100%;", children=[output])])
        return v.Col(class_="d-flex py-0 pl-2 pr-0 mb-1", cols="12", sm="12", md="12", lg=str(lg), children=[card])

    def get_loading_error(self, model_selected=None, require_protected=False):
        """Alerts for what the panel lacks: data set, related models, a model choice, protected data."""
        messages = []
        if self.dataset_select is not None and len(self.dataset_list) == 0:
            messages.append(self.dataset_error_sign)
        if self.model_select is not None and len(self.model_list) == 0:
            messages.append("No related model is registered")
        if self.model_select is not None and model_selected is not None and len(model_selected) == 0:
            messages.append("No model is selected")
        if require_protected and self.ds.protected_data is None:
            messages.append("No related protected dataset is registered")
        return [v.Alert(type="error", dense=True, dismissible=True, children=[message]) for message in messages]

    # -- layout ---------------------------------------------------------------------------------
    def navigator(self, title, tab_area: bool = False, custom_widgets=[], select_list=None):
        """The drawer's content: header, tab list, settings of the first tab, extra widgets."""
        if select_list is None:
            select_list = [self.dataset_select]
        self.fixed_height += 44 * len(select_list)
        title_item = v.ListItem(link=not tab_area, children=[
            v.ListItemAvatar(class_="mr-1", children=[load_icons()["logo"]]),
            v.ListItemContent(children=[v.ListItemTitle(children=[title])]),
        ])
        if not tab_area:
            # A panel of one tab lists no tabs: its title stands for that tab, and a click on it
            # shows the store anew, as a click on a panel's open tab does.
            title_item.on_event("click", lambda *_: self.refresh_from_store())
        header = [
            title_item,
            v.Divider(),
            v.Container(class_="py-0", children=list(select_list)),
        ]
        tab_group = []
        if tab_area:
            icons = {}
            for record in self.switch_dict.values():
                icons[record["display_name"]] = record["icon"]
            items = [
                v.ListItem(children=[
                    v.ListItemIcon(children=[v.Icon(children=[icon])]),
                    v.ListItemContent(children=[v.ListItemTitle(children=[name])]),
                ])
                for name, icon in icons.items()
            ]
            for position, item in enumerate(items):
                item.on_event("click", functools.partial(self._tab_clicked, position))
            self.selected_item = v.ListItemGroup(v_model="selected", color="primary", mandatory=True, children=items)
            tab_group = [v.Divider(), v.List(dense=True, children=[self.selected_item])]
            self.param_loc = 7
            self.fixed_height += 40 * len(icons) + 16
        else:
            self.param_loc = 5
        for key in self.switch_dict:
            self.param_widgets_dict[key] = {}
        settings = []
        if self.param_dict != {}:
            first = self._drawer_settings_tab()
            self._get_param_widgets(first)
            settings = [
                v.Divider(),
                v.Container(class_="my-0 py-1", children=[ipyvue.Html(tag="h3", children=["Settings:"])]),
                v.Container(class_="mb-0", align="center", style_="max-height: 160px; overflow-y: auto",
                            children=list(self.param_widgets_dict[first].values())),
            ]
            largest = max(len(specs) for specs in self.param_dict.values())
            self.fixed_height += 50 * min(4, largest + 1)
        custom = list(custom_widgets)
        if custom and settings:
            custom = [v.Divider()] + custom
        navigator_list = header + tab_group + settings + custom
        self.padding_y_cols1 = self.get_padding_y(cols=1)
        self.padding_y_cols2 = self.get_padding_y(cols=2)
        return navigator_list

    def _drawer_settings_tab(self):
        """The tab whose settings the drawer is built with: the first of `param_dict`."""
        return next(iter(self.param_dict))

    def panel_template(self, navigator_list):
        """Build `whole_panel` (drawer and result area) and the running indicator."""
        min_height = str(self.fixed_height if self.panel_height is None else self.panel_height)
        running_text = ipyvue.Html(tag="div", children=["Running: ..."],
                                   style_="align-items:center; justify-content:center; position: absolute")
        self.circular_progress = v.Col(
            style_="height:" + min_height + "px; overflow:hidden; align-items:center; justify-content:center; "
                   "display:flex",
            children=[
                v.ProgressCircular(width=5, size=200, color="blue", style_="background-color:#F4F4F4",
                                   indeterminate=True),
                running_text,
            ],
        )
        drawer = v.NavigationDrawer(permanent=True, left=True, absolute=True, class_="my-0",
                                    style_="width: 20%; height:100%", children=navigator_list)
        # The rows of cards reach 12 px past their container on either side (the grid's gutters):
        # the padding keeps them inside what the container shows.
        slot = v.Container(children=[], style_="padding:0px 12px; max-height:" + str(int(self.screen_height * 0.8))
                           + "px; min-height:" + min_height + "px; overflow-y: auto; overflow-x: hidden")
        # What the page shows of the store may be old when the user comes back to it.
        self.page_focus = PageFocus()
        self.page_focus.on_shown = self.refresh_from_store
        right = ipyvue.Html(tag="div", class_="m-0 p-0", children=[slot, self.page_focus],
                            style_="margin-left: 20%; overflow-y: " + self.overflow_y
                                   + "; padding:5px; background-color: #F4F4F4")
        self.whole_panel = v.Card(style_="margin: 1px;", children=[drawer, right])

    # -- chart sizing ---------------------------------------------------------------------------
    def get_padding_y(self, cols: int = 1):
        """Half of what the drawer's height exceeds a reference chart size by (0 when it does not),
        but never so much that the chart keeps less than `MIN_CHART_HEIGHT` of the card's height
        (the card's height is capped by the screen, the drawer's is not)."""
        if cols == 1:
            width, ratio = self.screen_width * 0.6 * 0.7, 0.7
        else:
            width, ratio = self.screen_width * 0.25, 1
        reference = int(width * ratio)
        padding = int(max(0, self.fixed_height - reference) / 2)
        room = self.flex_height(with_padding=True) - MIN_CHART_HEIGHT
        return min(padding, max(0, room // 2))

    def flex_height(self, cols: int = 1, rows: int = 1, ratio: float = 0.35, with_padding: bool = False):
        """A chart's height: its share of the screen, grown to its share of the drawer (at most
        80 % of the screen), less twice the card padding of a single row."""
        height = int(self.screen_height * ratio)
        if with_padding:
            padding = 0
        elif cols == 2:
            padding = self.padding_y_cols2 if rows == 1 else 0
        elif cols == 1:
            padding = self.padding_y_cols1 if rows == 1 else 0
        else:
            raise ValueError("flex_height supports 1 or 2 columns, got " + repr(cols))
        remain = int(self.fixed_height / rows)
        if remain > height:
            height = min(remain, int(self.screen_height * 0.8))
        return height - 2 * padding

    def flex_width(self, cols: int = 1):
        """A chart's width: "99%" of its card, or pixels under the hosted notebook service."""
        if not _in_colab():
            return "99%"
        if cols == 2:
            return int(self.screen_width * 0.8 / 2) - 100
        if cols == 1:
            return int((self.screen_width - 100) * 0.8 * 0.7)
        return None

    # -- settings -------------------------------------------------------------------------------
    def sort_out_param(self):
        """Give every parameter description its typed `output` and a label (its key when it has none)."""
        self.label_match = {}
        for specs in self.param_dict.values():
            for key, spec in specs.items():
                spec["output"] = self.render_param(spec["default"], spec["type"])
                if "label" not in spec:
                    spec["label"] = key
                self.label_match[spec["label"]] = key

    @staticmethod
    def render_param(param_value, param_type):
        """The typed value of a setting text; "All Features" and "None" give None."""
        if param_type is list:
            return tuple(list(param_value))
        if param_value in _NO_VALUE:
            return None
        return param_type(param_value)

    def _get_param_widgets(self, tab_key):
        widgets_of_tab = self.param_widgets_dict.setdefault(tab_key, {})
        for key, spec in self.param_dict[tab_key].items():
            widget = get_param_widget(default=spec["default"], type=spec["type"], info=spec["info"],
                                      label=spec["label"], class_="mb-3", hide_details=True)
            if spec.get("disabled"):
                widget.disabled = True
            if spec.get("hide"):
                widget.hide()
            widgets_of_tab[key] = widget

    def _add_param_widgets_event(self, tab_key):
        widgets_of_tab = self.param_widgets_dict[tab_key]
        specs = self.param_dict[tab_key]
        gone = []
        for key, widget in widgets_of_tab.items():
            if key not in specs:
                gone.append(key)
                continue
            widget.on_event("change", functools.partial(self._on_param_change, tab_key, key))
        for key in gone:
            del widgets_of_tab[key]

    def _on_param_change(self, tab_key, param_key, widget, event, data):
        control = self.param_dict[tab_key][param_key].get("control")
        if control:
            widgets_of_tab = self.param_widgets_dict[tab_key]
            for controlled, allowed in control.items():
                if controlled in widgets_of_tab:
                    widgets_of_tab[controlled].disabled = data not in allowed
        self._update_panel_general(param_key=param_key, param_val=data)

    def refresh_setting_widgets(self, item):
        """Rebuild the setting widgets of tab `item` with their change handlers."""
        self._get_param_widgets(item)
        self._add_param_widgets_event(item)
        self.switch_dict[item]["setting_widgets"] = list(self.param_widgets_dict[item].values())

    def _switch_param_widgets(self, item):
        if item not in self.param_dict:
            raise ValueError("Unsupported item")
        children = self._drawer_children()
        divider, header, container = (children[self.param_loc - 2], children[self.param_loc - 1],
                                      children[self.param_loc])
        if self.param_dict[item] == {}:
            divider.hide()
            header.children = []
            container.hide()
            return
        divider.show()
        header.children = ["Settings"]
        if "setting_widgets" not in self.switch_dict[item]:
            self.refresh_setting_widgets(item)
        container.children = self.switch_dict[item]["setting_widgets"]
        container.show()

    def _current_tab_key(self):
        position = 0
        # Nothing selected ({}), or the list's first value that names no tab: the first tab.
        if self.selected_item is not None and isinstance(self.selected_item.v_model, int):
            position = self.selected_item.v_model
        return list(self.switch_dict)[position]

    def _update_panel_general(self, param_key, param_val):
        """Apply a new value of a setting of the current tab and recompute the tab."""
        self.acting(lambda: self._update_setting(param_key, param_val))

    def _update_setting(self, param_key, param_val):
        if self.get_loading_error():
            return
        tab_key = self._current_tab_key()
        self._show_running(tab_key)
        spec = self.param_dict[tab_key][param_key]
        record = self.switch_dict[tab_key]
        try:
            spec["output"] = typed_setting(spec, param_val)
            if record["update_func"] is not None:
                with self.busy():
                    record["update_func"]()
        except Exception as error:  # the page shows no widget errors: say it in the panel
            self._show_error(error)
            return
        self._output_slot().children = record["output_area"]

    # -- data set, data and model selects -------------------------------------------------------
    def _experiment_tags(self):
        return self.experiment.experiment_tags()

    def _experiment_data(self, tags):
        return [tags.get("raw_dataset", "")] + _items(tags.get("md_datasets", ""))

    def get_dataset_select(self, splitted: bool = False):
        """List the experiment's registered data sets, load the latest and build the select."""
        listing = self.ds.list_registered_data()
        self.all_dataset_list = listing["Name"].tolist()
        self.dataset_error_sign = "No data is registered"
        tags = self._experiment_tags()
        offered = []
        with captured():
            listing = listing.sort_values("Updated Time", ascending=False, kind="stable")
            candidates = listing["Name"].tolist()
            if self.experiment.name == VANTOR_DATASET_TAG:
                belonging = candidates
            else:
                belonging = self._experiment_data(tags)
            # Every candidate's version tags from one query of the store, not one per data set,
            # and only when the choice reads them (whether a data set is split).
            by_split = splitted or self.data_select_disable
            first_tags = self.ds.first_version_tags(candidates) if by_split else {}
            for name in candidates:
                if by_split and name not in first_tags:  # deleted meanwhile by another process
                    continue
                member = name in belonging
                version_tags = first_tags.get(name, {})
                if splitted:
                    keep = member and version_tags.get("splitted") == "True"
                    self.dataset_error_sign = "No splitted data is registered"
                elif self.data_select_disable:
                    keep = member and version_tags.get("splitted", "False") == "False"
                    self.dataset_error_sign = "No data is registered"
                else:
                    keep = member
                    self.dataset_error_sign = "No data is registered"
                if keep:
                    offered.append(name)
        self.dataset_list = offered
        if not offered and not splitted and self.data_select_disable:
            split_members = [name for name in candidates if name in belonging]
            if split_members:
                # The experiment has data, only none that is unsplit: say so, and the way on.
                self.dataset_error_sign = (
                    f"The experiment's data set {split_members[0]} is split already, and data processing "
                    "works on data before its split. The other panels work on it as it is; to process data, "
                    "load a data set registered before its split with exp.data_load(name, override=True).")
        labels = []
        if offered:
            self.load_experiment_data(offered[0])
            labels = self._role_labels(offered, tags)
        self.dataset_select = v.Select(
            class_="my-2", required=True, dense=True, outlined=True, hide_details=True,
            disabled=self.data_select_disable, label="DataSet: " + tags.get("raw_dataset", ""), items=labels,
            v_model=labels[0] if labels else None)

    def _processed_names(self, tags):
        # A new experiment's tag starts as "{}": that item names no data set.
        return [item for item in _items(tags.get("md_datasets", "")) if item not in ("", "{}")]

    def _role_labels(self, names, tags):
        processed = self._processed_names(tags)
        several = len(processed) > 1
        labels = []
        for name in names:
            if name == tags.get("raw_dataset"):
                labels.append("Raw")
            elif name in processed:
                labels.append("Processed: " + name if several else "Processed")
        return labels

    def get_registered_data_name(self, data):
        """The registered data-set name behind a value of the data-set select."""
        if data is None:
            return None
        tags = self._experiment_tags()
        if data == "Raw":
            return tags.get("raw_dataset")
        processed = self._processed_names(tags)
        if data == "Processed":
            return processed[0] if processed else "Processed"
        if data.startswith("Processed: ") and data[len("Processed: "):] in processed:
            return data[len("Processed: "):]
        if data.endswith("_md") and data[:-3] in self.all_dataset_list:
            return data + "_" + self.experiment.name
        return data

    def load_experiment_data(self, name):
        """Give the panel the registered data set `name`, unless it holds it already: a data set
        of its own, loaded anew, so that no other panel's data set changes."""
        if self.ds.name != name:
            from vantor.data.local_dataset import LocalDataSet

            ds = LocalDataSet()
            ds.load_registered_data(name=name)
            self._take_data(ds)

    def own_data(self):
        """The panel's data set, made a copy of its own first when it is the experiment's: call
        it before changing the data, so that the other panels and the notebook keep theirs. The
        copy shares the data set's read-only columns: a change gives it columns of its own."""
        if self.ds is self.experiment.ds:
            self._take_data(self.ds._copy_sharing_rows())
        return self.ds

    def _take_data(self, ds):
        self.ds = ds
        self._data_stamp = stamp_of(ds)

    def _data_as_registered(self):
        """Whether the panel's data set holds what it held when the panel took it: a registered
        version's rows and settings, unless something changed them since."""
        return stamp_of(self.ds) == self._data_stamp

    def dataset_info(self):
        """Feature names, task type and target of the panel's data set, with defaults."""
        return dataset_info(self.ds)

    def get_data_select(self, default=None, title="Data Selection", exclude=None):
        """The select of the data set's splits ("main", "train", "test", extra data)."""
        names = ["main"] if self.ds.data is None else self.ds.get_data_list()
        if exclude:
            names = [name for name in names if name not in exclude]
        if default is None:
            default = names[0] if names else None
        return v.Select(class_="my-2", required=True, dense=True, outlined=True, hide_details=True, label=title,
                        items=names, v_model=default)

    def _panel_zoo(self, dataset_name=None):
        """The zoo the panels register models in for the current data set (or the one named):
        "<data set>:<experiment>"."""
        from vantor.models.local_model_zoo import LocalModelZoo

        name = self.ds.name if dataset_name is None else dataset_name
        return LocalModelZoo(self.ds, experiment_name=f"{name}:{self.experiment.name}")

    def get_model_select(self, relate_data, multiple_select: bool = True):
        """Find the registered models trained on `relate_data`, fill the model select and load
        the chosen models."""
        related = {}
        self._related_data = relate_data
        with captured():
            self.model_zoo = self._panel_zoo(relate_data or None)
            related = self._store_versions()
        self.model_list = list(related)
        self.related_models = related
        if multiple_select:
            choice = self.model_list[:3]
            if self.model_select is None:
                self.model_select = self._multiple_model_select(choice)
            else:
                self.model_select.v_models = None
                self.model_select.items = self.model_list
                self.model_select.v_models = choice
            self.model_select.versions = dict(related)
            self.models = [self._load_model(name) for name in self.model_select.v_models]
        else:
            choice = self.default_model()
            if self.model_select is None:
                self.model_select = v.Select(class_="my-2", required=True, dense=True, outlined=True,
                                             hide_details=True, label="Select Model", items=self.model_list,
                                             v_model=choice)
                self.show_version(self.model_select)
            else:
                self.model_select.v_model = None
                self.model_select.items = self.model_list
                self.model_select.v_model = choice
            if self.model_select.v_model is not None:
                self.model = self._load_model(self.model_select.v_model)
        for select in self._version_selects:
            self._version_suffix(select)

    def show_version(self, select):
        """Name every model of a single model select with its version, "Tree (version 2)", as
        the multiple selects do, in its list and in its choice; the select's value stays the
        registered name. Kept up to date on every refill."""
        self._version_selects.append(select)
        select.observe(lambda change: self._version_suffix(select), "items")
        self._version_suffix(select)

    def _version_suffix(self, select):
        versions = self.related_models or {}
        names = [item["value"] if isinstance(item, dict) else item for item in select.items]
        labelled = [{"text": f"{name} (version {versions[name]})" if name in versions else str(name), "value": name}
                    for name in names]
        if labelled != select.items:
            select.items = labelled

    def _multiple_model_select(self, choice):
        from vantor.dashboard.custom_widgets import VantorMultiSelect

        return VantorMultiSelect(class_="my-2", required=True, multiple=True, dense=True, max_display=1,
                                 outlined=True, hide_details=True, label="Select Model", items=self.model_list,
                                 v_models=choice)

    def _load_model(self, name):
        version = self.related_models[name]
        model = self.model_zoo.load_registered_model(name, version=version)
        model.name = _registered_name(model.name)
        self._loaded_versions[name] = version
        return model

    def default_model(self):
        """The model a single select opens on: the first of the experiment's linked models (the
        notebook's own, linked before any panel registered one) that is offered, else the first
        offered."""
        if not self.model_list:
            return None
        tags = self._experiment_tags()
        prefix = f"{self._related_data}:"
        for link in _items(tags.get("models", "")):
            if link.startswith(prefix) and link[len(prefix):] in self.related_models:
                return link[len(prefix):]
        return self.model_list[0]

    # -- following the store ------------------------------------------------------------------
    def _store_versions(self):
        """Registered name -> the version to load, for the models trained on the panel's data set."""
        belonging = self._experiment_data(self._experiment_tags())
        return latest_versions_trained_on(self.model_zoo, self._related_data, belonging)

    def _model_selects(self):
        """Every model select of the panel, shown or not."""
        return [select for select in (getattr(self, "target_model_select", None), self.model_select)
                if select is not None]

    def _shown_model_selects(self):
        """The model selects whose choice the panel's tabs run on."""
        return self._model_selects()

    @staticmethod
    def _choice_of(select):
        from vantor.dashboard.custom_widgets import VantorMultiSelect

        if isinstance(select, VantorMultiSelect):
            return list(select.v_models or [])
        return [] if select.v_model is None else [select.v_model]

    def chosen_models(self):
        """The registered names the panel's tabs run on, in select order."""
        names = []
        for select in self._shown_model_selects():
            names += [name for name in self._choice_of(select) if name not in names]
        return names

    def _offered_models(self, select):
        """The names a model select offers."""
        return list(self.model_list)

    def _first_choice(self, select, offered):
        """The choice a model select gets when models appear in a panel that had none."""
        from vantor.dashboard.custom_widgets import VantorMultiSelect

        if isinstance(select, VantorMultiSelect):
            return offered[:3]
        default = self.default_model()
        return [default] if default in offered else offered[:1]

    def _refill_model_selects(self, related):
        """Offer the models now in the store; a select keeps what it chose of them."""
        from vantor.dashboard.custom_widgets import VantorMultiSelect

        had_none = not self.model_list
        self.related_models = related
        self.model_list = list(related)
        for select in self._model_selects():
            offered = self._offered_models(select)
            kept = [name for name in self._choice_of(select) if name in offered]
            if had_none:
                kept = self._first_choice(select, offered)
            if isinstance(select, VantorMultiSelect):
                select.versions = {name: related[name] for name in offered}
                select.items = offered
                if kept != self._choice_of(select):
                    select.v_models = kept
            else:
                select.items = offered
                if kept != self._choice_of(select):
                    select.v_model = kept[0] if kept else None
        for select in self._version_selects:
            self._version_suffix(select)

    def follow_store(self):
        """Catch up with the registered models of the store, as another panel or page left them.

        Every model select is refilled with what the store holds; a chosen model that is gone
        is refused with a note (its results dropped, so none is registered), and a chosen model
        that the store holds in another version is loaded again with its tabs.

        Returns
        -------
        str
            "go" when the panel may act on, "stop" when it refused, "reloaded" when it loaded
            the chosen models again and recomputed its tabs.
        """
        if self.model_select is None or self.model_zoo is None:
            return "go"
        chosen = self.chosen_models()
        with captured():
            related = self._store_versions()
        moved = related != self.related_models
        marked = self.__dict__.pop("_marked_for", None)
        if moved:
            # Said before anything is recomputed: what the tabs show is of the old versions
            # (said already where the page's panels were marked together).
            if marked != related:
                self._mark_stale([name for name in chosen if self._loaded_versions.get(name) != related.get(name)],
                                 related)
            self._refill_model_selects(related)
        try:
            state = self._catch_up(chosen, related)
        finally:
            self._stale_note = None
        if moved:
            # The other open panels follow once this one shows the store's versions.
            store_moved(self.experiment)
        return state

    def mark_if_replaced(self):
        """Mark what the result area shows "Out of date" when the store holds other versions of
        the chosen models (or none), leaving the recompute to the panel's next action."""
        if self.model_select is None or self.model_zoo is None or self.whole_panel is None or self._acting:
            return
        with captured():
            related = self._store_versions()
        if related == self.related_models or self.__dict__.get("_marked_for") == related:
            return
        chosen = self.chosen_models()
        self._mark_stale([name for name in chosen if self._loaded_versions.get(name) != related.get(name)], related)
        self._marked_for = related

    def _catch_up(self, chosen, related):
        gone = [name for name in chosen if name not in related]
        if gone:
            self._refuse_gone(gone)
            return "stop"
        chosen = self.chosen_models()
        stale = [name for name in chosen if self._loaded_versions.get(name) != related[name]]
        if self._reselect_pending and not chosen and self.model_list:
            self._show_note("No model is selected: choose one to run the tabs.")
            return "stop"
        if (stale or self._reselect_pending) and self._reselect is not None:
            self._reselect_pending = False
            before = {name: self._loaded_versions.get(name) for name in stale}
            # No result of a version replaced may be filed, not even one a failing tab would leave.
            for record in (self.switch_dict or {}).values():
                record["latest_result"] = None
            self._reselect()
            self._say_recomputed(before)
            return "reloaded"
        return "go"

    @staticmethod
    def _versions_text(versions):
        return ", ".join(f'"{name}" (version {version})' for name, version in versions.items())

    def _mark_stale(self, stale, related):
        """Mark what the result area shows as out of date, at once: the store holds other
        versions of the models it was made from (or none)."""
        shown = {name: self._loaded_versions[name] for name in stale if name in self._loaded_versions}
        if not shown:
            return
        now = {name: related[name] for name in shown if name in related}
        text = "Out of date: these results are of " + self._versions_text(shown) + ". "
        text += ("The store now holds " + self._versions_text(now) + ", registered on this page or another; the "
                 "tabs are recomputed for it now.") if now else "The store no longer holds it."
        self._show_note(text, keep=True)
        if self.whole_panel is not None:
            self._stale_note = self._output_slot().children[0]

    def _say_recomputed(self, before):
        """Say above the recomputed tabs which versions they show now, in place of which."""
        now = {name: self._loaded_versions[name] for name in before if name in self._loaded_versions}
        if not now:
            self._recomputed = None
            return
        old = {name: version for name, version in before.items() if version is not None}
        text = "Recomputed for " + self._versions_text(now) + ", which the store now holds"
        text += (" in place of " + ", ".join(f"version {version}" for version in old.values()) + "." if old else ".")
        self._recomputed = now
        self._show_note(text, kind="info", keep=True)

    def refresh_from_store(self):
        """Show what the store holds now (registered, replaced or deleted on this page or
        another), as the panel's next action would: when the page is shown again and when the
        open tab is clicked again."""
        if self.whole_panel is None:
            return
        # Every panel of the page says at once that what it shows is out of date, before this one
        # (and then each other one) recomputes.
        mark_open_panels(self.experiment, at_most_every=_MARKED_TOGETHER)
        try:
            self.acting(lambda: None)
        except Exception as error:  # the page shows no widget errors: say it in the panel
            self.show_failure(error)

    def _tab_clicked(self, position, *_):
        # Clicking another tab changes the list's choice, which shows that tab; a click on the
        # open one changes nothing but is the user's way to have it show the store anew.
        if self.selected_item is not None and self.selected_item.v_model == position:
            self.refresh_from_store()

    def acting(self, body, reloaded_note=None):
        """Run `body`, one of the panel's actions, once the panel caught up with the store; an
        action inside another runs at once. A refusal stops it; a reload stands in for it, with
        `reloaded_note` shown when given."""
        if self._acting:
            return body()
        self._acting = True
        try:
            state = self.follow_store()
            if state == "go":
                return body()
            if state == "reloaded" and reloaded_note is not None:
                self._show_note(reloaded_note, kind="info", keep=True)
            return None
        finally:
            self._acting = False

    def _refuse_gone(self, gone):
        """Drop every tab's result (nothing of a gone model may be registered) and say why."""
        for record in (self.switch_dict or {}).values():
            record["latest_result"] = None
            record["output_area"] = []
        self._reselect_pending = True
        named = ", ".join(
            f'"{name}"' + (f" (version {self._loaded_versions[name]})" if name in self._loaded_versions else "")
            for name in gone)
        self._show_note(
            f"The registered model {named} is no longer in the store: it was deleted, on this page or "
            "another. Nothing was run or registered for it; the model list shows what the store holds "
            "now: choose a model to run the tabs again.")

    def _show_note(self, text, kind="warning", keep=False):
        """A dismissible note in the result area, in place of what it showed (or above it, `keep`)."""
        if self.whole_panel is None:
            return
        note = v.Alert(type=kind, dense=True, dismissible=True, children=[text])
        slot = self._output_slot()
        slot.children = [note] + (list(slot.children) if keep else [])

    # -- registration ---------------------------------------------------------------------------
    def _register_snackbar(self):
        dialog = self._drawer_children()[-1].children[0].children[0]
        card = dialog.children[0]
        return card.children[-1].children[-1]

    def register_test_general(self):
        """Register every tab's latest result under "<display name>-Result[-vN]", skipping one
        equal (data, model, inputs) to the registration it is compared with.

        The panel first catches up with the store: results of a model that is gone, or that
        another page replaced meanwhile, are not filed."""
        self.acting(self._register_results, reloaded_note=_RELOADED_BEFORE_REGISTER)

    def _register_results(self):
        filed = []
        for key, record in self.switch_dict.items():
            result = record["latest_result"]
            if result is None:
                continue
            base = self.result_prefix + record["display_name"] + "-Result"
            source = self._result_source(key, result)
            names = self.experiment.fs.list_registered_tests()["Name"].tolist()
            if base in names:
                name = self._next_version_name(base, result, source)
                if name is None:
                    continue
            else:
                name = base
            self.experiment.register_testsuite(name=name, test_result=result, source=source)
            filed.append(name)
        snackbar = self._register_snackbar()
        # A click that files nothing says so, rather than confirm a registration it did not make;
        # one that files says under which names.
        said = _REGISTERED + ": " + ", ".join(filed) if filed else _NOTHING_NEW
        snackbar.children = [said] + list(snackbar.children[1:])
        snackbar.v_model = True
        if self._recomputed and filed:
            # A click made while the old results showed waited for these: say what it filed.
            self._show_note("Registered the results recomputed for " + self._versions_text(self._recomputed)
                            + ", as the tabs show them now.", kind="info", keep=True)
        self._recomputed = None

    def _result_source(self, tab_key, result):
        """What a tab's result was made from, as text: the test, the registered version of each
        model and of the data set, and the tab's settings (the inputs of the result may leave
        some of them out)."""
        names = result.model if isinstance(result.model, (list, tuple)) else [result.model]
        models = {str(name): self._loaded_versions.get(name) for name in names if name is not None}
        data = {}
        if result.data is not None:
            # A data set changed since it was loaded holds no registered version any more.
            same = result.data == self.ds.name and self._data_as_registered()
            data[str(result.data)] = self.ds.version if same else None
        settings = {name: spec.get("output") for name, spec in self.param_dict.get(tab_key, {}).items()}
        return str({"test": result.key, "models": models, "dataset": data, "settings": settings})

    def _next_version_name(self, base, result, source):
        """The next version's name, or None when a registration of the tab's names holds a
        result made from the same test, model and data set versions, settings and inputs."""
        listing = self.experiment.fs.list_registered_tests()
        versions = []
        for name, tags in zip(listing["Name"], listing["Tags"]):
            number = _version_number(base, name)
            if number is None:
                continue
            versions.append(number)
            if (tags.get("model") == str(result.model) and tags.get("dataset") == str(result.data)
                    and tags.get("inputs") == str(result.inputs) and tags.get("source") == source):
                return None
        return base + "-v" + str(max(versions) + 1)


def _version_number(base, name):
    """1 for the first name of a tab, n for its "-v<n>" names (n >= 2), else None."""
    if name == base:
        return 1
    prefix = base + "-v"
    if name.startswith(prefix):
        digits = name[len(prefix):]
        if digits.isdigit() and digits == str(int(digits)) and int(digits) >= 2:
            return int(digits)
    return None
