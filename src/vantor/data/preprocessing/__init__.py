"""The preprocessing queue and its steps."""
