#include "agent/pkg/Calibration/Calibration.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Calibration;

namespace {
// Taps on the nine targets through the inverse of a known panel mapping.
std::vector<Pair> pairsThrough(const Matrix& panel, double jitter = 0) {
    std::vector<Pair> out;
    int k = 0;
    for (const auto& t : Targets()) {
        auto [rx, ry] = panel.Apply(t.X, t.Y);
        double j = (k++ % 2 ? jitter : -jitter);
        out.push_back({rx + j, ry - j, t.X, t.Y});
    }
    return out;
}
// Taps on the axes through x' = sx·rx, y' = sy·ry: the normal matrix is
// diagonal, so the solver finds sx and sy without rounding.
std::vector<Pair> axisPairs(double sx, double sy) {
    std::vector<Pair> out;
    for (auto [rx, ry] : {std::pair{1.0, 0.0}, {-1.0, 0.0}, {0.0, 1.0}, {0.0, -1.0}})
        out.push_back({rx, ry, sx * rx, sy * ry});
    return out;
}

// The identity's pairs with one coordinate of the third pair replaced.
std::vector<Pair> withValue(int field, double v) {
    auto pairs = pairsThrough(Matrix{1, 0, 0, 0, 1, 0});
    double* f[] = {&pairs[2].RawX, &pairs[2].RawY, &pairs[2].TargetX, &pairs[2].TargetY};
    *f[field] = v;
    return pairs;
}
}  // namespace

TEST(CalibrationSolve, AcceptsAndRefusesFits) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        std::string error;  // "" for a fit
    };
    std::vector<Pair> onePoint(9, Pair{0.5, 0.5, 0.5, 0.5});
    for (int i = 0; i < 9; i++) onePoint[i].TargetX = Targets()[i].X;
    // Raw spread 5x wider than the screen: determinant 1/25 = 0.04.
    auto wide = pairsThrough(Matrix{5, 0, 0, 0, 5, 0});
    // Raw spread 5x narrower: determinant 25.
    auto narrow = pairsThrough(Matrix{0.2, 0, 0.4, 0, 0.2, 0.4});
    Case cases[] = {
        {"identity", pairsThrough(Matrix{1, 0, 0, 0, 1, 0}), ""},
        {"mirrored", pairsThrough(Matrix{-1, 0, 1, 0, 1, 0}), ""},
        {"three pairs", std::vector<Pair>(3, Pair{0.1, 0.1, 0.1, 0.1}),
         "too few calibration pairs: 3, need 4"},
        {"all taps at one point", onePoint, "calibration pairs are degenerate"},
        {"determinant too small", wide, "calibration pairs are degenerate: determinant 0.0400"},
        {"determinant too large", narrow, "calibration pairs are degenerate: determinant 25.0000"},
        // Both determinant limits are inclusive; these fits are exact in binary.
        {"determinant at the lower limit", axisPairs(0.05, 1), ""},
        {"mirrored at the lower limit", axisPairs(-0.05, 1), ""},
        {"determinant at the upper limit", axisPairs(20, 1), ""},
        {"NaN tap", withValue(0, std::nan("")),
         "calibration pairs are degenerate: pair 2 is not a finite position"},
        {"infinite target", withValue(3, INFINITY),
         "calibration pairs are degenerate: pair 2 is not a finite position"},
    };
    for (const auto& c : cases) {
        Fit f = Solve(c.pairs);
        EXPECT_EQ(f.error.Text(), c.error) << c.name;
    }
    Fit id = Solve(pairsThrough(Matrix{1, 0, 0, 0, 1, 0}));
    auto coeff = id.matrix.Slice();
    std::vector<double> want = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; i++) EXPECT_NEAR(coeff[i], want[i], 1e-12) << i;
    EXPECT_EQ((Matrix{1, 0, 0, 0, 1, 0}).String(),
              "1.000000 0.000000 0.000000 0.000000 1.000000 0.000000");
    EXPECT_NEAR(id.rms, 0, 1e-12);
    EXPECT_NEAR(id.worst, 0, 1e-12);
    EXPECT_TRUE(Is(Solve({}).error, kTooFewPairs));
}

TEST(CalibrationSolve, ResidualLimit) {
    // One target moved away from the fit: the worst residual decides.
    auto pairs = pairsThrough(Matrix{1, 0, 0, 0, 1, 0});
    pairs[4].TargetX += 0.08;
    Fit f = Solve(pairs);
    ASSERT_TRUE(Is(f.error, kResidualTooLarge));
    EXPECT_EQ(f.matrix, Matrix{});
    EXPECT_GT(f.worst, 0.06);
    EXPECT_EQ(f.error.Text(), fmt::format("calibration residual too large: worst target off by "
                                          "{:.1f} % of the panel",
                                          100 * f.worst));

    // A worst residual of exactly 0.06 is accepted. The four taps on the
    // vertical axis sit 0.06 off in x, in a balanced pattern that leaves the
    // fit the exact identity.
    const double h = 0.06;
    std::vector<Pair> atLimit = {{0, 1, h, 1},    {0, -1, h, -1}, {0, 1, -h, 1},
                                 {0, -1, -h, -1}, {1, 0, 1, 0},   {-1, 0, -1, 0}};
    Fit edge = Solve(atLimit);
    EXPECT_FALSE(edge.error) << edge.error.Text();
    EXPECT_EQ(edge.worst, 0.06);
    EXPECT_EQ(edge.matrix, (Matrix{1, 0, 0, 0, 1, 0}));

    Matrix m{1, 0, 0, 0, 1, 0};
    std::vector<Pair> exact = {{0, 0, 0.06, 0}, {1, 1, 1, 1}};
    auto [rms, worst] = Evaluate(exact, m);
    EXPECT_DOUBLE_EQ(worst, 0.06);
    EXPECT_NEAR(rms, std::sqrt(0.06 * 0.06 / 2), 1e-12);
    EXPECT_EQ(Evaluate({}, m), std::make_pair(0.0, 0.0));
}

TEST(CalibrationMatrix, TextAndParsing) {
    EXPECT_EQ((Matrix{-0.0000001, 1.5, -2, 0, 1e-7, 3}).String(),
              "-0.000000 1.500000 -2.000000 0.000000 0.000000 3.000000");
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1 0 0 0 1 0", true},    {",1,\t0 , 0,0 1 0,", true}, {"  1.5e0 -2 3 4 5 6  ", true},
        {"1 0 0 0 1", false},     {"1 0 0 0 1 0 0", false},    {"1 0 zero 0 1 0", false},
        {"1 0 0 0 1 nan", false}, {"0x1 0 0 0 1 0", false},    {"", false},
    };
    for (const auto& c : cases) {
        Matrix m;
        EXPECT_EQ(ParseMatrix(c.text, m), c.ok) << c.text;
    }
    Matrix m;
    ASSERT_TRUE(ParseMatrix("1 0 0 0 1 0", m));
    EXPECT_EQ(m.String(), (Matrix{1, 0, 0, 0, 1, 0}).String());
    EXPECT_FALSE(FromSlice({1, 2, 3}, m));
    EXPECT_FALSE(FromSlice({1, 0, 0, 0, 1, std::nan("")}, m));
    EXPECT_FALSE(FromSlice({1, 0, -INFINITY, 0, 1, 0}, m));
    EXPECT_FALSE(ParseMatrix("1 0 0 0 1 1e999", m));
    ASSERT_TRUE(FromSlice({1, 2, 3, 4, 5, 6}, m));
    EXPECT_EQ(m.Slice(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}
