// Builds the update server's tree for the tests: the files of one model and
// operating system and the version file that lists them.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace updater_testing {

struct TreeFile {
  std::string directory;   // "ROOT" or a language code
  std::string name;
  std::string content;
  std::string stamp = "1.0";
  std::string fileTime = "0";
  std::string checksum;    // empty: the real one
  std::string size;        // the listed size; empty: the content's
};

inline std::string crcText(const std::string& data) {
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  char text[16];
  std::snprintf(text, sizeof text, "%8x", static_cast<unsigned>(crc));
  return text;
}

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

class VersionTree {
 public:
  std::string model = "K31";
  std::string os = "WIN98";
  std::string updateCmd;
  std::vector<std::pair<std::string, std::string>> installationFiles;
  std::vector<std::pair<std::string, std::string>> noCheck;
  std::vector<TreeFile> files;

  VersionTree& add(TreeFile f) {
    files.push_back(std::move(f));
    return *this;
  }

  std::string text() const {
    std::string t = "[System]\r\nOS=" + os + "\r\nMODEL=" + model + "\r\n";
    if (!updateCmd.empty()) t += "UpdateCmd=" + updateCmd + "\r\n";
    t += "\r\n[Installation Files]\r\n";
    for (const auto& [k, v] : installationFiles) t += k + "=" + v + "\r\n";
    if (!noCheck.empty()) {
      t += "\r\n[No Check]\r\n";
      for (const auto& [k, v] : noCheck) t += k + "=" + v + "\r\n";
    }
    std::map<std::string, std::string> groups;
    std::vector<std::string> order;
    for (const auto& f : files) {
      if (!groups.count(f.directory)) order.push_back(f.directory);
      groups[f.directory] += f.directory + "\\" + f.name + "=" + f.stamp + ";" + f.fileTime + ";" +
                             (f.size.empty() ? std::to_string(f.content.size()) : f.size) + ";" +
                             (f.checksum.empty() ? crcText(f.content) : f.checksum) + "\r\n";
    }
    for (const auto& g : order) t += "\r\n[" + g + "]\r\n" + groups[g];
    return t;
  }

  // Writes the files and the version file below `root` as the server keeps them.
  void writeServer(const std::filesystem::path& root, const std::string& versionFileName = "QNTRver.web") const {
    std::filesystem::path base = root / model / os;
    for (const auto& f : files) {
      std::filesystem::path p = base;
      if (f.directory != "ROOT") p /= f.directory;
      writeFile(p / f.name, f.content);
    }
    writeFile(base / versionFileName, text());
  }
};

}  // namespace updater_testing
