"""Unwrapping of constant-leaf tree ensembles into an intercept plus purified effects."""
