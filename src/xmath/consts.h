// Constants and tables shared by the files of the math layer (and read by its
// tests). Internal to src/xmath: the scalar and the vector code must use
// exactly these values, so they are defined once.
#pragma once

#include <cstdint>

namespace xm {

// --- sincos ----------------------------------------------------------------

// Path bounds on the upper 32 bits of |x|.
constexpr uint32_t kTinyTop = 0x3e400000;    // |x| < 2^-27: sin x = x, cos x = 1
constexpr uint32_t kDirectTop = 0x3feb6000;  // |x| < 0.85546875: evaluated at x
constexpr uint32_t kMiddleTop = 0x400368fd;  // |x| < 2.426265...: evaluated at pi/2 - |x|
constexpr uint32_t kReduceTop = 0x419921fb;  // |x| < 105414350: one-step reduction mod pi/2

constexpr double kTaylorBound = 0.126;  // below it the sine uses its Taylor series alone

// Taylor coefficients of sin x - x, in powers of x^2: x^3 s1 + x^5 s2 + ...
constexpr double kS1 = -0x1.5555555555555p-3;
constexpr double kS2 = 0x1.1111111110ECEp-7;
constexpr double kS3 = -0x1.A01A019DB08B8p-13;
constexpr double kS4 = 0x1.71DE27B9A7ED9p-19;
constexpr double kS5 = -0x1.ADDFFC2FCDF59p-26;
// Short series for the remainder after the table: sin and 1 - cos near 0.
constexpr double kSn3 = -0x1.5555555555515p-3;
constexpr double kSn5 = 0x1.11110e829872fp-7;
constexpr double kCs2 = 0x1p-1;
constexpr double kCs4 = -0x1.5555555555535p-5;
constexpr double kCs6 = 0x1.6c16bedd9e239p-10;

// pi/2 as a double-double, hp0 + hp1.
constexpr double kHp0 = 0x1.921FB54442D18p0;
constexpr double kHp1 = 0x1.1A62633145C07p-54;
// pi/2 in four pieces mp1 + mp2 + pp3 + pp4; the first three have short
// significands, so their products with a small integer are exact.
constexpr double kMp1 = 0x1.921FB58000000p0;
constexpr double kMp2 = -0x1.DDE973C000000p-27;
constexpr double kPp3 = -0x1.CB3B398000000p-55;
constexpr double kPp4 = -0x1.d747f23e32ed7p-83;
constexpr double kTwoOverPi = 0x1.45F306DC9C883p-1;

// Adding 1.5 * 2^52 rounds to an integer held in the low bits of the sum;
// 1.5 * 2^45 rounds to a multiple of 1/128 held the same way.
constexpr double kRound52 = 0x1.8p52;
constexpr double kRound45 = 0x1.8p45;

// For i = 0..109 and u = i / 128: {sin u, its low part, cos u, its low part}.
constexpr int kSinCosRows = 110;
extern const double kSinCosTable[4 * kSinCosRows];

// --- exp -------------------------------------------------------------------

constexpr double kInvLn2N = 0x1.71547652b82fep7;     // 128 / ln 2
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;  // -(ln 2 / 128), high part
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47; // and its low part
constexpr double kExpC2 = 0x1.ffffffffffdbdp-2;
constexpr double kExpC3 = 0x1.555555555543cp-3;
constexpr double kExpC4 = 0x1.55555cf172b91p-5;
constexpr double kExpC5 = 0x1.1111167a4d017p-7;

constexpr uint32_t kExpTinyTop = 0x3c9;  // top 12 bits of 2^-54
constexpr uint32_t kExpBigTop = 0x408;   // of 512: from here on the result may leave the normal range
constexpr uint32_t kExpHugeTop = 0x409;  // of 1024: overflow or underflow for certain

// For k = 0..127: word 2k is the bits of the low correction T, word 2k + 1 the
// bits of RN(2^(k/128)) minus k << 45, ready for the exponent to be added.
extern const uint64_t kExpTable[256];

// --- atan2 -----------------------------------------------------------------

// Row i (for the quotients u with 256 u rounding to i + 16, 1/16 <= u <= 1):
// {x0, RN(atan x0), RN(1 / (1 + x0^2)), c3, c4, c5, c6}, the point and the
// coefficients of atan(x0 + w) in powers of w (atan2_table.cc).
constexpr int kAtanRows = 241;
constexpr int kAtanCols = 7;
extern const double kAtanTable[kAtanCols * kAtanRows];

}  // namespace xm
