// Registry file stress: savers in processes of their own save one source
// (aid 7) over and over through bc_fusion_run_json_v1 with a registry root,
// its values changing on every request; one saver is killed with SIGKILL at
// random moments and started again (optionally another is stopped with
// SIGSTOP for a while and let go); a reader process opens, reads and checks
// ROOT/00/00/7.json all along and counts torn reads: an empty file, a prefix,
// text that is not JSON, or a document no saver wrote (its values must all
// carry one saver's request number, in order, one per reading).
//
// Usage:
//   build/release/bench/bc_registry_stress --dir /tmp --savers 2 [--seconds 180]
//       [--reads 2000000] [--readings 300] [--kill-ms 40] [--stop-ms 0]
//       [--sources 1] [--remove-ms 0] [--step-stops 0] [--keep]
//   --dir       a folder on the file system under test; the registry root is a
//               fresh folder made inside it (removed at the end unless --keep)
//   --kill-ms   mean gap between two kills of saver 0 (0: no kills)
//   --stop-ms   mean gap between two stops of saver 1 (0: none); a stop lasts
//               up to 200 ms
//   --sources   aids 7, 8, ... saved in turn by every saver (the reader
//               checks aid 7 only)
//   --step-stops (bc_registry_stress_steps only, built on the library's
//               internals) every saver but 0 stops itself with SIGSTOP at one
//               in N of its file system calls, between two steps of a save,
//               and the parent lets it go 1-50 ms later
//   --remove-ms mean gap between two removals of the whole root while the
//               savers run (0: never); a missing file then counts as absent,
//               not torn, and failed saves are expected
// The run ends after --reads reads or --seconds seconds, whichever comes
// first, and prints one summary line naming the file system:
//   registry_stress fs=ext4 savers=2 reads=... torn=0 (empty=0 prefix=0 ...)
//       leftovers=0 kills=... saves=... saves_per_s=... failed_saves=0
// Exit status 1 when a read was torn, a save failed, or more than three
// leftovers stayed per source.
#include <brindlecrest_tkcore.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#ifdef BC_STRESS_STEP_HOOK
#include "registry/registry.hpp"
#endif
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kMaxSavers = 16;

struct Shared {
  std::atomic<uint64_t> issued[kMaxSavers];  // last request number each saver began
  std::atomic<uint64_t> saves;               // requests that answered a packet
  std::atomic<uint64_t> failed;              // requests that answered 0 or an error
  std::atomic<uint64_t> reads, absent, empty, prefix, unparsable, foreign;
  std::atomic<bool> stop;
  char sample[4096];  // the first torn read, for the report
  std::atomic<bool> sampled;
};

Shared* g = nullptr;

struct Options {
  std::string dir = "/tmp";
  int savers = 2;
  double seconds = 180;
  uint64_t reads = 2000000;
  int readings = 300;
  int kill_ms = 40;
  int stop_ms = 0;
  int sources = 1;
  int remove_ms = 0;
  int step_stops = 0;
  bool keep = false;
};

// A diff carries a bounded number of changed values, so only the first
// kChanging readings change per request; the others keep the file large.
constexpr int kChanging = 16;

// The value token of reading r of saver s's request q: letters and digits only.
std::string token(int s, uint64_t q, int r) {
  if (r >= kChanging) return "C" + std::to_string(r);
  return "S" + std::to_string(s) + "Q" + std::to_string(q) + "R" + std::to_string(r);
}

std::string request(const std::string& root, int s, uint64_t q, int readings, uint32_t aid) {
  std::string raw = std::to_string(aid) + ";N1.OK.AYvP5WgA|";
  for (int r = 0; r < readings; ++r) raw += "T" + std::to_string(r) + ">OK.Cel:" + token(s, q, r) + "|";
  return "{\"ctx_id\":1,\"raw_input\":\"" + raw + "\",\"registry_root\":\"" + root + "\"}";
}

#ifdef BC_STRESS_STEP_HOOK
int g_one_in = 0;
uint32_t g_rand = 1;
int stop_between_steps(bc::registry::FileStep, const char*) {
  g_rand = g_rand * 1103515245u + 12345u;
  if (g_one_in > 0 && (g_rand >> 8) % static_cast<uint32_t>(g_one_in) == 0) raise(SIGSTOP);
  return 0;
}
#endif

[[noreturn]] void saver(const Options& o, const std::string& root, int s) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#ifdef BC_STRESS_STEP_HOOK
  if (s != 0 && o.step_stops > 0) {
    g_one_in = o.step_stops;
    g_rand = static_cast<uint32_t>(getpid());
    bc::registry::registry_set_file_hook(stop_between_steps);
  }
