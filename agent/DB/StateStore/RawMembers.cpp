// Rewriting a JSON object without touching its values: the legacy-holds move
// drops one member of "config.json" and must keep every other value as it
// stands (a number such as 1e3 or 12345678901234567890 would not survive a
// decode and encode).
#include <string>
#include <string_view>

#include "agent/DB/StateStore/Records.h"

namespace StateStore::codec {

namespace {

constexpr int kMaxDepth = 512;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies validated JSON text token by token with the store's indentation.
class Reindenter {
  public:
    explicit Reindenter(std::string_view text) : s_(text) {}

    // One value at the given nesting level, appended to out.
    Error Value(int level, std::string& out) {
        blanks();
        if (i_ >= s_.size()) return broken();
        if (level > kMaxDepth) return Error::New("json: nested too deeply");
        char c = s_[i_];
        if (c == '"') return String(out);
        if (c != '{' && c != '[') {
            size_t start = i_;
            while (i_ < s_.size() && !isBlank(s_[i_]) && s_[i_] != ',' && s_[i_] != ']' &&
                   s_[i_] != '}' && s_[i_] != ':')
                i_++;
            if (start == i_) return broken();
            out.append(s_.substr(start, i_ - start));
            return {};
        }
        const char close = c == '{' ? '}' : ']';
        i_++;
        blanks();
        out += c;
        if (i_ < s_.size() && s_[i_] == close) {
            i_++;
            out += close;
            return {};
        }
        for (;;) {
            newline(level + 1, out);
            if (c == '{') {
                blanks();
                if (Error err = String(out)) return err;
                blanks();
                if (i_ >= s_.size() || s_[i_] != ':') return broken();
                i_++;
                out += ": ";
            }
            if (Error err = Value(level + 1, out)) return err;
            blanks();
            if (i_ >= s_.size()) return broken();
            if (s_[i_] == ',') {
                i_++;
                out += ',';
                continue;
            }
            if (s_[i_] != close) return broken();
            i_++;
            break;
        }
        newline(level, out);
        out += close;
        return {};
    }

    // A string token, written in the store's escapes.
    Error String(std::string& out) {
        auto raw = RawString();
        if (!raw) return raw.error();
        auto v = Json::Parse(*raw);
        if (!v) return v.error();
        out += Json::Dump(*v);
        return {};
    }

    Result<std::string_view> RawString() {
        if (i_ >= s_.size() || s_[i_] != '"') return std::unexpected(broken());
        size_t start = i_++;
        while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
        if (i_ >= s_.size()) return std::unexpected(broken());
        i_++;
        return s_.substr(start, i_ - start);
    }

    // The members of the top-level object, each value's text as it stands.
    Error Members(RawMembers& members) {
        blanks();
        if (i_ >= s_.size() || s_[i_] != '{') return broken();
        i_++;
        blanks();
        if (i_ < s_.size() && s_[i_] == '}') return {};
        for (;;) {
            blanks();
            auto key = RawString();
            if (!key) return key.error();
            auto name = Json::Parse(*key);
            if (!name) return name.error();
            blanks();
            if (i_ >= s_.size() || s_[i_] != ':') return broken();
            i_++;
            blanks();
            size_t start = i_;
            std::string ignored;
            if (Error err = Value(1, ignored)) return err;
            // A repeated name: the last one counts, as for the decoder.
            members[name->get<std::string>()] = std::string(s_.substr(start, i_ - start));
            blanks();
            if (i_ >= s_.size()) return broken();
            if (s_[i_] == '}') return {};
            if (s_[i_] != ',') return broken();
            i_++;
        }
    }

  private:
    void blanks() {
        while (i_ < s_.size() && isBlank(s_[i_])) i_++;
    }
    static void newline(int level, std::string& out) {
        out += '\n';
        out.append(size_t(2 * level), ' ');
    }
    static Error broken() { return Json::kSyntax; }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

Error decodeMembers(std::string_view text, RawMembers& members) {
    // The decoder's verdict first, so a damaged file or another type fails
    // with the same error as every other record.
    auto parsed = Json::Parse(text);
    if (!parsed) return parsed.error();
    std::map<std::string, Json::Value> typed;
    if (Error err = Json::FromValue(*parsed, typed)) return err;
    if (parsed->is_null()) return {};
    return Reindenter(text).Members(members);
}

Result<std::string> encodeMembers(const RawMembers& members) {
    if (members.empty()) return std::string("{}\n");
    std::string out = "{";
    bool first = true;
    for (const auto& [name, raw] : members) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += Json::Dump(Json::Value(name));
        out += ": ";
        if (Error err = Reindenter(raw).Value(1, out)) return std::unexpected(err);
    }
    out += "\n}\n";
    return out;
}

}  // namespace StateStore::codec
