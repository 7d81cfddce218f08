"""Model families of vantor."""
