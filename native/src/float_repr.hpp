// Python's repr of a double: the shortest digits that read back to the same double (the closest
// of them to the double, an even last digit on a tie), laid out as repr lays them out: fixed
// notation for decimal exponents from -4 to 15 with at least one digit after the point, else
// d.ddde+XX with a two-digit exponent at least; "inf" and "-inf", and an empty text for NaN.
//
// Normal doubles are written by `float_repr`, which finds the digits with one scaling by a power
// of ten. A double v = c * 2^q (2^52 <= c < 2^53) reads back from every decimal of its rounding
// interval, from the midpoint with the next double below to the midpoint with the next above
// (both ends included when c is even). With k = floor(log10(width of the interval)) the interval
// scaled by 10^-k is at least 1 and less than 10 wide, so it holds an integer and at most one
// multiple of ten: that multiple, where there is one, has the fewest digits; else the integer
// of the interval nearest to v * 10^-k does. Four times the scaled value and the ends are
// computed as X * 2^q * 10^-k for an integer X < 2^56 from a 128-bit significand of 10^-k
// rounded up, and rounded to odd (the integer part, with its last bit set when there is a
// fraction), which keeps every comparison with an even integer exact. The table's precision is
// enough to tell an integer from a fraction: scripts/make_decimal_powers.py checks that every
// such product which is no integer lies farther from one than the rounding of the significand
// can move it. Zero, subnormal doubles, infinities and NaN take `float_repr_by_chars` (the
// digits of std::to_chars, laid out the same way).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "decimal_powers.hpp"

