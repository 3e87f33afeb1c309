/*
 * Turns taps on known targets into the affine matrix that maps raw positions to panel positions.
 * Solve checks the pairs, builds the normal equations, solves them once per output axis, and
 * accepts the result only if its determinant and worst residual are within limits. Matrices read
 * from text go through ParseMatrix and then FromSlice, which check the form and finiteness but not
 * those limits.
 */
#include "agent/pkg/Calibration/Calibration.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "base/Format.h"

namespace Calibration {

std::vector<Target> Targets() {
    // Corners, then the centre, then the edge midpoints, as fractions of the panel's width and
    // height.
    static const double pos[9][2] = {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}, {0.5, 0.5},
                                     {0.5, 0.1}, {0.9, 0.5}, {0.5, 0.9}, {0.1, 0.5}};
    std::vector<Target> out;
    for (int i = 0; i < 9; i++) out.push_back({i, pos[i][0], pos[i][1]});
    return out;
}

std::string Matrix::String() const {
    return fmt::format("{:.6f} {:.6f} {:.6f} {:.6f} {:.6f} {:.6f}", a, b, c, d, e, f);
}

namespace {

using M3 = std::array<std::array<double, 3>, 3>;

// Gaussian elimination with partial pivoting; false when singular.
bool solve3(M3 n, std::array<double, 3> rhs, std::array<double, 3>& x) {
    // The largest coefficient makes the singularity limit relative to the matrix's scale. Nine
    // taps all at (0.5, 0.5) give m = 9, and after the first elimination step the remaining rows
    // are 0, below 9e-9, so the system is refused.
    double m = 0;
    for (auto& row : n)
        for (double v : row) m = std::max(m, std::fabs(v));
    if (m == 0) return false;
    for (int i = 0; i < 3; i++) {
        int p = i;
        for (int r = i + 1; r < 3; r++)
            if (std::fabs(n[r][i]) > std::fabs(n[p][i])) p = r;
        if (std::fabs(n[p][i]) < kSingularPivot * m) return false;
        std::swap(n[i], n[p]);
        std::swap(rhs[i], rhs[p]);
        for (int r = i + 1; r < 3; r++) {
            double k = n[r][i] / n[i][i];
            for (int c = i; c < 3; c++) n[r][c] -= k * n[i][c];
            rhs[r] -= k * rhs[i];
        }
    }
    // Back substitution runs from the last row up, because each row needs the unknowns to its
    // right.
    for (int j = 2; j >= 0; j--) {
        double sum = 0;
        for (int k = j + 1; k < 3; k++) sum += n[j][k] * x[k];
        x[j] = (rhs[j] - sum) / n[j][j];
    }
    return true;
}

}  // namespace

std::pair<double, double> Evaluate(const std::vector<Pair>& pairs, const Matrix& m) {
    if (pairs.empty()) return {0, 0};
    double sum = 0, worst = 0;
    for (const auto& p : pairs) {
        auto [x, y] = m.Apply(p.RawX, p.RawY);
        double r = std::hypot(x - p.TargetX, y - p.TargetY);
        sum += r * r;
        worst = std::max(worst, r);
    }
    return {std::sqrt(sum / double(pairs.size())), worst};
}

Fit Solve(const std::vector<Pair>& pairs) {
    Fit fit;
    if (pairs.size() < kMinPairs) {
        fit.error = Errorf("{}: {}, need {}", kTooFewPairs, pairs.size(), kMinPairs);
        return fit;
    }
    // A NaN would pass every limit below (each comparison is false) and
    // reach the rule as "nan".
    for (size_t i = 0; i < pairs.size(); i++) {
        const Pair& pr = pairs[i];
        if (!std::isfinite(pr.RawX) || !std::isfinite(pr.RawY) || !std::isfinite(pr.TargetX) ||
            !std::isfinite(pr.TargetY)) {
            fit.error = Errorf("{}: pair {} is not a finite position", kDegenerate, i);
            return fit;
        }
    }
    // Normal equations: n sums the products of (rx, ry, 1) with itself, while p and q sum its
    // products with the target x and y.
    M3 n{};
    std::array<double, 3> p{}, q{};
    for (const auto& pr : pairs) {
        double v[3] = {pr.RawX, pr.RawY, 1};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) n[i][j] += v[i] * v[j];
            p[i] += v[i] * pr.TargetX;
            q[i] += v[i] * pr.TargetY;
        }
    }
    std::array<double, 3> abc{}, def{};
    // solve3 takes the matrix by value, so its elimination leaves n intact for the second axis.
    if (!solve3(n, p, abc) || !solve3(n, q, def)) {
        fit.error = kDegenerate;
        return fit;
    }
    Matrix m{abc[0], abc[1], abc[2], def[0], def[1], def[2]};
    double det = m.a * m.e - m.b * m.d;
    // The absolute value lets mirrored panels through, whose determinant is negative.
    if (std::fabs(det) < kMinDeterminant || std::fabs(det) > kMaxDeterminant) {
        fit.error = Errorf("{}: determinant {:.4f}", kDegenerate, det);
        return fit;
    }
    auto [rms, worst] = Evaluate(pairs, m);
    // Stored before the residual check, so a refused fit still reports how far off it was while
    // its matrix stays all zero.
    fit.rms = rms;
    fit.worst = worst;
    if (worst > kMaxFitResidual) {
        fit.error =
            Errorf("{}: worst target off by {:.1f} % of the panel", kResidualTooLarge, 100 * worst);
        return fit;
    }
    fit.matrix = m;
    return fit;
}

bool ParseMatrix(std::string_view text, Matrix& out) {
    std::string t = TrimSpace(text);
    std::vector<double> vals;
    size_t i = 0;
    auto sep = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    while (i < t.size()) {
        while (i < t.size() && sep(t[i])) i++;
        size_t b = i;
        while (i < t.size() && !sep(t[i])) i++;
        // Trailing separators end the text without adding an empty field.
        if (i == b) break;
        std::string field = t.substr(b, i - b);
        char* end = nullptr;
        double v = std::strtod(field.c_str(), &end);
        // Decimal numbers only: no hex floats, infinities or NaN.
        if (end != field.c_str() + field.size() ||
            field.find_first_of("xXnNiI") != std::string::npos)
            return false;
        vals.push_back(v);
    }
    // "1e999" passes the character check but overflows to infinity, so FromSlice refuses it.
    return FromSlice(vals, out);
}

// On failure out keeps its previous value.
bool FromSlice(const std::vector<double>& v, Matrix& out) {
    if (v.size() != 6) return false;
    for (double x : v)
        if (!std::isfinite(x)) return false;
    out = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
    return true;
}

}  // namespace Calibration
