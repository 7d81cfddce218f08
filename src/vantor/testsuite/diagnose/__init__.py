"""Single-model diagnostics: reliability, robustness, resilience and residual clusters."""
