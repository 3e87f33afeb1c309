// Error values: empty means success. An error keeps its text and the errors it
// wraps, so callers test identity through any wrapping with Is().
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Error {
  public:
    Error() = default;

    // A new error value with its own identity.
    static Error New(std::string text);
    // An error from an errno value; Is(err, kNotExist) and friends match it.
    static Error FromErrno(int errnum, std::string_view what = {});

    explicit operator bool() const { return impl_ != nullptr; }
    bool Ok() const { return impl_ == nullptr; }
    // The text, or "" for success.
    const std::string& Text() const;
    // errno of an OS error (0 when there is none in the chain).
    int Errno() const;

    // Low-level builder: the given text, wrapping `causes`.
    static Error Make(std::string text, std::vector<Error> causes, int errnum = 0);

    bool SameAs(const Error& other) const { return impl_ == other.impl_; }
    const std::vector<Error>& Causes() const;

  private:
    struct Impl {
        std::string text;
        std::vector<Error> causes;
        int errnum = 0;
    };
    std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

// True when `err` is `target` or wraps it at any depth. For the errno
// sentinels (kNotExist, kExist, kPermission) an OS error with the matching
// errno counts too (ENOENT; EEXIST or ENOTEMPTY; EACCES or EPERM).
bool Is(const Error& err, const Error& target);

// "<target's text>: detail", wrapping target.
Error Wrap(const Error& target, std::string_view detail);

// fmt-style format; every Error argument is kept as a wrapped cause, so
// Errorf("open {}: {}", path, err) stays testable with Is(…, err).
namespace error_detail {
inline void collect(std::vector<Error>&) {}
template <class A, class... R>
void collect(std::vector<Error>& out, const A& a, const R&... rest) {
    if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
        if (a) out.push_back(a);
    }
    collect(out, rest...);
}
}  // namespace error_detail

template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
    auto format(const Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>",
                                                        ctx);
    }
};

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
    std::vector<Error> causes;
    error_detail::collect(causes, args...);
    std::string text = fmt::format(f, std::forward<A>(args)...);
    return Error::Make(std::move(text), std::move(causes));
}

// The errors joined by line feeds; empty errors are skipped; none gives success.
Error Join(const std::vector<Error>& errs);

// Sentinels for OS conditions, matched by errno too.
inline const Error kNotExist = Error::New("file does not exist");
inline const Error kExist = Error::New("file already exists");
inline const Error kPermission = Error::New("permission denied");
// Context ends.
inline const Error kCanceled = Error::New("context canceled");
inline const Error kDeadlineExceeded = Error::New("context deadline exceeded");
