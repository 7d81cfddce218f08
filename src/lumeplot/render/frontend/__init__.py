"""Page templates, call lines and the browser files of chart pages."""
