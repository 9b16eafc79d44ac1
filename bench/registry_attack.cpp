// Registry saves under things from outside the savers: savers in processes
// (and threads) of their own save one source (aid 7) through
// bc_fusion_run_json_v1, its values changing on every request, while the
// parent kills, stops, forks or disturbs the root, and a reader checks
// ROOT/00/00/7.json all along.
//
// Usage:
//   build/release/bench/bc_registry_attack --dir /tmp [--procs 2] [--threads 1]
//       [--shared-ctx] [--fork] [--seconds 60] [--reads 2000000] [--readings 300]
//       [--kill-ms 0] [--stop-ms 0] [--disrupt none|rmroot|rmlock|dotdelete|swap]
//       [--disrupt-ms 50] [--disrupt-count 0] [--keep]
//   --threads    saver threads per process, each on a context of its own
//                (--shared-ctx: all on one context)
//   --fork       every saver process saves once, then forks a child, and both
//                go on saving (the child inherits the parent's lock file)
//   --disrupt    every --disrupt-ms on average: rmroot removes the whole root;
//                rmlock removes ROOT/.lock; dotdelete removes every name
//                starting with '.' under the root (as `find -name '.*'
//                -delete`); swap points the root, a symlink, at the other of
//                two folders (as a deployment switching folders would)
//   --disrupt-count  at most this many disruptions (0: no limit); torn_late
//                then counts the torn reads from 1 s after the last one on,
//                when every saver has made a save since
//   --kill-ms    mean gap between two SIGKILLs of saver process 0, which is
//                started again (0: never); --stop-ms the same for SIGSTOP of
//                process 1, let go 1-200 ms later
// The reader counts torn reads (empty, prefix, unparsable, a document no
// saver wrote) and rollbacks (a saver's older document seen after a newer
// one of the same saver: some save put back content already replaced, so a
// save that succeeded was lost). Each saver reads the file after a save that
// succeeded and counts a document of its own older than the one it saved as
// a lost save. A missing file counts as absent, not torn.
// One summary line naming the file system; exit status 1 when anything was
// torn, rolled back or lost.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxSavers = 64;
constexpr int kChanging = 16;

struct Shared {
  std::atomic<uint64_t> issued[kMaxSavers];
  std::atomic<uint64_t> saves, failed, lost;
  std::atomic<uint64_t> reads, absent, empty, prefix, unparsable, foreign, rollback;
  std::atomic<bool> stop;
  std::atomic<bool> sampled;
  char sample[512];
};
Shared* g = nullptr;

struct Options {
  std::string dir = "/tmp";
  int procs = 2, threads = 1;
  bool shared_ctx = false, fork_children = false, keep = false;
  double seconds = 60;
  uint64_t reads = 2000000;
  int readings = 300;
  int kill_ms = 0, stop_ms = 0, disrupt_ms = 50, disrupt_count = 0;
  std::string disrupt = "none";
};

std::string token(int s, uint64_t q, int r) {
  if (r >= kChanging) return "C" + std::to_string(r);
  return "S" + std::to_string(s) + "Q" + std::to_string(q) + "R" + std::to_string(r);
}

std::string request(const std::string& root, int ctx, int s, uint64_t q, int readings) {
  std::string raw = "7;N1.OK.AYvP5WgA|";
  for (int r = 0; r < readings; ++r) raw += "T" + std::to_string(r) + ">OK.Cel:" + token(s, q, r) + "|";
  return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":\"" + raw + "\",\"registry_root\":\"" + root + "\"}";
}

bool slurp(const std::string& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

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
    const int a = v(in[i]), b = v(in[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a << 2 | b >> 4));
    if (in[i + 2] == '=') break;
    const int c = v(in[i + 2]);
    if (c < 0) return false;
    out.push_back(static_cast<char>((b & 15) << 4 | c >> 2));
    if (in[i + 3] == '=') break;
    const int d = v(in[i + 3]);
    if (d < 0) return false;
    out.push_back(static_cast<char>((c & 3) << 6 | d));
  }
  return true;
}

enum class Verdict { Whole, Empty, Prefix, Unparsable, Foreign };

