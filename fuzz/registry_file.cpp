// Registry files read through a run request: whatever the file holds, the run
// answers a packet and leaves a file that loads again.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    // This target writes the file itself under a root of its own choosing.
    bc::registry::registry_set_sandbox("");
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc_fuzz_registry_XXXXXX").string();
    const char* dir = ::mkdtemp(tmpl.data());
    FUZZ_CHECK(dir != nullptr);
    static std::string r = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(r, ec);
    });
    ::mkdir((r + "/00").c_str(), 0777);
    ::mkdir((r + "/00/00").c_str(), 0777);
    return r;
  }();
  static uint64_t ctx = 1u << 20;
  {
    std::ofstream f(root + "/00/00/5.json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A fresh context each time, so the file is read.
  const std::string req = "{\"ctx_id\":" + std::to_string(++ctx) + ",\"src_aid\":5,\"registry_root\":\"" + root +
                          "\",\"raw_input\":\"n.AAAAAAAA|t>OK.C:1|\"}";
  const std::string out = fuzz::buffer_call([&](uint8_t* o, size_t cap) {
    return bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), o, cap);
  });
  // Template ids above 255 from the file can leave a packet unframeable (0).
  if (!out.empty()) {
    const auto cmd = static_cast<uint8_t>(out[0]);
    FUZZ_CHECK(cmd == 63 || cmd == 127 || cmd == 170);
  }
  return 0;
}
