// The udev rule that sets LIBINPUT_CALIBRATION_MATRIX on the touch device,
// and the udevadm steps that make udev apply it.
#pragma once

#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Exec.h"
#include "base/Time.h"

namespace Udev {

inline const Error kNoRuleKey =
    Error::New("touch device has neither a usb id nor a name to key a udev rule on");

inline constexpr const char* kMatrixProperty = "LIBINPUT_CALIBRATION_MATRIX";

struct Device {
    std::string Vendor, Product, Name, Node;
    std::string VIDPID() const {
        return Vendor.empty() || Product.empty() ? "" : Vendor + ":" + Product;
    }
};

// The rule file's text; every line ends with a line feed.
Result<std::string> Render(const Device& device, const std::string& matrixText, Time calibratedAt);

class Writer {
  public:
    struct Options {
        std::string rulesPath;
        // udevadm runs with a 30 s limit, standard output and error together.
        Exec::Runner runner = Exec::DefaultRunner();
    };
    explicit Writer(Options o) : o_(std::move(o)) {}

    Error Write(const Device& device, const std::string& matrixText, Time calibratedAt);
    Error Remove();
    const std::string& Path() const { return o_.rulesPath; }
    Error Reload(const Context& ctx);
    Error Trigger(const Context& ctx);
    Error Settle(const Context& ctx);
    // The value of key in the device's udev properties; "" when absent.
    Result<std::string> Property(const Context& ctx, const std::string& node,
                                 const std::string& key);

  private:
    // udevadm with these arguments; an error names the call and carries
    // what it printed.
    Exec::Output udevadm(const Context& ctx, std::vector<std::string> args);
    Options o_;
};

// Writes the rule, makes udev reload and re-trigger the input devices, and
// reads the property back off the device node (when one is known). Answers
// whether the device carries the written matrix; the rule stays in place
// either way. The controller's calibration step runs this.
Result<bool> ApplyMatrix(const Context& ctx, Writer& w, const Device& device,
                         const std::string& matrixText, Time now);

}  // namespace Udev
