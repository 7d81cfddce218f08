"""The notebook dashboard: panels built from the template widgets of ``custom_widgets``."""
