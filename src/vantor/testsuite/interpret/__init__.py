"""Interpretation views of models that describe their own structure."""