// The strings of the file's arrays, in order, from a strict scan of the
// layout the registry writes; anything else is unparsable. Checked further
// by judge().
bool scan(std::string_view t, std::vector<std::string_view>& strings) {
  // A tiny JSON walker: objects, arrays and strings only.
  size_t i = 0;
  int depth_arr = 0;
  std::vector<char> stack;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n')) ++i;
  };
  auto str = [&](std::string_view* into) {
    if (i >= t.size() || t[i] != '"') return false;
    const size_t b = ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    if (i >= t.size()) return false;
    if (into != nullptr) *into = t.substr(b, i - b);
    ++i;
    return true;
  };
  strings.clear();
  ws();
  if (i >= t.size() || t[i] != '{') return false;
  stack.push_back('{');
  ++i;
  bool expect_key = true;
  while (!stack.empty()) {
    ws();
    if (i >= t.size()) return false;
    const char c = t[i];
    if (c == '}' || c == ']') {
      if ((c == '}') != (stack.back() == '{')) return false;
      if (c == ']') --depth_arr;
      stack.pop_back();
      ++i;
      expect_key = false;
      continue;
    }
    if (c == ',') {
      ++i;
      expect_key = stack.back() == '{';
      continue;
    }
    if (stack.back() == '{' && expect_key) {
      if (!str(nullptr)) return false;
      ws();
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      ws();
      expect_key = false;
    }
    if (i >= t.size()) return false;
    if (t[i] == '{') {
      stack.push_back('{');
      ++i;
      expect_key = true;
    } else if (t[i] == '[') {
      stack.push_back('[');
      ++depth_arr;
      ++i;
    } else {
      std::string_view s;
      if (!str(&s)) return false;
      if (depth_arr > 0) strings.push_back(s);
    }
  }
  ws();
  return i == t.size();
}

// Which saver's which request the document is, when whole.
Verdict judge(std::string_view text, int readings, int& s, uint64_t& q) {
  if (text.empty()) return Verdict::Empty;
  std::vector<std::string_view> st;
  if (!scan(text, st)) return text.back() != '}' ? Verdict::Prefix : Verdict::Unparsable;
  if (text.find("\"aid\": \"7\"") == std::string_view::npos) return Verdict::Foreign;
  if (st.size() != static_cast<size_t>(2 * readings)) return Verdict::Foreign;
  std::string d;
  s = -1;
  q = 0;
  for (int r = 0; r < readings; ++r) {
    if (!base64_decode(st[2 * r], d) || d != "OK.Cel") return Verdict::Foreign;
    if (!base64_decode(st[2 * r + 1], d)) return Verdict::Foreign;
    if (r >= kChanging) {
      if (d != token(0, 0, r)) return Verdict::Foreign;
      continue;
    }
    int ds = -1, dr = -1;
    unsigned long long dq = 0;
    if (std::sscanf(d.c_str(), "S%dQ%lluR%d", &ds, &dq, &dr) != 3 || dr != r) return Verdict::Foreign;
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

// `last` (the one clean save at the end) runs whatever the stop flag says.
void save_loop(const Options& o, const std::string& root, const std::string& file, int ctx, int s,
               uint64_t max_saves, bool last = false) {
  std::vector<uint8_t> out(1 << 20);
  std::string text;
  for (uint64_t n = 0; n < max_saves && (last || !g->stop.load(std::memory_order_relaxed)); ++n) {
    const uint64_t q = g->issued[s].fetch_add(1) + 1;
    const std::string req = request(root, ctx, s, q, o.readings);
    const int32_t got =
        bc_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req.data()), req.size(), out.data(), out.size());
    if (!(got > 0 && out[0] != '{')) {
      g->failed.fetch_add(1);
      continue;
    }
    g->saves.fetch_add(1);
    int fs = -1;
    uint64_t fq = 0;
    // After a swap the path names the other folder, whose history is its own.
    if (o.disrupt != "swap" && slurp(file, text) && judge(text, o.readings, fs, fq) == Verdict::Whole && fs == s &&
        fq < q)
      g->lost.fetch_add(1);
  }
}

[[noreturn]] void saver_process(const Options& o, const std::string& root, const std::string& file, int p) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  constexpr uint64_t kForever = ~uint64_t{0};
  if (o.fork_children) {
    // One save first, so the lock file is open when the child is made.
    save_loop(o, root, file, 1, p, 1);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      // A parent killed before this line would leave the child saving on
      // under a saver number that its restarted parent's child reuses.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      save_loop(o, root, file, 1, p + o.procs, kForever);
      _exit(0);
    }
    save_loop(o, root, file, 1, p, kForever);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    _exit(0);
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < o.threads; ++t)
    ts.emplace_back([&, t] { save_loop(o, root, file, o.shared_ctx ? 1 : 1 + t, p * o.threads + t, kForever); });
  for (std::thread& t : ts) t.join();
  _exit(0);
}

