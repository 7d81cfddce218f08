"""Scorers, clustering and distances shared by the validation tests."""
