"""Wrappers of outside estimators and user functions under the model contract."""
