// Download speed of the updater against curl on the same loopback server and
// the same 50 MB file, in the same run:
//   BM_Curl               curl (a child process) fetching the file
//   BM_Transfer           one WEXFile transfer (1023-byte pieces, as the updater reads)
//   BM_VerifiedDownload   the updater's verified download: transfer plus the CRC-32
//                         check, with the console plug-in pumped between pieces
// Reading a large version file (36 000 entries, about 4.3 MB, every one also
// in "Installation Files" and "No Check"; and a quarter of it) and building the
// download list, against the profile parser alone on the same text:
//   BM_ProfileParse       splitting and parsing the lines (the floor)
//   BM_BuildFileList      CVersionInfo of the installed and the new file, and
//                         the selection between them
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/profile/profile.h"
#include "tests/updater/http_server.h"
#include "tests/updater/version_tree.h"
#include "updater/host_services.h"
#include "updater/web_update_app.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qul::updater;

constexpr size_t kFileSize = 50u << 20;

class MapSettings : public SettingsStore {
 public:
  std::map<std::string, std::string> values;
  qul::DWORD readString(const std::string& n, std::string* v) override {
    auto it = values.find(n);
    if (it == values.end()) return qul::ERROR_FILE_NOT_FOUND;
    *v = it->second;
    return qul::ERROR_SUCCESS;
  }
  qul::DWORD readDword(const std::string&, qul::DWORD*) override { return qul::ERROR_FILE_NOT_FOUND; }
  bool writeString(const std::string& n, const std::string& v) override {
    values[n] = v;
    return true;
  }
  std::string location() const override { return "the benchmark's settings"; }
};

class NoStarter : public ProgramStarter {
 public:
  std::vector<std::string> splitCommandLine(const std::string&) override { return {}; }
  bool start(const fs::path&, const std::string&, const fs::path&, qul::DWORD*) override { return false; }
};

// The server and the file, shared by the benchmarks of one run.
struct Fixture {
  fs::path dir;
  std::string content;
  std::unique_ptr<updater_testing::HttpServer> server;

  Fixture() {
    char tmpl[] = "/tmp/qulbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    content.resize(kFileSize);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    updater_testing::writeFile(dir / "server" / "K31" / "WIN98" / "big.bin", content);
    server = std::make_unique<updater_testing::HttpServer>(dir / "server");
  }
  ~Fixture() {
    server.reset();
    fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Curl(benchmark::State& state) {
  Fixture& f = fixture();
  std::string url = f.server->url("K31/WIN98/big.bin");
  std::string out = (f.dir / "curl.bin").string();
  for (auto _ : state) {
    const char* argv[] = {"curl", "-s", "-f", "--noproxy", "*", "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("curl cannot start");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transfer(benchmark::State& state) {
  Fixture& f = fixture();
  UpdateLog log;
  UpdateSettings settings;
  settings.serverName = f.server->hostPort();
  Connection connection(settings);
  if (!connection.establish(log)) {
    state.SkipWithError("no connection");
    return;
  }
  DownloadRoot root;
  if (!root.open(f.dir / "updater").empty()) {
    state.SkipWithError("no download folder");
    return;
  }
  TransferContext ctx;
  ctx.target = &root;
  ctx.model = "K31";
  ctx.os = "WIN98";
  ctx.log = &log;
  ctx.cancelled = [] { return false; };
  ctx.maxBytes = kFileSize + kListedSizeMargin;
  for (auto _ : state) {
    WEXFile file("", "big.bin", "", 0);
    if (!file.Download(connection, ctx)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifiedDownload(benchmark::State& state) {
  Fixture& f = fixture();
  MapSettings settings;
  settings.values["ServerName"] = f.server->hostPort();
  NoStarter starter;
  UpdaterPaths paths = makeUpdaterPaths(f.dir / "temp", f.dir / "system");
  fs::create_directories(paths.downloadRoot);
  WebUpdateApp app(paths, settings, starter);
  setPluginCallbackTarget(&app);
  LibraryPlugin plugin;
  bool withPlugin = plugin.load("QNTRupd.dll", app.log());
  if (withPlugin) app.setPlugin(&plugin);
  state.SetLabel(withPlugin ? "console plug-in pumped" : "no plug-in found");
  app.setModelAndOs("K31", "WIN98");
  if (!app.connect()) {
    state.SkipWithError("no connection");
    return;
  }
  std::string crc = updater_testing::crcText(f.content);
  for (auto _ : state) {
    if (app.downloadVerified("big.bin", "ROOT", crc, "", "0", 0) != 0) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
  app.setPlugin(nullptr);
  plugin.unload();
  setPluginCallbackTarget(nullptr);
}
BENCHMARK(BM_VerifiedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// A version file of `entries` files in ROOT, each listed in "Installation
// Files" and "No Check"; `stamp` tells two releases apart.
std::string largeVersionFile(int entries, const std::string& stamp) {
  std::string t = "[System]\r\nOS=WIN98\r\nMODEL=K31\r\n\r\n[Installation Files]\r\n";
  char line[160];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(line, sizeof line, "ROOT\\%d=component%06d.dll\r\n", i, i);
    t += line;
  }
  t += "\r\n[No Check]\r\n";
  for (int i = 0; i < entries; ++i) {
    std::snprintf(line, sizeof line, "component%06d.dll=%d\r\n", i, i % 2);
    t += line;
  }
  t += "\r\n[ROOT]\r\n";
  for (int i = 0; i < entries; ++i) {
    std::snprintf(line, sizeof line, "ROOT\\component%06d.dll=%s;133000000000000000;%d;%8x\r\n", i,
                  stamp.c_str(), 1000 + i, static_cast<unsigned>(i * 2654435761u));
    t += line;
  }
  return t;
}

struct VersionFiles {
  fs::path dir;
  std::string freshText;
  explicit VersionFiles(int entries) {
    char tmpl[] = "/tmp/qulbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    freshText = largeVersionFile(entries, "2.0");
    updater_testing::writeFile(dir / "installed.web", largeVersionFile(entries, "1.0"));
    updater_testing::writeFile(dir / "fresh.web", freshText);
  }
  ~VersionFiles() { fs::remove_all(dir); }
};

// The files of `entries` entries; a quarter of the size shows the time is linear.
VersionFiles& versionFiles(int entries) {
  static std::map<int, std::unique_ptr<VersionFiles>> files;
  auto& v = files[entries];
  if (!v) v = std::make_unique<VersionFiles>(entries);
  return *v;
}

void BM_ProfileParse(benchmark::State& state) {
  VersionFiles& v = versionFiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qul::profile::ProfileFile profile;
    profile.parse(v.freshText);
    benchmark::DoNotOptimize(profile);
  }
  state.SetLabel(std::to_string(v.freshText.size()) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.freshText.size()));
}
BENCHMARK(BM_ProfileParse)->Arg(9000)->Arg(36000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildFileList(benchmark::State& state) {
  VersionFiles& v = versionFiles(static_cast<int>(state.range(0)));
  UpdateLog log;
  size_t selected = 0;
  for (auto _ : state) {
    CVersionInfo installed(log);
    CVersionInfo fresh(log);
    if (!installed.Init(v.dir / "installed.web") || !fresh.Init(v.dir / "fresh.web")) {
      state.SkipWithError("version file not read");
      return;
    }
    selected = selectFiles(installed, fresh, "QNTRver.web", "ENU", log).files.size();
  }
  state.SetLabel(std::to_string(v.freshText.size()) + " bytes, " + std::to_string(selected) + " selected");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.freshText.size()));
}
BENCHMARK(BM_BuildFileList)->Arg(9000)->Arg(36000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
