// What the panel's pages and the outside calibration program send: the
// geometry in a kiosk poll's query, and the posted calibration result, as far
// as the rule it would key.
#include <cmath>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/DataStructures/Calibration.h"
#include "agent/pkg/Calibration/Calibration.h"
#include "agent/pkg/HTTPServer/HTTPServer.h"
#include "agent/pkg/Udev/Udev.h"
#include "base/Json.h"

namespace {

void geometry(std::string_view in) {
    auto q = HTTPServer::ParseQuery(in);
    auto get = [&](const char* key) {
        auto it = q.find(key);
        return it == q.end() ? std::string() : it->second;
    };
    auto g = DataStructures::ParsePanelGeometry(get("vw"), get("vh"), get("dpr"), get("screen"));
    if (g.Width < 0 || g.Height < 0 || g.ScreenWidth < 0 || g.ScreenHeight < 0 ||
        !std::isfinite(g.DevicePixelRatio) || g.DevicePixelRatio < 0)
        __builtin_trap();
    if ((g.ScreenWidth == 0) != (g.ScreenHeight == 0)) __builtin_trap();
    (void)g.Physical();
}

void postedResult(std::string_view in) {
    // The first JSON value of the body, as the route reads it.
    Json::Value v;
    try {
        std::istringstream stream{std::string(in)};
        stream >> v;
    } catch (const std::exception&) {
        return;
    }
    DataStructures::CalibrationResult body;
    if (Json::FromValue(v, body)) return;
    (void)body.Valid();
    Calibration::Matrix m;
    if (!Calibration::FromSlice(body.Matrix, m)) return;
    const size_t colon = body.VIDPID.find(':');
    Udev::Device dev;
    if (colon != std::string::npos) {
        dev.Vendor = body.VIDPID.substr(0, colon);
        dev.Product = body.VIDPID.substr(colon + 1);
    }
    auto rule = Udev::Render(dev, m.String(), Time{});
    if (!rule) return;
    size_t lines = 0;
    for (char c : *rule) lines += c == '\n';
    if (lines != 11) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    geometry(in);
    postedResult(in);
    return 0;
}
