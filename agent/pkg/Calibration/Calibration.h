// Least-squares fit of the affine calibration matrix from raw taps to target
// positions, its evaluation and its text form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace Calibration {

inline const Error kTooFewPairs = Error::New("too few calibration pairs");
inline const Error kDegenerate = Error::New("calibration pairs are degenerate");
inline const Error kResidualTooLarge = Error::New("calibration residual too large");

inline constexpr size_t kMinPairs = 4;
inline constexpr double kMinDeterminant = 0.05;
inline constexpr double kMaxDeterminant = 20;
inline constexpr double kMaxFitResidual = 0.06;
inline constexpr double kSingularPivot = 1e-9;
inline constexpr double kMaxVerifyResidual = 0.04;

struct Target {
    int Index = 0;
    double X = 0, Y = 0;
    template <class V>
    void visit(V& v) {
        v("index", Index);
        v("x", X);
        v("y", Y);
    }
};

struct Pair {
    double RawX = 0, RawY = 0, TargetX = 0, TargetY = 0;
};

// The nine targets in their fixed order.
std::vector<Target> Targets();

// x' = a·rx + b·ry + c, y' = d·rx + e·ry + f: the first two rows of the 3×3
// matrix libinput reads from LIBINPUT_CALIBRATION_MATRIX.
struct Matrix {
    double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;

    // "a b c d e f", each "%.6f".
    std::string String() const;
    std::vector<double> Slice() const { return {a, b, c, d, e, f}; }
    std::pair<double, double> Apply(double rx, double ry) const {
        return {a * rx + b * ry + c, d * rx + e * ry + f};
    }
    bool operator==(const Matrix&) const = default;
};

struct Fit {
    Matrix matrix;
    double rms = 0, worst = 0;
    Error error;
};

Fit Solve(const std::vector<Pair>& pairs);
// The root mean square and the largest of the per-pair residuals.
std::pair<double, double> Evaluate(const std::vector<Pair>& pairs, const Matrix& m);
bool ParseMatrix(std::string_view text, Matrix& out);
bool FromSlice(const std::vector<double>& values, Matrix& out);

}  // namespace Calibration
