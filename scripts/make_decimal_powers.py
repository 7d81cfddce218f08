"""Make native/src/decimal_powers.hpp, the table of powers of ten the compiled float formatter
scales by.

Run from the repository root: ``.venv/bin/python scripts/make_decimal_powers.py``. The output is
the same at every run. For each decimal exponent k of a finite normal double, the table holds
10**-k as a 128-bit significand g (2**127 <= g < 2**128) with a binary exponent e:
10**-k = g * 2**e, where g is the exact value when 10**-k * 2**-e is an integer and the next
integer above it otherwise. The script also checks the integer formulas the formatter uses for
floor(log10(2**q)), floor(log10(3/4 * 2**q)) and floor(log2(10**-k)) over every exponent they
are used for, and the precision the formatter relies on (see float_texts.cpp): for every
binary exponent q of a normal double and its decimal exponent k, every product X * 2**q * 10**-k
with 1 <= X <= 2**55 + 2 that is no integer lies farther than 2**(56 - S) from the nearest
integer, S being the shift that takes X * g down to that product.
"""

import math
import os
from fractions import Fraction

LOWEST_K, HIGHEST_K = -324, 292
LARGEST_X = 2**55 + 2


def floor_log10_pow2(q):
    return (q * 315653) >> 20


def floor_log10_three_quarters_pow2(q):
    return (q * 315653 - 131237) >> 20


def floor_log2_pow10(k):
    return (k * 1741647) >> 19


def exact_floor_log(value, base):
    n = math.floor(math.log(value.numerator, base) - math.log(value.denominator, base))
    while Fraction(base) ** (n + 1) <= value:
        n += 1
    while Fraction(base) ** n > value:
        n -= 1
    return n


def power(k):
    """(g, e) with 10**-k = g * 2**e, rounded up as the table holds it."""
    e = floor_log2_pow10(-k) - 127
    scaled = Fraction(10) ** -k / Fraction(2) ** e
    g = scaled.numerator // scaled.denominator
    if scaled.denominator != 1:
        g += 1
    assert 2**127 <= g < 2**128, k
    return g, e


def nearest_nonzero_distance(alpha):
    """The smallest distance from an integer of X * alpha over 1 <= X <= LARGEST_X, among the
    products that are no integer (best approximations from the continued fraction of alpha)."""
    if alpha.denominator <= LARGEST_X:
        return Fraction(1, alpha.denominator)
    p0, q0, p1, q1 = 0, 1, 1, 0
    x, best = alpha, None
    while True:
        a = x.numerator // x.denominator
        p0, q0, p1, q1 = p1, q1, a * p1 + p0, a * q1 + q0
        if q1 > LARGEST_X:
            break
        best = (p1, q1)
        if x == a:
            break
        x = 1 / (x - a)
    return abs(best[1] * alpha - best[0])


def check():
    for q in range(-1074, 972):
        two = Fraction(2) ** q
        assert floor_log10_pow2(q) == exact_floor_log(two, 10), q
        assert floor_log10_three_quarters_pow2(q) == exact_floor_log(Fraction(3, 4) * two, 10), q
    for k in range(LOWEST_K, HIGHEST_K + 1):
        assert floor_log2_pow10(-k) == exact_floor_log(Fraction(10) ** -k, 2), k
    for biased in range(1, 2047):
        q = biased - 1075
        for k in {floor_log10_pow2(q), floor_log10_three_quarters_pow2(q) if biased > 1 else floor_log10_pow2(q)}:
            assert LOWEST_K <= k <= HIGHEST_K
            shift = -(q + power(k)[1])
            assert 124 <= shift <= 128, (q, k, shift)
            distance = nearest_nonzero_distance(Fraction(2) ** q / Fraction(10) ** k)
            assert distance > Fraction(2) ** (56 - shift), (q, k)


def main():
    check()
    lines = [
        "// Made by scripts/make_decimal_powers.py: do not edit.",
        "// 10**-k = (hi * 2**64 + lo) * 2**exponent for k from kLowestDecimalExponent on, the",
        "// significand rounded up where it is not exact.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace vantor::decimal_powers {",
        "",
        "struct Power {",
        "    std::uint64_t hi, lo;",
        "    int exponent;",
        "};",
        "",
        f"constexpr int kLowestDecimalExponent = {LOWEST_K};",
        f"constexpr int kHighestDecimalExponent = {HIGHEST_K};",
        "",
        "constexpr Power kPowers[] = {",
    ]
    for k in range(LOWEST_K, HIGHEST_K + 1):
        g, e = power(k)
        lines.append(f"    {{0x{g >> 64:016x}, 0x{g & (2**64 - 1):016x}, {e}}},")
    lines += ["};", "", "}  // namespace vantor::decimal_powers", ""]
    path = os.path.join(os.path.dirname(__file__), os.pardir, "native", "src", "decimal_powers.hpp")
    with open(path, "w", encoding="ascii") as handle:
        handle.write("\n".join(lines))


if __name__ == "__main__":
    main()