#endif
  std::vector<uint8_t> out(1 << 20);
  uint32_t turn = 0;
  // Bounded by the parent: it sets stop, and a dead parent kills us.
  while (!g->stop.load(std::memory_order_relaxed)) {
    const uint32_t aid = 7 + turn++ % static_cast<uint32_t>(o.sources);
    // Announced before the request, so the reader never sees a document
    // whose number was not yet given out.
    const uint64_t q = g->issued[s].fetch_add(1) + 1;
    const std::string req = request(root, s, q, o.readings, aid);
    const int32_t n = bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(),
                                            out.size());
    if (n > 0 && out[0] != '{')
      g->saves.fetch_add(1);
    else
      g->failed.fetch_add(1);
  }
  _exit(0);
}

// --- the reader's own checks, independent of the library -------------------

struct Json {
  std::string_view t;
  size_t i = 0;
  std::vector<std::string> strings_in_arrays;  // every string inside an array
  int array_depth = 0;
  void ws() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  }
  bool str(std::string* into) {
    if (i >= t.size() || t[i] != '"') return false;
    ++i;
    std::string s;
    while (i < t.size() && t[i] != '"') {
      if (t[i] == '\\') {
        if (++i >= t.size()) return false;
      }
      s.push_back(t[i++]);
    }
    if (i >= t.size()) return false;
    ++i;
    if (into != nullptr) *into = std::move(s);
    return true;
  }
  bool value() {
    ws();
    if (i >= t.size()) return false;
    if (t[i] == '"') {
      std::string s;
      if (!str(&s)) return false;
      if (array_depth > 0) strings_in_arrays.push_back(std::move(s));
      return true;
    }
    if (t[i] == '{') {
      ++i;
      ws();
      if (i < t.size() && t[i] == '}') return ++i, true;
      for (;;) {
        ws();
        if (!str(nullptr)) return false;
        ws();
        if (i >= t.size() || t[i++] != ':') return false;
        if (!value()) return false;
        ws();
        if (i >= t.size()) return false;
        if (t[i] == '}') return ++i, true;
        if (t[i++] != ',') return false;
      }
    }
    if (t[i] == '[') {
      ++i;
      ++array_depth;
      ws();
      if (i < t.size() && t[i] == ']') return ++i, --array_depth, true;
      for (;;) {
        if (!value()) return false;
        ws();
        if (i >= t.size()) return false;
        if (t[i] == ']') return ++i, --array_depth, true;
        if (t[i++] != ',') return false;
      }
    }
    return false;
  }
};

bool base64_decode(std::string_view in, std::string& out) {
  auto v = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int a = v(in[i]), b = v(in[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a << 2 | b >> 4));
    if (in[i + 2] == '=') break;
    int c = v(in[i + 2]);
    if (c < 0) return false;
    out.push_back(static_cast<char>((b & 15) << 4 | c >> 2));
    if (in[i + 3] == '=') break;
    int d = v(in[i + 3]);
    if (d < 0) return false;
    out.push_back(static_cast<char>((c & 3) << 6 | d));
  }
  return true;
}

enum class Verdict { Whole, Empty, Prefix, Unparsable, Foreign };

// A whole document holds one template whose values are, per reading,
// "OK.Cel" and the token of one saver's one request, readings in order.
Verdict judge(std::string_view text, int readings) {
  if (text.empty()) return Verdict::Empty;
  Json j;
  j.t = text;
  const bool ok = j.value() && (j.ws(), j.i == text.size());
  if (!ok) return text.back() != '}' ? Verdict::Prefix : Verdict::Unparsable;
  if (text.find("\"aid\": \"7\"") == std::string_view::npos) return Verdict::Foreign;
  if (j.strings_in_arrays.size() != static_cast<size_t>(2 * readings)) return Verdict::Foreign;
  std::string decoded;
  int s = -1;
  uint64_t q = 0;
  for (int r = 0; r < readings; ++r) {
    if (!base64_decode(j.strings_in_arrays[2 * r], decoded) || decoded != "OK.Cel") return Verdict::Foreign;
    if (!base64_decode(j.strings_in_arrays[2 * r + 1], decoded)) return Verdict::Foreign;
    if (r >= kChanging) {
      if (decoded != token(0, 0, r)) return Verdict::Foreign;
      continue;
    }
    int ds = -1;
    unsigned long long dq = 0;
    int dr = -1;
    if (std::sscanf(decoded.c_str(), "S%dQ%lluR%d", &ds, &dq, &dr) != 3 || dr != r) return Verdict::Foreign;
    if (r == 0) {
      s = ds;
      q = dq;
    } else if (ds != s || dq != q) {
      return Verdict::Foreign;
    }
  }
  if (s < 0 || s >= kMaxSavers || q == 0 || q > g->issued[s].load()) return Verdict::Foreign;
  return Verdict::Whole;
}

