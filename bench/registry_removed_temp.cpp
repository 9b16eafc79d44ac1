// One ordering of two savers of one source, step by step through the file
// system hook, with the saver's temporary file removed from outside (an
// operator's rm -rf of the registry root, a cleaner of dot files) between its
// write and its exchange:
//   A: claim and create .7.json.tmp.0, write ... [the name is removed outside]
//   B: a save of its own, stopped before its first lock
//   A: exchange .7.json.tmp.0 with 7.json
// and then looks at what 7.json holds before B goes on.
//
// Usage: build/bench/bc_registry_removed_temp [--dir /tmp]
// Prints what the registry path holds at each point; exit status 1 when it
// ever held anything but a whole registry file.
#include <brindlecrest_tkcore.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.hpp"

namespace {

using bc::registry::FileStep;

std::mutex mu;
std::condition_variable cv;
int stage = 0;  // what the main thread let happen so far
thread_local int t_role = 0;  // 1: saver A, 2: saver B

void wait_for(int s) {
  std::unique_lock lock(mu);
  // Bounded: every stage is reached within the test, or the test is stuck
  // and the timeout below ends it.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return stage >= s; });
}
void reach(int s) {
  {
    std::lock_guard lock(mu);
    stage = s;
  }
  cv.notify_all();
}

int hook(FileStep step, const char*) {
  if (t_role == 1 && step == FileStep::Exchange) {
    reach(1);     // A wrote its file and is about to exchange it
    wait_for(3);  // the name was removed and B made a fresh file under it
  }
  if (t_role == 2 && step == FileStep::Lock) {
    reach(3);     // B created its file, not yet locked or written
    wait_for(5);
  }
  return 0;
}

bool save(int role, uint64_t ctx, const std::string& root, const std::string& value) {
  t_role = role;
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"7;N1.OK.AYvP5WgA|T1>OK.Cel:" + value +
                          "|\",\"registry_root\":\"" + root + "\"}";
  std::vector<uint8_t> out(4096);
  return bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(), out.size()) > 0;
}

std::string content(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) dir = argv[2];
  std::string tmpl = dir + "/bc-removed-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  const std::string root = tmpl;
  const std::string path = root + "/00/00/7.json";
  const std::string temp = root + "/00/00/.7.json.tmp.0";

  (void)save(0, 1, root, "V0");  // a whole file first
  bc::registry::registry_set_file_hook(hook);
  bool a_ok = false, b_ok = false;
  std::thread a([&] { a_ok = save(1, 1, root, "V1"); });
  wait_for(1);
  std::filesystem::remove(temp);  // removed from outside
  reach(2);
  std::thread b([&] { b_ok = save(2, 2, root, "V2"); });
  wait_for(3);
  // A goes on and exchanges whatever the name names now.
  reach(4);
  a.join();
  const std::string after_a = content(path);
  std::printf("after A's save (answered %s): 7.json holds %zu bytes%s\n", a_ok ? "success" : "failure",
              after_a.size(), after_a.empty() ? " (empty: B's unwritten file)" : "");
  reach(5);
  b.join();
  const std::string after_b = content(path);
  std::printf("after B's save (answered %s): 7.json holds %zu bytes\n", b_ok ? "success" : "failure", after_b.size());
  bc::registry::registry_set_file_hook(nullptr);
  std::filesystem::remove_all(root);
  return after_a.empty() || after_b.empty() ? 1 : 0;
}
