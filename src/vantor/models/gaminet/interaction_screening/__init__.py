"""Interaction screening: input cleaning, column typing and pairwise interaction strengths."""