[[noreturn]] void reader(const Options& o, const std::string& file, int) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string text;
  bool seen = false;
  while (!g->stop.load(std::memory_order_relaxed) && g->reads.load() < o.reads) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Before the first save there is no file; after it, a missing file is
      // a torn read as well.
      if (seen && o.remove_ms == 0) g->empty.fetch_add(1), g->reads.fetch_add(1);
      else g->absent.fetch_add(1);
      continue;
    }
    seen = true;
    text.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const Verdict v = judge(text, o.readings);
    g->reads.fetch_add(1);
    switch (v) {
      case Verdict::Whole: continue;
      case Verdict::Empty: g->empty.fetch_add(1); break;
      case Verdict::Prefix: g->prefix.fetch_add(1); break;
      case Verdict::Unparsable: g->unparsable.fetch_add(1); break;
      case Verdict::Foreign: g->foreign.fetch_add(1); break;
    }
    if (!g->sampled.exchange(true)) {
      const size_t n = std::min(text.size(), sizeof g->sample - 1);
      std::memcpy(g->sample, text.data(), n);
      g->sample[n] = '\0';
    }
  }
  _exit(0);
}

const char* fs_name(const std::string& dir) {
  struct statfs sf{};
  if (statfs(dir.c_str(), &sf) != 0) return "unknown";
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

pid_t spawn(void (*fn)(const Options&, const std::string&, int), const Options& o, const std::string& arg, int s) {
  const pid_t pid = fork();
  if (pid == 0) fn(o, arg, s);
  return pid;
}

int count_leftovers(const std::string& root, int sources) {
  (void)sources;  // aids 7..96 all lie in 00/00
  int n = 0;
  DIR* d = opendir((root + "/00/00").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && name[0] != '.') continue;
    ++n;
  }
  closedir(d);
  return n;
}

