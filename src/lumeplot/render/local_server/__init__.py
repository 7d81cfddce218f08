"""The local HTTP server of chart pages and its shared resource store."""
