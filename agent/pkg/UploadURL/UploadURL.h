// The one check of an upload or download address that came from outside (a
// command, a local request): only http and https, with a host, and nothing a
// tool or a log line could read as something else.
#pragma once

#include <string>
#include <string_view>

namespace UploadURL {

// True for "http://host..." and "https://host..." (scheme in any case) with
// no blank, no control character and at most 8192 bytes.
bool Valid(std::string_view url);

// The address as errors and logs show it: a signed query and user
// credentials are secrets, so the query, fragment and user part are cut.
std::string Shown(std::string_view url);

}  // namespace UploadURL
