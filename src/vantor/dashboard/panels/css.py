"""The dashboard's style sheet, displayed once per panel construction."""

from IPython.display import HTML, display

# Selector -> declarations, in the order the sheet lists them.
_RULES = (
    (".hidden", ("overflow: hidden;",)),
    (".height-space", ("height:10px",)),
    (".width-space", ("width:20px",)),
    (".v-snack__wrapper", ("min-width: 20% !important",)),
    (".input-card", ("margin-bottom: 10px;", "overflow: hidden;")),
    (".textinput", ("width: 180px;", "text-align: center;")),
    (".btn", ("margin: 10px;",)),
    (".setting-btn", ("width: 50px;", "height: 50px;", "padding: 10px")),
    (".select", ("width: 200px;",)),
    (".progress", ("overflow: hidden;",)),
    (".vuetify-styles", ("overflow: hidden !important",)),
    (".selected", ("background-color: #bbb;",)),
    (".card", (
        "position: relative;",
        "margin: 0.5rem 0.1rem 1rem 0.2rem;",
        "background-color: #fff;",
        "-webkit-transition: -webkit-box-shadow .25s;",
        "transition: -webkit-box-shadow .25s;",
        "transition: box-shadow .25s;",
        "transition: box-shadow .25s, -webkit-box-shadow .25s;",
        "border-radius: 2px;",
        "box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), 0 1px 5px 0 rgb(0 0 0 / 20%);",
        "padding: 24px;",
        "color: white;",
        "overflow: hidden;",
    )),
    # The cells of the panels' tables: narrower padding, and a long word may break, so that a
    # table of many columns fits a card of half the screen rather than scroll sideways.
    (".v-data-table > .v-data-table__wrapper > table > tbody > tr > td, "
     ".v-data-table > .v-data-table__wrapper > table > thead > tr > th", (
        "padding: 0 8px !important;",
        "overflow-wrap: anywhere;",
    )),
    # Radio buttons of a group side by side, as the variable-type dialog lays them out.
    (".v-input--radio-group__input", ("flex-direction: row !important;",)),
)


def load_css():
    """The style sheet as an IPython `HTML` object holding one `style` element."""
    body = "\n".join(
        selector + " {\n" + "\n".join("    " + declaration for declaration in declarations) + "\n}"
        for selector, declarations in _RULES
    )
    return HTML("<style>\n" + body + "\n</style>")


def apply_css():
    """Display the style sheet in the current cell output (it applies to the whole page)."""
    display(load_css())
