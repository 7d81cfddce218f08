"""JSON and JavaScript string text written into a page's script element.

Such text holds the characters below only inside its strings, where a ``\\u`` escape means the
same character, so escaping them changes nothing the script reads.
"""

#: What could end the script element, or open a comment in it, were it written raw.
SCRIPT_END = "<"
#: What could end a template literal around the text, or open a substitution in it.
TEMPLATE_MARKS = "`$"


def script_escaped(text, chars=SCRIPT_END):
    """`text` with each of `chars` written as its ``\\u`` escape."""
    for char in chars:
        if char in text:  # a search costs far less than a replace that finds nothing
            text = text.replace(char, f"\\u{ord(char):04x}")
    return text
