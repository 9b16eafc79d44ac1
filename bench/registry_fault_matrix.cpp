// Every file system step of a registry save failed with every errno a disk
// gives, through the run request and the receiving request: does what the
// request reports agree with what the file holds afterwards?
//
// Usage: build/bench/bc_registry_fault_matrix [--dir /tmp]
// For each (step, errno, road) it saves value V1, then fails the n-th call of
// that step (n = 1, 2) while saving V2, and prints one line per disagreement:
//   LIE run Write EIO call 1: answered a packet, file holds V1
// A request that answers success must leave V2 in the file; one that answers
// failure must leave V1. Then a summary line; exit status 1 on any LIE.
#include <brindlecrest_tkcore.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry/registry.hpp"

namespace {

using bc::registry::FileStep;

std::atomic<int> g_step{-1};
std::atomic<int> g_err{0};
std::atomic<int> g_fail_call{0};  // which call of the step fails (1-based)
std::atomic<int> g_calls{0};

int hook(FileStep step, const char*) {
  if (static_cast<int>(step) != g_step.load()) return 0;
  return g_calls.fetch_add(1) + 1 == g_fail_call.load() ? g_err.load() : 0;
}

std::string run(uint64_t ctx, const std::string& root, const std::string& value) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"7;N1.OK.AYvP5WgA|T1>OK.Cel:" + value +
                          "|T2>OK.Cel:X|\",\"registry_root\":\"" + root + "\"}";
  std::vector<uint8_t> out(4096);
  const int32_t n = bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(),
                                          out.size());
  return n > 0 ? std::string(out.begin(), out.begin() + n) : std::string();
}

std::string b64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    o += k[v >> 18];
    o += k[(v >> 12) & 63];
    o += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    o += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return o;
}

std::string receive(uint64_t ctx, const std::string& root, const std::string& packet) {
  const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64(packet) +
                          "\",\"registry_root\":\"" + root + "\"}";
  std::vector<uint8_t> out(4096);
  const int32_t n = bc_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                                                 out.data(), out.size());
  return n > 0 ? std::string(out.begin(), out.begin() + n) : std::string();
}

// Which of V1/V2 the file's values hold ("?" when neither).
std::string held(const std::string& root) {
  std::ifstream f(root + "/00/00/7.json");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const bool v1 = text.find(b64("V1")) != std::string::npos;
  const bool v2 = text.find(b64("V2")) != std::string::npos;
  return v1 == v2 ? "?" : v1 ? "V1" : "V2";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  if (argc == 3 && std::strcmp(argv[1], "--dir") == 0) dir = argv[2];
  std::string tmpl = dir + "/bc-matrix-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  const std::string base = tmpl;
  bc::registry::registry_set_file_hook(hook);

  const struct {
    FileStep step;
    const char* name;
  } steps[] = {{FileStep::Mkdir, "Mkdir"},       {FileStep::LockFile, "LockFile"}, {FileStep::Lock, "Lock"},
               {FileStep::Unlock, "Unlock"},     {FileStep::Create, "Create"},     {FileStep::Write, "Write"},
               {FileStep::Exchange, "Exchange"}, {FileStep::Rename, "Rename"},     {FileStep::Unlink, "Unlink"},
               {FileStep::Close, "Close"}};
  const struct {
    int err;
    const char* name;
  } errs[] = {{EIO, "EIO"}, {ENOSPC, "ENOSPC"}, {EDQUOT, "EDQUOT"}, {EPERM, "EPERM"}, {EROFS, "EROFS"}};

  uint64_t ctx = 1000;
  int cases = 0, lies = 0;
  for (const auto& s : steps) {
    for (const auto& e : errs) {
      for (int call = 1; call <= 2; ++call) {
        for (int road = 0; road < 2; ++road) {  // 0: sending, 1: receiving
          ++cases;
          const std::string root = base + "/" + s.name + e.name + std::to_string(call) + (road ? "r" : "s");
          const std::string sroot = road ? base + "/sender-" + std::to_string(ctx) : root;
          const uint64_t sctx = ++ctx, rctx = ++ctx;
          g_step = -1;
          const std::string p1 = run(sctx, sroot, "V1");
          if (road) (void)receive(rctx, root, p1);
          g_calls = 0;
          g_err = e.err;
          g_fail_call = call;
          g_step = static_cast<int>(s.step);
          bool ok;
          if (road == 0) {
            ok = !run(sctx, root, "V2").empty();
          } else {
            g_step = -1;
            const std::string p2 = run(sctx, sroot, "V2");
            g_calls = 0;
            g_step = static_cast<int>(s.step);
            const std::string a = receive(rctx, root, p2);
            ok = !a.empty() && a.find("\"error\"") == std::string::npos;
          }
          const int failed_calls = g_calls.load() >= call ? 1 : 0;
          g_step = -1;
          const std::string h = held(root);
          const bool agree = ok ? h == "V2" : h == "V1";
          if (!agree) {
            ++lies;
            std::printf("LIE %s %s %s call %d: answered %s, file holds %s\n", road ? "receive" : "run", s.name, e.name,
                        call, ok ? "success" : "failure", h.c_str());
          } else if (failed_calls && std::getenv("VERBOSE")) {
            std::printf("ok  %s %s %s call %d: answered %s\n", road ? "receive" : "run", s.name, e.name, call,
                        ok ? "success" : "failure");
          }
        }
      }
    }
  }
  std::printf("registry_fault_matrix cases=%d lies=%d\n", cases, lies);
  std::filesystem::remove_all(base);
  return lies == 0 ? 0 : 1;
}