void remove_tree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    ::unlink(path.c_str());
    return;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    remove_tree(path + "/" + name);
  }
  closedir(d);
  ::rmdir(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") o.dir = next();
    else if (a == "--savers") o.savers = std::atoi(next());
    else if (a == "--seconds") o.seconds = std::atof(next());
    else if (a == "--reads") o.reads = std::strtoull(next(), nullptr, 10);
    else if (a == "--readings") o.readings = std::atoi(next());
    else if (a == "--kill-ms") o.kill_ms = std::atoi(next());
    else if (a == "--stop-ms") o.stop_ms = std::atoi(next());
    else if (a == "--sources") o.sources = std::atoi(next());
    else if (a == "--remove-ms") o.remove_ms = std::atoi(next());
    else if (a == "--step-stops") o.step_stops = std::atoi(next());
    else if (a == "--keep") o.keep = true;
    else {
      std::fprintf(stderr, "usage: see the comment at the top of bench/registry_stress.cpp\n");
      return 2;
    }
  }
  if (o.savers < 1 || o.savers > kMaxSavers || o.readings < 1 || o.sources < 1 || o.sources > 90 ||
      o.seconds > 600)
    return std::fprintf(stderr, "bad options\n"), 2;

  std::string tmpl = o.dir + "/bc-stress-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return std::perror("mkdtemp"), 2;
  const std::string root = tmpl;
  const std::string file = root + "/00/00/7.json";

  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return std::perror("mmap"), 2;
  g = new (mem) Shared();

  std::vector<pid_t> savers(static_cast<size_t>(o.savers));
  for (int s = 0; s < o.savers; ++s) savers[static_cast<size_t>(s)] = spawn(saver, o, root, s);
  const pid_t rd = spawn(reader, o, file, 0);

  std::mt19937 rng(static_cast<uint32_t>(getpid()));
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  auto gap = [&](int mean_ms) { return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000 * mean_ms)(rng)); };
  auto next_kill = start + (o.kill_ms > 0 ? gap(o.kill_ms) : std::chrono::hours(1));
  auto next_stop = start + (o.stop_ms > 0 ? gap(o.stop_ms) : std::chrono::hours(1));
  auto next_remove = start + (o.remove_ms > 0 ? gap(o.remove_ms) : std::chrono::hours(1));
  uint64_t kills = 0, stops = 0, removals = 0;
  // Bounded: by the deadline, and by the reader's count of reads.
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline || g->reads.load() >= o.reads) break;
    int st = 0;
    if (waitpid(rd, &st, WNOHANG) == rd) break;
    if (now >= next_kill) {
      kill(savers[0], SIGKILL);
      waitpid(savers[0], nullptr, 0);
      savers[0] = spawn(saver, o, root, 0);
      ++kills;
      next_kill = now + gap(o.kill_ms);
    }
    if (o.savers > 1 && now >= next_stop) {
      kill(savers[1], SIGSTOP);
      usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(1000, 200000)(rng)));
      kill(savers[1], SIGCONT);
      ++stops;
      next_stop = clock::now() + gap(o.stop_ms);
    }
    // Savers that stopped themselves between two steps go on a little later.
    for (size_t k = 1; o.step_stops > 0 && k < savers.size(); ++k) {
      int status = 0;
      if (waitpid(savers[k], &status, WNOHANG | WUNTRACED) == savers[k] && WIFSTOPPED(status)) {
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(1000, 50000)(rng)));
        kill(savers[k], SIGCONT);
        ++stops;
      }
    }
    if (now >= next_remove) {
      remove_tree(root);
      ++removals;
      next_remove = clock::now() + gap(o.remove_ms);
    }
    usleep(500);
  }
  const double secs = std::chrono::duration<double>(clock::now() - start).count();
  g->stop.store(true);
  // Savers finish their request and leave; one that stops itself again on
  // its way out is let go again. Bounded: after 10 s the rest are killed.
  const auto give_up = clock::now() + std::chrono::seconds(10);
  for (pid_t p : savers) {
    for (;;) {
      kill(p, SIGCONT);
      int status = 0;
      const pid_t got = waitpid(p, &status, WNOHANG | WUNTRACED);
      if (got == p && !WIFSTOPPED(status)) break;
      if (clock::now() > give_up) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        break;
      }
      usleep(1000);
    }
  }
  kill(rd, SIGKILL);
  waitpid(rd, nullptr, 0);

  const int leftovers = count_leftovers(root, o.sources);
  std::string last;
  {
    const int fd = ::open(file.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) last.append(buf, static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
  }
  const bool last_whole = judge(last, o.readings) == Verdict::Whole;
  const uint64_t torn = g->empty + g->prefix + g->unparsable + g->foreign;
  std::printf(
      "registry_stress fs=%s savers=%d sources=%d readings=%d seconds=%.1f reads=%llu torn=%llu (empty=%llu "
      "prefix=%llu unparsable=%llu foreign=%llu) final_whole=%s leftovers=%d kills=%llu stops=%llu removals=%llu "
      "absent=%llu saves=%llu saves_per_s=%.0f failed_saves=%llu\n",
      fs_name(o.dir), o.savers, o.sources, o.readings, secs, static_cast<unsigned long long>(g->reads.load()),
      static_cast<unsigned long long>(torn), static_cast<unsigned long long>(g->empty.load()),
      static_cast<unsigned long long>(g->prefix.load()), static_cast<unsigned long long>(g->unparsable.load()),
      static_cast<unsigned long long>(g->foreign.load()), last_whole ? "yes" : "no", leftovers,
      static_cast<unsigned long long>(kills), static_cast<unsigned long long>(stops),
      static_cast<unsigned long long>(removals), static_cast<unsigned long long>(g->absent.load()),
      static_cast<unsigned long long>(g->saves.load()), static_cast<double>(g->saves.load()) / secs,
      static_cast<unsigned long long>(g->failed.load()));
  if (g->sampled.load()) std::printf("first torn read (%zu bytes shown): %.200s\n", std::strlen(g->sample), g->sample);
  if (leftovers != 0) {
    if (DIR* d = opendir((root + "/00/00").c_str()); d != nullptr) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          std::printf("  leftover %s\n", e->d_name);
      closedir(d);
    }
  }
  if (!o.keep) remove_tree(root);
  else std::printf("root kept: %s\n", root.c_str());
  const bool failures_expected = o.remove_ms > 0;
  return (torn != 0 || (g->failed.load() != 0 && !failures_expected) || leftovers > 3 * o.sources ||
          (!last_whole && !(failures_expected && last.empty())))
             ? 1
             : 0;
}