[[noreturn]] void reader(const Options& o, const std::string& file) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string text;
  std::vector<uint64_t> last(kMaxSavers, 0);
  // After a swap the path names the other folder, whose history is its own.
  const bool check_order = o.disrupt != "swap";
  while (!g->stop.load(std::memory_order_relaxed) && g->reads.load() < o.reads) {
    if (!slurp(file, text)) {
      g->absent.fetch_add(1);
      continue;
    }
    g->reads.fetch_add(1);
    int s = -1;
    uint64_t q = 0;
    const Verdict v = judge(text, o.readings, s, q);
    if (v == Verdict::Whole) {
      if (check_order && q < last[static_cast<size_t>(s)]) g->rollback.fetch_add(1);
      last[static_cast<size_t>(s)] = std::max(last[static_cast<size_t>(s)], q);
      continue;
    }
    (v == Verdict::Empty    ? g->empty
     : v == Verdict::Prefix ? g->prefix
     : v == Verdict::Unparsable ? g->unparsable
                                : g->foreign)
        .fetch_add(1);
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
    case 0x9123683E: return "btrfs";
    default: return "other";
  }
}

// Removes the tree; with `dots_only`, only the names starting with '.'.
void remove_tree(const std::string& path, bool dots_only, bool top = true) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    if (!dots_only) ::unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    const std::string child = path + "/" + n;
    if (dots_only && n[0] == '.') {
      ::unlink(child.c_str());
      continue;
    }
    remove_tree(child, dots_only, false);
  }
  if (!dots_only && !top) ::rmdir(path.c_str());
  if (!dots_only && top) ::rmdir(path.c_str());
}

