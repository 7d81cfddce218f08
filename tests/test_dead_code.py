"""No code in the sources is unreachable or unused at vulture's confidence of 80: the parameters
that a signature fixes and a body does not read are named, with why, in ci/vulture_allowed.py."""

import pathlib

from vulture import Vulture

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_vulture_finds_nothing_in_the_sources():
    checker = Vulture()
    checker.scavenge([str(ROOT / "src"), str(ROOT / "ci" / "vulture_allowed.py")])
    assert [item.get_report() for item in checker.get_unused_code(min_confidence=80)] == []
