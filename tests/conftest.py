"""Suite-wide isolation: a temporary tracking store and no network beyond loopback."""

import ipaddress
import os
import shutil
import signal
import socket
import tempfile

import pytest

_real_connect = socket.socket.connect
_real_connect_ex = socket.socket.connect_ex


def _is_local(address):
    if not isinstance(address, tuple):  # AF_UNIX paths and the like
        return True
    host = address[0]
    if host in ("localhost", ""):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _guard(real):
    def connect(sock, address):
        if not _is_local(address):
            raise ConnectionRefusedError(f"tests may not reach the network (tried {address!r})")
        return real(sock, address)

    return connect


# One thread for every library and for the package's own work, set before any test module loads
# them: the suite's data are tiny, and on a busy machine a pool of several threads spends its
# time waiting for partners the scheduler has paused (a test about threads sets its own).
for _name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

# A run started in the background of a shell without job control (`make test &` in a script)
# inherits SIGINT ignored, and Python then sets no handler of its own. The interrupt tests send
# real SIGINTs to this process and to children, as a Ctrl-C in a terminal does: Python's own
# handler is put back here (and a child, which takes a caught signal's default, sets it itself).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _pandas_3_semantics():
    """With VANTOR_PANDAS3_SEMANTICS=1, pandas 2 runs as pandas 3 does: texts inferred as its str
    dtype and copy-on-write (pandas 3 does both always). A pandas 2 without those options fails
    the run, naming them."""
    if os.environ.get("VANTOR_PANDAS3_SEMANTICS") != "1":
        return
    import pandas as pd

    if int(pd.__version__.split(".")[0]) >= 3:
        return
    for option in ("future.infer_string", "mode.copy_on_write"):
        try:
            pd.set_option(option, True)
        except (KeyError, pd.errors.OptionError) as error:
            raise pytest.UsageError(f"VANTOR_PANDAS3_SEMANTICS=1: pandas {pd.__version__} has no option "
                                    f"{option} ({error}); pandas 2.3 has both") from None


@pytest.hookimpl(tryfirst=True)  # before pytest-xdist's own, which picks its default then
def pytest_cmdline_main(config):
    # With workers (-n), the tests of one xdist_group (a module's, unless marked otherwise) run on
    # one worker, one after another. Set here rather than in addopts, which pytest without
    # pytest-xdist would refuse; a worker parses the command line anew, so it is told too.
    if getattr(config.option, "numprocesses", None) and getattr(config.option, "dist", None) == "no":
        config.option.dist = "loadgroup"
    if getattr(config, "workerinput", {}).get("vantor_loadgroup"):
        config.option.loadgroup = True


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    if node.config.option.dist == "loadgroup":
        node.workerinput["vantor_loadgroup"] = True


def pytest_configure(config):
    config.addinivalue_line("markers", "compiled_kernels: runs on the compiled core's kernels (run again on "
                                       "their portable loops by ci/portable_kernels.sh)")
    config.addinivalue_line("markers", "xdist_group(name): with workers, the tests of one group run on one "
                                       "worker (every module is a group of its own unless marked otherwise)")
    config.addinivalue_line("markers", "pandas3: runs code that pandas 3 takes another way (run again under "
                                       "VANTOR_PANDAS3_SEMANTICS=1 by `make test`)")
    _pandas_3_semantics()
    # Set before any test module imports the packages, so import-time reads see it too.
    config._vantor_mlflow_home = tempfile.mkdtemp(prefix="vantor-mlflow-")
    os.environ["MLFLOW_HOME"] = config._vantor_mlflow_home
    # The empty-store template goes to a cache of the run's own, never the user's.
    config._vantor_cache = tempfile.mkdtemp(prefix="vantor-cache-")
    os.environ["VANTOR_CACHE_DIR"] = config._vantor_cache
    socket.socket.connect = _guard(_real_connect)
    socket.socket.connect_ex = _guard(_real_connect_ex)
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    if worker.startswith("gw"):
        # Parallel workers: each chart server searches a stretch of ports of its own, where two
        # that found the same free port would race to bind it. The first stretch stays with the
        # processes the tests start, whose servers search from the default port.
        from lumeplot.render.local_server.base import LocalServer, find_available_port

        LocalServer.port = find_available_port(5001 + 200 * (int(worker[2:]) + 1))


# The folders whose tests all run on the compiled core's kernels (the models and explainers built
# on it); elsewhere a module says so itself with `pytestmark = pytest.mark.compiled_kernels`.
# ci/portable_kernels.sh runs the marked tests again on the kernels' portable loops.
KERNEL_FOLDERS = ("vantor/models/glmtree", "vantor/models/directrs", "vantor/testsuite/interpret/fanova",
                  "vantor/testsuite/interpret/ombrix")


def pytest_collection_modifyitems(config, items):
    root = os.path.dirname(os.path.abspath(__file__))
    folders = tuple(os.path.join(root, folder) + os.sep for folder in KERNEL_FOLDERS)
    for item in items:
        if str(item.path).startswith(folders):
            item.add_marker(pytest.mark.compiled_kernels)
        # With workers, a module's tests run on one, in its order: many share a module fixture
        # (a store, a shown panel) and read what the tests before them left in it.
        if item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(item.module.__name__ if item.module else item.nodeid))


def pytest_unconfigure(config):
    socket.socket.connect = _real_connect
    socket.socket.connect_ex = _real_connect_ex
    shutil.rmtree(getattr(config, "_vantor_mlflow_home", ""), ignore_errors=True)
    shutil.rmtree(getattr(config, "_vantor_cache", ""), ignore_errors=True)


@pytest.fixture
def text_writes_refused():
    """Whether a frame held read-only refuses a write into a text column: always but on pandas 2
    inferring texts as its Arrow str dtype (VANTOR_PANDAS3_SEMANTICS=1), whose arrays have no
    read-only mark (pandas 3 gave them one)."""
    import pandas as pd

    return int(pd.__version__.split(".")[0]) >= 3 or pd.Series(["a"]).dtype == object


@pytest.fixture
def mlflow_home(tmp_path, monkeypatch):
    """A fresh, empty tracking-store home for one test."""
    home = tmp_path / "mlflow_home"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    return home


@pytest.fixture(scope="module")
def fresh_store(tmp_path_factory):
    """A fresh, empty tracking-store home for one module's tests (`MLFLOW_HOME` names it while
    they run): a folder of the run's temporary tree, which a passing run removes."""
    home = str(tmp_path_factory.mktemp("store"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", home)
        yield home


def _typed_tree(value):
    """An option tree with the kind of every value beside it, so that trees equal as JSON but
    holding a tuple for a list, or 1 for 1.0, or their keys in another order, differ."""
    if isinstance(value, dict):
        return {key: _typed_tree(item) for key, item in value.items()}, list(value)
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [_typed_tree(item) for item in value]
    return type(value).__name__, repr(value)


@pytest.fixture
def typed_tree():
    """`_typed_tree`: compare two option trees value for value and kind for kind."""
    return _typed_tree
