"""Global effect importance view."""

from vantor.testsuite.interpret.fanova.global_fi import global_importance_view

GlobalEffectImportance = global_importance_view(
    "ei", "effect", "main effect's and interaction's share of the variance", "Importance", __name__)
