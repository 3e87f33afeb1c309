/*
 * Turns the panel sizes a page reports into numbers and back into text, and lists the names of
 * pending packages. ParsePanelGeometry reads each query text on its own, so one unreadable value
 * becomes 0 and leaves the others standing. PanelGeometry::Physical multiplies the viewport by the
 * pixel ratio and hands both sides to sizeString, where a side of 0 or less gives an empty text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Update.h"

namespace DataStructures {

std::string sizeString(int64_t w, int64_t h) {
    if (w <= 0 || h <= 0) return "";
    return fmt::format("{}x{}", w, h);
}

std::string PanelGeometry::Physical() const {
    if (DevicePixelRatio > 0) {
        // Cut toward zero; a product beyond int64 cannot be a real panel.
        auto scale = [&](int64_t n) -> int64_t {
            double p = static_cast<double>(n) * DevicePixelRatio;
            // Written as a negated range so that NaN fails it too; 9.2e18 lies just under 2^63,
            // which keeps the cast below defined.
            if (!(p < 9.2e18 && p > -9.2e18)) return 0;
            return static_cast<int64_t>(p);
        };
        return sizeString(scale(Width), scale(Height));
    }
    return sizeString(Width, Height);
}

namespace {

// A whole decimal number with an optional sign, the whole text; 0 otherwise.
int64_t wholeNumber(std::string_view s) {
    // std::from_chars takes a minus sign but no plus, so the plus is dropped by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

// A leading whole number of s, which is advanced past it.
std::optional<int64_t> leadingNumber(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
        s.remove_prefix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) return std::nullopt;
    s.remove_prefix(size_t(p - s.data()));
    return v;
}

}  // namespace

PanelGeometry ParsePanelGeometry(std::string_view vw, std::string_view vh, std::string_view dpr,
                                 std::string_view screen) {
    PanelGeometry g;
    g.Width = std::max<int64_t>(wholeNumber(vw), 0);
    g.Height = std::max<int64_t>(wholeNumber(vh), 0);
    std::string_view d = dpr;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    double ratio = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), ratio);
    // A ratio that is no finite positive number is not reported.
    if (ec == std::errc() && p == d.data() + d.size() && !d.empty() && std::isfinite(ratio) &&
        ratio > 0)
        g.DevicePixelRatio = ratio;
    std::string_view s = screen;
    auto sw = leadingNumber(s);
    std::optional<int64_t> sh;
    // The x must follow the width directly; text after the height is ignored, so "1920x1080 and
    // more" gives 1920 and 1080.
    if (sw && !s.empty() && s.front() == 'x') {
        s.remove_prefix(1);
        sh = leadingNumber(s);
    }
    // Both sides or neither: "1920x" leaves width and height at 0.
    if (sw && sh && *sw > 0 && *sh > 0) {
        g.ScreenWidth = *sw;
        g.ScreenHeight = *sh;
    }
    return g;
}

std::vector<std::string> UpdateStatus::PendingNames() const {
    std::vector<std::string> names;
    names.reserve(Pending.size());
    for (const auto& p : Pending) names.push_back(p.Name);
    return names;
}

}  // namespace DataStructures
