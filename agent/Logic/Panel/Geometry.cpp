// The panel geometry the kiosk pages report with their polls.
#include "agent/Logic/Panel/Panel.h"
#include "base/Log.h"

namespace Logic {

namespace {
// A repeat of the same geometry is quiet while less than this has passed: at 9 minutes it still
// counts as the same, at exactly 10 it counts as a change again.
constexpr Duration kGeometryRelog = 10 * kMinute;
}

void Panel::NotePanelGeometry(const std::string& page, const DataStructures::PanelGeometry& g) {
    // A report without a positive size is dropped here, so the last valid one stays stored.
    if (g.Width <= 0 || g.Height <= 0) return;
    bool changed = false;
    uint64_t unlogged = 0;
    {
        MutexLock l(panelMutex_);
        const auto& p = panelGeometry_;
        const Time now = runtime_.now();
        // The page is part of the comparison, so two pages that report equal sizes in turn count
        // as a change each time.
        const bool same = p.Width == g.Width && p.Height == g.Height &&
                          p.DevicePixelRatio == g.DevicePixelRatio &&
                          p.ScreenWidth == g.ScreenWidth && p.ScreenHeight == g.ScreenHeight &&
                          panelGeometryPage_ == page && !panelGeometryAt_.IsZero() &&
                          now.Sub(panelGeometryAt_) < kGeometryRelog;
        panelGeometry_ = g;
        panelGeometryPage_ = page;
        // Left alone on a repeat, so the window runs from the last change; moved on every poll,
        // frequent polls would never let it run out.
        if (!same) panelGeometryAt_ = now;
        Time since;
        // Admit is reached only for a change, so repeats never enter the log window.
        changed = !same && panelGeometryLog_.Admit(now, 0, unlogged, since);
    }
    if (!changed) return;
    if (unlogged > 0)
        Log::Info("the terminal panel reports its geometry", "page", page, "viewport",
                  DataStructures::sizeString(g.Width, g.Height), "device_pixel_ratio",
                  g.DevicePixelRatio, "screen",
                  DataStructures::sizeString(g.ScreenWidth, g.ScreenHeight), "physical",
                  g.Physical(), "changes_not_logged", unlogged);
    else
        Log::Info("the terminal panel reports its geometry", "page", page, "viewport",
                  DataStructures::sizeString(g.Width, g.Height), "device_pixel_ratio",
                  g.DevicePixelRatio, "screen",
                  DataStructures::sizeString(g.ScreenWidth, g.ScreenHeight), "physical",
                  g.Physical());
}

std::optional<ReportedGeometry> Panel::ReportedPanelGeometry() {
    MutexLock l(panelMutex_);
    // The page name is stored with the geometry under this lock, so an empty one stands for no
    // report.
    if (panelGeometryPage_.empty()) return std::nullopt;
    return ReportedGeometry{panelGeometryPage_, panelGeometryAt_, panelGeometry_};
}

}  // namespace Logic
