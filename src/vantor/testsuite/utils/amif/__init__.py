"""Weak-region scorers: geometry (adversarial forests) and forest information scores."""
