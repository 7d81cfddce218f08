"""FAST - Interaction Detection

This module exposes a method called FAST to measure and rank the strengths of the interaction of
all pairs of features in a dataset.
"""

import heapq
import math

from vantor.models.gaminet.interaction_screening._native import InteractionDetector


class _Ranked:
    """An item (strength, feature_idxs) ordered by strength, then by indexes; NaN below every number."""

    __slots__ = ("item", "key")

    def __init__(self, item):
        strength, feature_idxs = item
        self.item = item
        is_number = not math.isnan(strength)
        self.key = (is_number, strength if is_number else 0.0, tuple(feature_idxs))

    def __lt__(self, other):
        return self.key < other.key


def rank_interactions(dataset, bag, init_scores, iter_term_features, exclude, interaction_flags, max_cardinality,
                      min_samples_leaf, is_private, objective, experimental_params=None, n_output_interactions=0):
    """Measure the FAST strength of each candidate and order them, strongest first.

    Returns
    -------
    list or Exception
        The (strength, feature_idxs) items in descending order (only the ``n_output_interactions``
        strongest when that is positive), or the error that stopped the ranking.
    """
    try:
        ranked = []
        with InteractionDetector(dataset, bag, init_scores, is_private, objective, experimental_params) as detector:
            for feature_idxs in iter_term_features:
                if tuple(sorted(feature_idxs)) in exclude:
                    continue
                strength = detector.calc_interaction_strength(
                    feature_idxs, interaction_flags, max_cardinality, min_samples_leaf
                )
                entry = _Ranked((strength, feature_idxs))
                if n_output_interactions <= 0:
                    ranked.append(entry)
                elif len(ranked) >= n_output_interactions:
                    heapq.heappushpop(ranked, entry)
                else:
                    heapq.heappush(ranked, entry)
        ranked.sort(reverse=True)
        return [entry.item for entry in ranked]
    except Exception as error:  # noqa: BLE001 - the caller decides what to raise
        return error
