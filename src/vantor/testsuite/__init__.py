"""Validation tests of fitted models and the utilities they share."""
