"""Entry point of the dashboard's registry hub."""

from vantor.dashboard.panels.registry_panel import RegistryPanel


def registry_hub():
    """Panel including experiment registry management"""
    return RegistryPanel().show_panel()
