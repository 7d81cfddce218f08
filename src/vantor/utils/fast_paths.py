"""Fast paths chosen by what a method declares, not by which function it is.

A fast path (a compiled kernel, or an answer taken from results a run already made) does the
work of some Python methods at once. Each of those methods says so with `does_the_work_of`;
the caller takes the fast path only while every method it stands for, as the object finds it,
still says so (`fast_path_applies`). A subclass that overrides one of them gets its
own method called, the long way: its override cannot be skipped unseen. An override that does
the same work may declare the path itself and keep it.
"""


def does_the_work_of(*paths):
    """Mark a method as one whose work each fast path of `paths` (names) does as well.

    Put it under `staticmethod`/`classmethod` where the method is one.
    """
    def mark(function):
        function.fast_paths = frozenset(paths).union(getattr(function, "fast_paths", ()))
        return function

    return mark


def fast_path_applies(obj, path, *methods):
    """Whether every method named in `methods`, as `obj` (an object or a class) finds it, declares
    `path`; a method set on the object itself counts, and declares nothing unless marked."""
    # A loop rather than `all` over a generator: the trees ask this a few times a fit, and a
    # booster's rounds are many short fits.
    for name in methods:
        if path not in getattr(getattr(obj, name, None), "fast_paths", ()):
            return False
    return True