namespace vantor {

// The longest text: a sign, 17 digits, a point and "e-308" fit well within 32 bytes.
constexpr std::size_t kMaxFloatText = 32;
// `float_repr` may write this many bytes past the end of its text (but no more than
// kMaxFloatText + kFloatSlack from where it starts).
constexpr std::size_t kFloatSlack = 32;

// Writes repr(value) at out from the digits of std::to_chars and returns its length.
inline std::size_t float_repr_by_chars(double value, char *out) {
    if (!std::isfinite(value)) {
        if (std::isnan(value)) return 0;
        const char *text = value > 0 ? "inf" : "-inf";
        const std::size_t size = std::strlen(text);
        std::memcpy(out, text, size);
        return size;
    }
    // "[-]d[.ddd]e[+-]XX[X]": already repr's form where repr writes an exponent.
    char *const end = std::to_chars(out, out + kMaxFloatText, value, std::chars_format::scientific).ptr;
    char *e = end - 4;
    while (*e != 'e') --e;
    int magnitude = 0;
    for (const char *d = e + 2; d < end; ++d) magnitude = magnitude * 10 + (*d - '0');
    const int exponent = e[1] == '-' ? -magnitude : magnitude;
    // repr's point position: the value is 0.ddd times ten to `point`.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) return static_cast<std::size_t>(end - out);
    // Fixed notation, laid out in place from "d[.ddd]": `count` digits, the first at o[0], the
    // others from o[2] on.
    char *const o = out + (*out == '-');
    const int count = e - o == 1 ? 1 : static_cast<int>(e - o) - 1;
    if (point <= 0) {
        // 0.000ddd
        const char first = o[0];
        std::memmove(o + 3 - point, o + 2, static_cast<std::size_t>(count - 1));
        o[2 - point] = first;
        std::memset(o + 2, '0', static_cast<std::size_t>(-point));
        o[0] = '0';
        o[1] = '.';
        return static_cast<std::size_t>(o + 2 - point + count - out);
    }
    if (point >= count) {
        // ddd000.0
        if (count > 1) std::memmove(o + 1, o + 2, static_cast<std::size_t>(count - 1));
        std::memset(o + count, '0', static_cast<std::size_t>(point - count));
        o[point] = '.';
        o[point + 1] = '0';
        return static_cast<std::size_t>(o + point + 2 - out);
    }
    // dd.ddd
    std::memmove(o + 1, o + 2, static_cast<std::size_t>(point - 1));
    o[point] = '.';
    return static_cast<std::size_t>(o + count + 1 - out);
}

namespace float_repr_detail {

// __extension__: the 128-bit integer is GCC's and Clang's own, which -Wpedantic would refuse.
__extension__ typedef unsigned __int128 u128;

// X * 2^q * 10^-k rounded to odd: the integer part, its last bit set when there is a fraction.
// X < 2^56 comes shifted left by `spare` = 128 - shift bits (0 to 4; shift = -(q + the power's
// exponent)), so that the value is the bits of X * g from 128 up. The bits below hold the
// fraction plus X times the significand's rounding (less than 2^(56 + spare)): a remainder
// below that is the rounding alone, and the value is an integer.
inline std::uint64_t scaled_to_odd(std::uint64_t x, const decimal_powers::Power &power, int spare) {
    const u128 low = static_cast<u128>(x) * power.lo;
    const u128 upper = static_cast<u128>(x) * power.hi + static_cast<std::uint64_t>(low >> 64);
    const bool fraction = static_cast<std::uint64_t>(upper) != 0 || static_cast<std::uint64_t>(low) >> (56 + spare) != 0;
    return static_cast<std::uint64_t>(upper >> 64) | static_cast<std::uint64_t>(fraction);
}

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight decimal digits of x < 10^8 (leading zeros too) at out.
inline void eight_digits(std::uint32_t x, char *out) {
    const std::uint32_t high = x / 10000, low = x % 10000;
    std::memcpy(out, kPairs + 2 * (high / 100), 2);
    std::memcpy(out + 2, kPairs + 2 * (high % 100), 2);
    std::memcpy(out + 4, kPairs + 2 * (low / 100), 2);
    std::memcpy(out + 6, kPairs + 2 * (low % 100), 2);
}

inline constexpr std::uint64_t kTens[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                         10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                         100000000000ull, 1000000000000ull, 10000000000000ull,
                                         100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                         100000000000000000ull};

// The decimal digits of 0 < d < 10^17, ending just before `end` (24 bytes before it may be
// written); returns where they begin.
inline char *digits_before(std::uint64_t d, char *end) {
    // ceil-ish log10 from the bit length, then one comparison.
    const int bits = 64 - __builtin_clzll(d);
    int count = (bits * 1233) >> 12;
    count += d >= kTens[count];
    const std::uint64_t high = d / 100000000;
    eight_digits(static_cast<std::uint32_t>(d - high * 100000000), end - 8);
    if (high) {
        const std::uint32_t top = static_cast<std::uint32_t>(high / 100000000);
        eight_digits(static_cast<std::uint32_t>(high - std::uint64_t{top} * 100000000), end - 16);
        end[-17] = static_cast<char>('0' + top);
    }
    return end - count;
}

}  // namespace float_repr_detail

// Writes repr(value) at out (kMaxFloatText + kFloatSlack bytes at least) and returns its length.
inline std::size_t float_repr(double value, char *out) {
    using namespace float_repr_detail;
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0 || biased == 0x7ff) {
        if (biased == 0 && fraction == 0) {
            const bool negative = bits >> 63;
            std::memcpy(out, "-0.0", 4);
            if (!negative) std::memcpy(out, "0.0", 3);
            return negative ? 4 : 3;
        }
        return float_repr_by_chars(value, out);
    }
    const std::uint64_t c = fraction | (std::uint64_t{1} << 52);
    const int q = biased - 1075;
    // Where c is 2^52 the double below is half as far as the one above.
    const bool closer_below = fraction == 0 && biased > 1;
    const int k = closer_below ? (q * 315653 - 131237) >> 20 : (q * 315653) >> 20;
    const decimal_powers::Power &power = decimal_powers::kPowers[k - decimal_powers::kLowestDecimalExponent];
    const int spare = 128 + q + power.exponent;
    const std::uint64_t x = c << 2;
    const std::uint64_t middle = scaled_to_odd(x << spare, power, spare);
    const std::uint64_t lower = scaled_to_odd((x - (closer_below ? 1 : 2)) << spare, power, spare);
    const std::uint64_t upper = scaled_to_odd((x + 2) << spare, power, spare);
    // An odd c leaves the ends out.
    const std::uint64_t open = c & 1;
    const std::uint64_t s = middle >> 2;
    std::uint64_t digits;
    const std::uint64_t tens = s / 10 * 10;
    const bool tens_in = lower + open <= tens << 2;
    const bool next_tens_in = ((tens + 10) << 2) + open <= upper;
    if (tens_in || next_tens_in) {
        digits = next_tens_in ? tens + 10 : tens;
    } else {
        // s or s + 1, whichever reads back; the nearer where both do, the even one on a tie.
        const bool s_in = lower + open <= s << 2;
        const bool t_in = ((s + 1) << 2) + open <= upper;
        const std::uint64_t half = (s << 2) + 2;
        const bool nearer_up = middle > half || (middle == half && (s & 1) != 0);
        digits = s + static_cast<std::uint64_t>(t_in & (!s_in | nearer_up));
    }
    int exponent = k;
    if (digits % 10 == 0) {
        while (digits % 100000000 == 0) {
            digits /= 100000000;
            exponent += 8;
        }
        if (digits % 10000 == 0) {
            digits /= 10000;
            exponent += 4;
        }
        if (digits % 100 == 0) {
            digits /= 100;
            exponent += 2;
        }
        if (digits % 10 == 0) {
            digits /= 10;
            exponent += 1;
        }
    }
    // The digits end at text + 24, four zeros before them and sixteen after; the copies below
    // move 16 or 24 bytes at a time, the bytes past the text being of no account (the caller's
    // buffer has kFloatSlack bytes to spare).
    char text[72];
    char *const end = text + 24;
    char *const first = digits_before(digits, end);
    const int count = static_cast<int>(end - first);
    // The value is d.ddd times ten to `point`.
    const int point = exponent + count - 1;
    char *o = out;
    *o = '-';
    o += bits >> 63;
    if (point < -4 || point > 15) {
        o[0] = first[0];
        o[1] = '.';
        std::memcpy(o + 2, first + 1, 16);
        o += count > 1 ? count + 1 : 1;
        o[0] = 'e';
        o[1] = point < 0 ? '-' : '+';
        const unsigned magnitude = static_cast<unsigned>(point < 0 ? -point : point);
        if (magnitude >= 100) {
            o[2] = static_cast<char>('0' + magnitude / 100);
            std::memcpy(o + 3, kPairs + 2 * (magnitude % 100), 2);
            o += 5;
        } else {
            std::memcpy(o + 2, kPairs + 2 * magnitude, 2);
            o += 4;
        }
        return static_cast<std::size_t>(o - out);
    }
    // Fixed notation from the zero-padded digits: the whole part is the digits up to the point
    // (zeros past the last digit), or "0"; the fraction from the point on (zeros before the
    // first digit), or "0".
    std::memcpy(first - 4, "0000", 4);
    std::memcpy(end, "0000000000000000", 16);
    const int whole = point >= 0 ? point + 1 : 1;
    std::memcpy(o, point >= 0 ? first : first - 4, 16);
    o += whole;
    *o++ = '.';
    std::memcpy(o, first + point + 1, 24);
    const int after = count - point - 1;
    o += after > 0 ? after : 1;
    return static_cast<std::size_t>(o - out);
}

}  // namespace vantor
