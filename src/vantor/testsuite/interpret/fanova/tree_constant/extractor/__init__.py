"""Leaf-flattening extractors of the constant-leaf ensemble libraries."""
