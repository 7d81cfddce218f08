"""Names the dead-code check (`make deadcode`: vulture on src/ at confidence 80) takes as used.

Each is a parameter that a signature callers rely on fixes and the body does not read:
"""

# lumeplot's axis setters and the fused kernel's settings, read whole through `locals()`.
axisLine, axisPointer, axis_label_interval, axis_label_overflow, axis_label_rotate  # noqa
axis_label_width, axis_tick_align, boundary_gap, logBase, maxInterval, minInterval  # noqa
minorSplitLine, minorTick, nameRotate, nameTextStyle, name_gap, name_location, splitArea  # noqa
splitLine, split_area_show, split_line_show, textStyle, triggerEvent, zlevel  # noqa

learn_freq  # noqa

# Settings callers pass and that change nothing: `color_palette(desat=...)`,
# `Feature.to_dict(light=...)`, `unify_columns(go_fast=...)`.
desat, light, go_fast  # noqa

# Arguments a caller passes by position: the CBLOF scores' cluster labels; XGBoost's
# `TrainingCallback.before_iteration(model, epoch, evals_log)`; the async context manager's
# `__aexit__(*exception)`.
small_cluster_labels, evals_log, exception  # noqa

# The chart page's `js_load` (`get_html_prefix`, `html_parts`), accepted for the callers: the
# page carries its libraries, or names them on the CDN, whatever it says.
js_load  # noqa
