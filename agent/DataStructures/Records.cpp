#include <fmt/format.h>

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
            if (!(p < 9.2e18 && p > -9.2e18)) return 0;
            return static_cast<int64_t>(p);
        };
        return sizeString(scale(Width), scale(Height));
    }
    return sizeString(Width, Height);
}

std::vector<std::string> UpdateStatus::PendingNames() const {
    std::vector<std::string> names;
    names.reserve(Pending.size());
    for (const auto& p : Pending) names.push_back(p.Name);
    return names;
}

}  // namespace DataStructures
