"""A compiled kernel's result with some of its wider-register paths turned off.

The processor features are read once a process, so the other path runs in a child process with
VANTOR_DISABLE_CPU_FEATURES set: a test compares what it gives with the result of this process.
"""

import os
import subprocess
import sys

import numpy as np


def result_without(features, statements, args, tmp_path):
    """The array `result` that `statements` (Python text reading `_native`, `np` and the list
    `args`) leave in a process where the comma-separated `features` are turned off."""
    np.savez(tmp_path / "args.npz", *args)
    code = ("import sys, numpy as np; from vantor import _native; a = np.load(sys.argv[1]); "
            f"assert not any(_native.cpu_features()[f] for f in {features!r}.split(',')); "
            f"args = [a[f'arr_{{i}}'] for i in range({len(args)})]\n{statements}\nnp.save(sys.argv[2], result)")
    env = {**os.environ, "VANTOR_DISABLE_CPU_FEATURES": features}
    subprocess.run([sys.executable, "-c", code, str(tmp_path / "args.npz"), str(tmp_path / "out.npy")], env=env,
                   check=True)
    return np.load(tmp_path / "out.npy")
