/*
 * Builds shared, immutable error records and searches the tree of causes they form. The factories
 * here end in Make, whose fresh allocation gives the error its identity; copies share that record,
 * so SameAs compares addresses and the text plays no part. Is walks the causes depth first, also
 * matching OS numbers at the leaves.
 */
#include "base/Error.h"

#include <cerrno>
#include <cstring>

namespace {
// The accessors return references, and success has no record to refer into, so these stand in for
// it.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) { return Make(std::move(text), {}); }

Error Error::Make(std::string text, std::vector<Error> causes, int errnum) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::move(causes), errnum});
    return e;
}

Error Error::FromErrno(int errnum, std::string_view what) {
    // The English text whatever the locale, and safe from any thread.
    const char* desc = strerrordesc_np(errnum);
    std::string text = desc ? desc : "errno " + std::to_string(errnum);
    // Lower-case first letter, as the system's messages are.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    if (!what.empty()) text = std::string(what) + ": " + text;
    return Make(std::move(text), {}, errnum);
}

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

int Error::Errno() const {
    if (!impl_) return 0;
    // An error's own number wins; otherwise the first non-zero one found depth first through the
    // causes.
    if (impl_->errnum) return impl_->errnum;
    for (const auto& c : impl_->causes) {
        if (int n = c.Errno()) return n;
    }
    return 0;
}

namespace {
bool errnoMatches(int n, const Error& target) {
    if (n == 0) return false;
    if (target.SameAs(kNotExist)) return n == ENOENT;
    if (target.SameAs(kExist)) return n == EEXIST || n == ENOTEMPTY;
    if (target.SameAs(kPermission)) return n == EACCES || n == EPERM;
    return false;
}

bool isRec(const Error& err, const Error& target, int depth) {
    if (!err || depth > 100) return false;
    if (err.SameAs(target)) return true;
    // Errno() also reports a cause's number, so only leaves are matched by it. In a join of EIO
    // and ENOENT, Errno() gives EIO, yet the recursion still finds kNotExist at the second leaf.
    if (errnoMatches(err.Errno(), target) && err.Causes().empty()) return true;
    for (const auto& c : err.Causes()) {
        if (isRec(c, target, depth + 1)) return true;
    }
    return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) {
    if (!target) return !err;
    return isRec(err, target, 0);
}

Error Wrap(const Error& target, std::string_view detail) {
    return Error::Make(target.Text() + ": " + std::string(detail), {target});
}

Error Join(const std::vector<Error>& errs) {
    std::vector<Error> kept;
    std::string text;
    for (const auto& e : errs) {
        if (!e) continue;
        // Tests kept, not text, so an error with empty text still gets its separator.
        if (!kept.empty()) text += "\n";
        text += e.Text();
        kept.push_back(e);
    }
    if (kept.empty()) return {};
    return Error::Make(std::move(text), std::move(kept));
}
