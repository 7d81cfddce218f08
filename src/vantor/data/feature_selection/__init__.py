"""Feature selection against the target."""
