import gc

import pytest

from vantor.utils.collector import collector_paused


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_comes_back_after_the_block_even_when_it_raises(enabled):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        with pytest.raises(KeyError):
            with collector_paused():
                assert not gc.isenabled()
                raise KeyError("inside")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
