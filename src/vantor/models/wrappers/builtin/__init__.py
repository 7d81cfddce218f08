"""Wrappers of the tree and linear learners that vantor ships with."""
