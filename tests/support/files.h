// Test support: whole files as text.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testing_support
