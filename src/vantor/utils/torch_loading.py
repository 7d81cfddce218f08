"""PyTorch's thread count set as it loads, whoever loads it, and its loading on demand."""

import importlib.util
import sys

from vantor.utils.collector import collector_paused


def _take_the_thread_setting(torch):
    # PyTorch takes the package's thread setting, which follows the process's CPU affinity,
    # narrowed as a bound of the loading thread narrows it (the bound gives the setting back).
    from vantor.utils.thread_setting import torch_width

    torch.set_num_threads(torch_width())


class _OnLoad:
    """A finder that finds nothing itself: when `torch` is first imported it lets the other
    finders find it, and has the module's loading (with the collector paused, see
    `collector_paused`) end by setting its thread count. It leaves the import path at once."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "torch":
            return None
        cls.leave()
        spec = importlib.util.find_spec(name)
        loader = None if spec is None else spec.loader
        if loader is None or not hasattr(loader, "exec_module"):
            return spec
        run = loader.exec_module

        def exec_module(module):
            with collector_paused():
                run(module)
            _take_the_thread_setting(module)

        # On this loader alone, which loads this module alone.
        loader.exec_module = exec_module
        return spec

    @classmethod
    def leave(cls):
        if cls in sys.meta_path:
            sys.meta_path.remove(cls)


def threads_when_loaded():
    """Set PyTorch's thread count now when it is loaded already, else when it loads."""
    torch = sys.modules.get("torch")
    if torch is not None:
        _take_the_thread_setting(torch)
    elif _OnLoad not in sys.meta_path:
        sys.meta_path.insert(0, _OnLoad)


def load():
    """The torch module, imported if need be, or None where it cannot be imported (its import
    raising an error of the ordinary family; an interruption goes through)."""
    try:
        import torch
    except Exception:
        return None
    return torch
