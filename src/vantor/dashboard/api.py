"""Entry point of the dashboard's registry hub."""

from vantor.utils.optional import require_libraries

# The panels are widgets: without the dashboard extra the module says what to install.
require_libraries("vantor.dashboard.api", "ipywidgets", "ipyvue", "ipyvuetify")

from vantor.dashboard.panels.registry_panel import RegistryPanel  # noqa: E402


def registry_hub():
    """Panel including experiment registry management"""
    return RegistryPanel().show_panel()
