"""`PageFocus`: an unseen widget that tells the kernel when its page is shown to the user again."""

import ipyvuetify as v
import traitlets

__all__ = ["PageFocus"]


class PageFocus(v.VuetifyTemplate):
    """Calls ``on_shown()`` (set by the owner) when the page regains the focus or becomes visible
    again after another page or window was in front; the two events of one return call it once."""

    on_shown = None

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <span style="display: none"></span>
</template>
<script>
module.exports = {
  mounted() {
    this.lastShown = 0;
    this.shownAgain = () => {
      const now = Date.now();
      if (document.hidden || now - this.lastShown < 1000) return;
      this.lastShown = now;
      this.page_shown();
    };
    window.addEventListener('focus', this.shownAgain);
    document.addEventListener('visibilitychange', this.shownAgain);
  },
  beforeDestroy() {
    window.removeEventListener('focus', this.shownAgain);
    document.removeEventListener('visibilitychange', this.shownAgain);
  },
};
</script>
"""

    def vue_page_shown(self, data=None):
        if self.on_shown is not None:
            self.on_shown()
