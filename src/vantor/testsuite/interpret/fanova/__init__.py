"""Functional-ANOVA views: effect plots, global and local feature and effect importance."""

from vantor.testsuite.interpret.fanova.base import EffectExport, InterpretFANOVA
from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME

__all__ = ["EFFECT_NAME", "EffectExport", "InterpretFANOVA"]
