// Where the running program lives, and finding a file by name in a folder the
// way Windows does: the exact spelling first, else any spelling that differs
// only in ASCII case.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qul::paths {

// The running program's file (/proc/self/exe); empty when it cannot be read.
std::filesystem::path executablePath();
// Its folder; empty when unknown.
std::filesystem::path executableDirectory();

// A file in `dir` called one of `names` (in their order) for which `accept`
// holds. Sets `*found` and returns true when there is one.
bool findNoCase(const std::filesystem::path& dir, const std::vector<std::string>& names,
                const std::function<bool(const std::filesystem::path&)>& accept, std::filesystem::path* found);

}  // namespace qul::paths
