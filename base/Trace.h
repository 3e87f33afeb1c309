// Tracing facade: spans named "Component/Operation". No exporter is
// installed, so a span only marks its scope and keeps its error.
#pragma once

#include <string>
#include <string_view>

#include "base/Context.h"
#include "base/Error.h"

namespace Trace {

class Span {
public:
    Span() = default;
    explicit Span(std::string name) : name_(std::move(name)) {}
    Span(Span&&) = default;
    Span& operator=(Span&&) = default;
    ~Span() = default;

    void RecordError(const Error& err) {
        if (err) error_ = err;
    }
    const std::string& Name() const { return name_; }
    const Error& Recorded() const { return error_; }

private:
    std::string name_;
    Error error_;
};

inline Span Start(const Context&, std::string_view name) { return Span(std::string(name)); }

}  // namespace Trace
