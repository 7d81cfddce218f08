"""Helpers of the dashboard that stand apart from the panels: the standalone HTML report."""
