"""Multi-bank spectral kernel machine."""
