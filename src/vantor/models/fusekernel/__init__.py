"""Fused-kernel models."""
