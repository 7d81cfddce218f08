"""The toolkit's own warning category.

Importing the package silences every warning of the process (other libraries' included), but
shows each warning of this category once: what the toolkit warns about (a leaderboard row left
out and why, a thread pool it could not narrow, weights a model family does not use) reaches
the user without further settings.
"""


class VantorWarning(UserWarning):
    """A warning the toolkit itself gives about what it did with the caller's data or models."""
