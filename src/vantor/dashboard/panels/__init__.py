"""Dashboard panels: the shared frame (`base.BasePanel`), its components, styles and catalogue."""
