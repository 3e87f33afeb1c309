// Headers that nearly every translation unit parses, precompiled once per
// build (KESTOVA_PCH). Only the standard library and third-party headers:
// each source still includes what it uses, so it builds without this too.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
