"""Charts made of several charts; each is reached through its own module."""
