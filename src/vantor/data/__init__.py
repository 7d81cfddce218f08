"""Data sets: storage, meta information, column typing, loading and persistence."""
