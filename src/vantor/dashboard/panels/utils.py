"""Screen size of the browser page and the output captures of the panels."""

import contextlib
import io
import traceback

from vantor.utils.registry import model_versions
from vantor.utils.store_reads import kept_read

_DEFAULT_SCREEN = {"height": 800, "width": 1000}


def dataset_info(ds):
    """Feature names, task type and target of the data set `ds`, with defaults while it holds no
    data."""
    if ds.data is None:
        return {"all_feature_names": ["", ""], "task_type": "Classification", "feature_names": [],
                "target_name": ""}
    return {"all_feature_names": ds.all_feature_names, "task_type": ds.task_type,
            "feature_names": ds.feature_names, "target_name": ds.target_feature_name}


def get_screen_size():
    """The browser screen size that a chart page reported to the local server, or the default.

    Never waits for the report: the page posts it while it draws a chart, which a kernel busy
    with the cell that builds a panel receives only after that cell. Shows an empty chart first
    (which loads the chart scripts and starts the server), so the report comes with the first
    page.

    Returns
    -------
    dict
        {"height": ..., "width": ...} in whole pixels as the page posted them, or a new copy of
        the default {"height": 800, "width": 1000} while nothing arrived.
    """
    import lumeplot

    lumeplot.render_init()
    return reported_screen_size()


def reported_screen_size():
    """The screen size a chart page reported, or a copy of the default; never waits."""
    from lumeplot.render.local_server.utils import get_resource

    try:
        size = get_resource("screen_size")
        return {"height": int(size["height"]), "width": int(size["width"])}
    except Exception:  # nothing reported yet, or a report without two whole sizes
        return dict(_DEFAULT_SCREEN)


@contextlib.contextmanager
def captured(output=None):
    """Capture what a block prints, in one of two ways.

    Without `output` the block's prints are swallowed and its errors pass to the caller (the
    registry look-ups behind the selects). With an output widget the block displays into it,
    and an error is written into that widget as a traceback and absorbed (chart areas); this
    holds alike in a kernel and without one.
    """
    if output is None:
        with contextlib.redirect_stdout(io.StringIO()):
            yield None
        return
    with output:
        try:
            yield output
        except Exception:
            output.append_stderr(traceback.format_exc())


def latest_versions_trained_on(zoo, dataset, belonging=None):
    """Registered name -> the latest version of each of the zoo's models trained on `dataset`.

    Every panel that loads a registered model takes this version, so that they all show and
    test the same one. With `belonging` given, `dataset` must be among those names as well.
    """
    return {name: version for name, (version, _) in latest_records_trained_on(zoo, dataset, belonging).items()}


def latest_records_trained_on(zoo, dataset, belonging=None):
    """Registered name -> (version, its tags) of the versions `latest_versions_trained_on` takes:
    of each of the zoo's models, the latest version trained on `dataset`. Every model's versions
    come from one query of the store, whatever the number of models, which the panels of a page
    share while nothing is written to the store (`kept_read`)."""
    if belonging is not None and dataset not in belonging:
        return {}
    client = zoo.mlflow_client
    latest = {}
    for name, versions in kept_read(client, "model versions", lambda: model_versions(client)):
        # The panels' zoo names its data set by name: a model of its experiment counts.
        if not any(zoo._owns(version) or zoo._registered_here(version.source) for version in versions):
            continue
        for version in versions:
            tags = version.tags
            if isinstance(tags, dict) and tags.get("dataset") == dataset and int(version.version) > latest.get(
                    name, (0,))[0]:
                latest[name] = (int(version.version), tags)
    # The kept versions are shared: each caller gets tags of its own.
    return {name: (version, dict(tags)) for name, (version, tags) in latest.items()}
