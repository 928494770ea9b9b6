// The model's constants, each written once: the golden ratio and pi as the
// model takes them (the doubles nearest them) and the turn, 2 pi rounded
// to a double, the period phases wrap at.
#pragma once

constexpr double SIM_PHI = 1.618033988749895;
constexpr double SIM_PI = 3.141592653589793;
constexpr double SIM_TWO_PI = 6.283185307179586;