int count_temps(const std::string& folder) {
  int n = 0;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, ".7.json.tmp.", 12) == 0) ++n;
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) std::fprintf(stderr, "%s needs a value\n", a.c_str()), std::exit(2);
      return argv[++i];
    };
    if (a == "--dir") o.dir = next();
    else if (a == "--procs") o.procs = std::atoi(next());
    else if (a == "--threads") o.threads = std::atoi(next());
    else if (a == "--shared-ctx") o.shared_ctx = true;
    else if (a == "--fork") o.fork_children = true;
    else if (a == "--seconds") o.seconds = std::atof(next());
    else if (a == "--reads") o.reads = std::strtoull(next(), nullptr, 10);
    else if (a == "--readings") o.readings = std::atoi(next());
    else if (a == "--kill-ms") o.kill_ms = std::atoi(next());
    else if (a == "--stop-ms") o.stop_ms = std::atoi(next());
    else if (a == "--disrupt") o.disrupt = next();
    else if (a == "--disrupt-ms") o.disrupt_ms = std::atoi(next());
    else if (a == "--disrupt-count") o.disrupt_count = std::atoi(next());
    else if (a == "--keep") o.keep = true;
    else return std::fprintf(stderr, "usage: see the comment at the top of bench/registry_attack.cpp\n"), 2;
  }
  const int savers = o.fork_children ? 2 * o.procs : o.procs * o.threads;
  if (o.procs < 1 || o.threads < 1 || savers > kMaxSavers || o.readings < 1 || o.seconds > 600 ||
      o.disrupt_ms < 1 ||
      (o.disrupt != "none" && o.disrupt != "rmroot" && o.disrupt != "rmlock" && o.disrupt != "dotdelete" &&
       o.disrupt != "swap"))
    return std::fprintf(stderr, "bad options\n"), 2;

  std::string tmpl = o.dir + "/bc-attack-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return std::perror("mkdtemp"), 2;
  const std::string base = tmpl;
  // With swap the root is a symlink to base/a or base/b; else base/r.
  std::string root = base + "/r";
  if (o.disrupt == "swap") {
    ::mkdir((base + "/a").c_str(), 0777);
    ::mkdir((base + "/b").c_str(), 0777);
    if (::symlink("a", root.c_str()) != 0) return std::perror("symlink"), 2;
  }
  const std::string file = root + "/00/00/7.json";

  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return std::perror("mmap"), 2;
  g = new (mem) Shared();

  auto spawn_saver = [&](int p) {
    const pid_t pid = fork();
    if (pid == 0) saver_process(o, root, file, p);
    return pid;
  };
  std::vector<pid_t> procs;
  for (int p = 0; p < o.procs; ++p) procs.push_back(spawn_saver(p));
  const pid_t rd = fork();
  if (rd == 0) reader(o, file);

  std::mt19937 rng(static_cast<uint32_t>(getpid()));
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  auto gap = [&](int mean_ms) {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000 * mean_ms)(rng));
  };
  const auto never = start + std::chrono::hours(1);
  auto next_kill = o.kill_ms > 0 ? start + gap(o.kill_ms) : never;
  auto next_stop = o.stop_ms > 0 && o.procs > 1 ? start + gap(o.stop_ms) : never;
  auto next_disrupt = o.disrupt != "none" ? start + gap(o.disrupt_ms) : never;
  uint64_t kills = 0, stops = 0, disruptions = 0;
  auto torn_now = [] { return g->empty + g->prefix + g->unparsable + g->foreign; };
  auto late_from = never;
  uint64_t torn_before_late = 0;
  bool late_taken = false;
  bool at_a = true;
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline || g->reads.load() >= o.reads) break;
    int st = 0;
    if (waitpid(rd, &st, WNOHANG) == rd) break;
    if (now >= next_kill) {
      kill(procs[0], SIGKILL);
      waitpid(procs[0], nullptr, 0);
      procs[0] = spawn_saver(0);
      ++kills;
      next_kill = now + gap(o.kill_ms);
    }
    if (now >= next_stop) {
      kill(procs[1], SIGSTOP);
      usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(1000, 200000)(rng)));
      kill(procs[1], SIGCONT);
      ++stops;
      next_stop = clock::now() + gap(o.stop_ms);
    }
    if (now >= next_disrupt) {
      if (o.disrupt == "rmroot") remove_tree(root, false);
      else if (o.disrupt == "rmlock") ::unlink((root + "/.lock").c_str());
      else if (o.disrupt == "dotdelete") remove_tree(root, true);
      else if (o.disrupt == "swap") {
        at_a = !at_a;
        const std::string tmp = base + "/r.new";
        ::unlink(tmp.c_str());
        if (::symlink(at_a ? "a" : "b", tmp.c_str()) == 0) ::rename(tmp.c_str(), root.c_str());
      }
      ++disruptions;
      next_disrupt = clock::now() + gap(o.disrupt_ms);
      if (o.disrupt_count > 0 && disruptions >= static_cast<uint64_t>(o.disrupt_count)) {
        next_disrupt = never;
        late_from = clock::now() + std::chrono::seconds(1);
      }
    }
    if (!late_taken && now >= late_from) {
      late_taken = true;
      torn_before_late = torn_now();
    }
    usleep(500);
  }
  const double secs = std::chrono::duration<double>(clock::now() - start).count();
  g->stop.store(true);
  const auto give_up = clock::now() + std::chrono::seconds(10);
  for (pid_t p : procs) {
    kill(p, SIGCONT);
    while (waitpid(p, nullptr, WNOHANG) != p) {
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

  std::vector<std::string> folders;
  if (o.disrupt == "swap") folders = {base + "/a/00/00", base + "/b/00/00"};
  else folders = {root + "/00/00"};
  int leftovers = 0;
  for (const std::string& f : folders) leftovers += count_temps(f);
  // One clean save from a fresh process, then the count again.
  int after_clean = -1;
  if (const pid_t c = fork(); c == 0) {
    save_loop(o, root, file, 1, 0, 1, true);
    _exit(0);
  } else {
    waitpid(c, nullptr, 0);
    after_clean = 0;
    for (const std::string& f : folders) after_clean += count_temps(f);
  }
  std::string last;
  int ls = -1;
  uint64_t lq = 0;
  const bool last_whole = slurp(file, last) && judge(last, o.readings, ls, lq) == Verdict::Whole;
  const uint64_t torn = torn_now();
  const long long torn_late = late_taken ? static_cast<long long>(torn - torn_before_late) : -1;
  std::printf(
      "registry_attack fs=%s procs=%d threads=%d shared_ctx=%d fork=%d disrupt=%s readings=%d seconds=%.1f "
      "reads=%llu torn=%llu torn_late=%lld (empty=%llu prefix=%llu unparsable=%llu foreign=%llu) rollback=%llu lost=%llu "
      "absent=%llu kills=%llu stops=%llu disruptions=%llu saves=%llu failed_saves=%llu leftovers=%d "
      "after_clean_save=%d final_whole=%s\n",
      fs_name(o.dir), o.procs, o.threads, o.shared_ctx, o.fork_children, o.disrupt.c_str(), o.readings, secs,
      static_cast<unsigned long long>(g->reads.load()), static_cast<unsigned long long>(torn), torn_late,
      static_cast<unsigned long long>(g->empty.load()), static_cast<unsigned long long>(g->prefix.load()),
      static_cast<unsigned long long>(g->unparsable.load()), static_cast<unsigned long long>(g->foreign.load()),
      static_cast<unsigned long long>(g->rollback.load()), static_cast<unsigned long long>(g->lost.load()),
      static_cast<unsigned long long>(g->absent.load()), static_cast<unsigned long long>(kills),
      static_cast<unsigned long long>(stops), static_cast<unsigned long long>(disruptions),
      static_cast<unsigned long long>(g->saves.load()), static_cast<unsigned long long>(g->failed.load()),
      leftovers, after_clean, last_whole ? "yes" : "no");
  if (g->sampled.load()) std::printf("first torn read: %.120s\n", g->sample);
  if (!o.keep) remove_tree(base, false);
  else std::printf("kept: %s\n", base.c_str());
  return torn != 0 || g->rollback.load() != 0 || g->lost.load() != 0 ? 1 : 0;
}
