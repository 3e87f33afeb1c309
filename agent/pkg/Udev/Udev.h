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

// udev compares a match value as a pattern and has no escape for its
// characters, so such a name cannot key an exact match.
inline const Error kPatternName =
    Error::New("touch device name holds a character udev reads as a pattern");

inline constexpr const char* kMatrixProperty = "LIBINPUT_CALIBRATION_MATRIX";

struct Device {
    std::string Vendor, Product, Name, Node;
    std::string VIDPID() const {
        return Vendor.empty() || Product.empty() ? "" : Vendor + ":" + Product;
    }
};

// The rule file's text; every line ends with a line feed.
Result<std::string> Render(const Device& device, const std::string& matrixText, Time calibratedAt);

// The rule file as it stood before a write, so a failed apply can put it back.
struct Previous {
    bool existed = false;
    std::string text;
};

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
    // The rule file as it stands now; a missing one is no error.
    Result<Previous> Current() const;
    // Puts back what Current() read: the earlier text, or no file.
    Error PutBack(const Previous& previous);
    const std::string& Path() const { return o_.rulesPath; }
    Error Reload(const Context& ctx);
    Error Trigger(const Context& ctx);
    Error Settle(const Context& ctx);
    // The value of key in the device's udev properties; "" when absent.
    Result<std::string> Property(const Context& ctx, const std::string& node,
                                 const std::string& key);

  private:
    // The text moved over the rule path from a temporary file.
    Error writeText(const std::string& text);
    // udevadm with these arguments; an error names the call and carries
    // what it printed.
    Exec::Output udevadm(const Context& ctx, std::vector<std::string> args);
    Options o_;
};

// Writes the rule, makes udev reload and re-trigger the input devices, and
// reads the property back off the device node (when one is known). Answers
// whether the device carries the written matrix. A failed reload or trigger
// puts the earlier rule back, so no matrix is left on disk that the caller
// does not record. previous, when given, receives that earlier rule for a
// caller whose own later step can still fail (see Revert). The controller's
// calibration step runs this.
Result<bool> ApplyMatrix(const Context& ctx, Writer& w, const Device& device,
                         const std::string& matrixText, Time now, Previous* previous = nullptr);

// Puts the earlier rule back after a successful apply and makes udev apply it
// again; the reload and trigger are only logged.
Error Revert(const Context& ctx, Writer& w, const Previous& previous);

}  // namespace Udev
