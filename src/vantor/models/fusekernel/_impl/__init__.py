"""Implementation of the fused-kernel models."""
