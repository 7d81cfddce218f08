// exp and log1p without branches or calls, on one double or on four at once (a GNU vector of
// four doubles, which the compiler maps to one AVX2 register or two SSE2 ones): the fdlibm
// reductions and polynomials, within one unit in the last place of the C library's results, with
// the integer work done on bit patterns. Every lane computes the same operations in the same
// order, so a value comes out the same whether it is computed alone or among four. Inputs are
// finite; exp takes arguments up to 350 and gives 0 below about -745 as the C library does;
// log1p takes arguments from 0 to 2^52.
#pragma once

#include <cstdint>
#include <cstring>

// The functions are inline and take their vectors by value within one translation unit; the
// note about the ABI of vector arguments without AVX concerns calls between units built for
// different processors, which never happen here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vantor {

typedef double Double4 __attribute__((vector_size(32)));
typedef std::uint64_t Bits4 __attribute__((vector_size(32)));

namespace vector_math {

inline std::uint64_t to_bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

inline Bits4 to_bits(Double4 d) { return reinterpret_cast<Bits4>(d); }
inline Double4 from_bits(Bits4 u) { return reinterpret_cast<Double4>(u); }

template <class T>
T splat(double c);
template <>
inline double splat<double>(double c) {
    return c;
}
template <>
inline Double4 splat<Double4>(double c) {
    return Double4{c, c, c, c};
}

template <class T>
struct BitsOf;
template <>
struct BitsOf<double> {
    using type = std::uint64_t;
};
template <>
struct BitsOf<Double4> {
    using type = Bits4;
};

}  // namespace vector_math

// e^x. x = k ln2 + r with |r| <= ln2 / 2; e^r from fdlibm's rational form; 2^k applied as
// 2^(k + 512) 2^-512, so that results below the smallest normal number come out as the C
// library's do (gradual underflow, then 0).
template <class T>
inline T exp_lanes(T x) {
    using namespace vector_math;
    using U = typename BitsOf<T>::type;
    constexpr double kInvLn2 = 1.44269504088896338700e+00;
    constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
                     P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
                     P5 = 4.13813679705723846039e-08;
    x = x < splat<T>(-746.0) ? splat<T>(-746.0) : x;
    T kd = x * splat<T>(kInvLn2) + splat<T>(kShift);
    const U ki = to_bits(kd);
    kd = kd - splat<T>(kShift);
    const T hi = x - kd * splat<T>(kLn2Hi), lo = kd * splat<T>(kLn2Lo);
    const T r = hi - lo;
    const T rr = r * r;
    const T c = r - rr * (splat<T>(P1) +
                          rr * (splat<T>(P2) + rr * (splat<T>(P3) + rr * (splat<T>(P4) + rr * splat<T>(P5)))));
    const T er = splat<T>(1.0) - ((lo - (r * c) / (splat<T>(2.0) - c)) - hi);
    // The low bits of ki hold k (two's complement); the exponent field takes k + 512 + 1023.
    const T scale = from_bits((ki + 1535u) << 52);
    return (er * scale) * splat<T>(0x1p-512);
}

// log(1 + x) for x >= 0: u = 1 + x rounded, log u by fdlibm's reduction to [sqrt(2)/2, sqrt(2))
// and polynomial, and the rounding of u corrected by (x - (u - 1)) / u.
template <class T>
inline T log1p_lanes(T x) {
    using namespace vector_math;
    using U = typename BitsOf<T>::type;
    constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
    constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                     Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                     Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                     Lg7 = 1.479819860511658591e-01;
    constexpr std::uint64_t kOffset = 0x3fe6a09e667f3bcdULL;  // sqrt(2) / 2
    const T u = splat<T>(1.0) + x;
    const T correction = (x - (u - splat<T>(1.0))) / u;
    const U iu = to_bits(u);
    const U k = (iu - kOffset) >> 52;  // u >= 1: no borrow into the sign
    const T m = from_bits(iu - (k << 52));
    // k is small and not negative: its double through the bits of 2^52 + k.
    const T kd = from_bits(k | 0x4330000000000000ULL) - splat<T>(4503599627370496.0);
    const T f = m - splat<T>(1.0);
    const T hfsq = splat<T>(0.5) * f * f;
    const T s = f / (splat<T>(2.0) + f);
    const T z = s * s, w = z * z;
    const T t1 = w * (splat<T>(Lg2) + w * (splat<T>(Lg4) + w * splat<T>(Lg6)));
    const T t2 = z * (splat<T>(Lg1) + w * (splat<T>(Lg3) + w * (splat<T>(Lg5) + w * splat<T>(Lg7))));
    const T R = t2 + t1;
    const T log_u = kd * splat<T>(kLn2Hi) - ((hfsq - (s * (hfsq + R) + kd * splat<T>(kLn2Lo))) - f);
    return log_u + correction;
}

}  // namespace vantor

#pragma GCC diagnostic pop
