// qreg on a key with 10 000 sub-keys, as a person runs it: list, export and
// import, each one run of the program (bash scripts/bench.sh qreg_bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kKeys = 10000;
const char* const kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench";

// A private host root for the run, removed at the end.
struct BenchRoot {
  fs::path path;
  BenchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "qulbench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("QUL_ROOT", path.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs qreg (beside this program) with its output thrown away; its exit code.
int qreg(const std::vector<std::string>& args) {
  const std::string program = (qul::paths::executableDirectory() / "qreg").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An export text of kKeys sub-keys of kKey, each with two values.
fs::path importText(const fs::path& dir) {
  const fs::path file = dir / "keys.txt";
  std::ofstream out(file);
  out << "[" << kKey << "]\n";
  for (int i = 0; i < kKeys; ++i) {
    out << "\n[" << kKey << "\\Key" << i << "]\n\"Name\"=sz:\"value " << i << "\"\n\"Count\"=dword:0x"
        << std::hex << i << std::dec << "\n";
  }
  return file;
}

void check(benchmark::State& state, int code) {
  if (code != 0) state.SkipWithError(("qreg exited " + std::to_string(code)).c_str());
}

void BM_QregImport(benchmark::State& state) {
  BenchRoot root;
  const fs::path text = importText(root.path);
  for (auto _ : state) {
    check(state, qreg({"import", text.string()}));
    state.PauseTiming();
    check(state, qreg({"delete", kKey}));
    state.ResumeTiming();
  }
  state.counters["keys"] = kKeys;
}
BENCHMARK(BM_QregImport)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QregList(benchmark::State& state) {
  BenchRoot root;
  check(state, qreg({"import", importText(root.path).string()}));
  for (auto _ : state) check(state, qreg({"list", kKey}));
  state.counters["keys"] = kKeys;
}
BENCHMARK(BM_QregList)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QregExport(benchmark::State& state) {
  BenchRoot root;
  check(state, qreg({"import", importText(root.path).string()}));
  for (auto _ : state) check(state, qreg({"export", kKey}));
  state.counters["keys"] = kKeys;
}
BENCHMARK(BM_QregExport)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
