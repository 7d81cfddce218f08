"""Extractors of the linear-leaf tree kinds."""
