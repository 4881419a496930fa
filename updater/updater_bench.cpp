// Download speed of the updater against curl on the same loopback server and
// the same 50 MB file, in the same run:
//   BM_Curl               curl (a child process) fetching the file
//   BM_Transfer           one WEXFile transfer (1023-byte pieces, as the updater reads)
//   BM_VerifiedDownload   the updater's verified download: transfer plus the CRC-32
//                         check, with the console plug-in pumped between pieces
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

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
  std::optional<std::string> readString(const std::string& n) override {
    auto it = values.find(n);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<qul::DWORD> readDword(const std::string&) override { return std::nullopt; }
  bool writeString(const std::string& n, const std::string& v) override {
    values[n] = v;
    return true;
  }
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
  TransferContext ctx{f.dir / "updater", "K31", "WIN98", &log, [] { return false; }};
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

}  // namespace
