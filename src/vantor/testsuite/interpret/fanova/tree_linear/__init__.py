"""Unwrapping of trees with linear leaves into an intercept plus main and pairwise effects."""
