#include "registry/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/utf8.hpp"

namespace bc::registry {
namespace {

using codec::json::Reader;
using codec::json::Step;

void append_u32(std::string& out, uint32_t v) {
  char buf[10];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// "+24", "024" and "24" all read as 24; anything else is not a tid.
std::optional<uint32_t> parse_tid_key(std::string_view key) noexcept {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

struct DiskTemplate {
  std::string sig;
  std::vector<std::string> values;  // decoded; undecodable strings dropped
};

bool read_string(Reader& r, std::string& out) {
  std::string scratch;
  std::string_view v;
  if (!r.string(v, scratch)) return false;
  out.assign(v);
  return true;
}

bool read_values(Reader& r, std::vector<std::string>& out) {
  if (!r.consume('[')) return false;
  bool first = true;
  std::string scratch;
  for (;;) {
    const Step s = r.array_next(first);
    if (s == Step::End) return true;
    if (s == Step::Error) return false;
    std::string_view v;
    if (!r.string(v, scratch)) return false;
    std::string decoded;
    if (codec::base64_std_decode_append(decoded, v)) out.push_back(std::move(decoded));
  }
}

bool read_template(Reader& r, DiskTemplate& t) {
  bool have_sig = false, have_vals = false;
  if (r.consume('[')) {
    bool first = true;
    for (int index = 0;; ++index) {
      const Step s = r.array_next(first);
      if (s == Step::End) return have_sig;
      if (s == Step::Error || index >= 2) return false;
      if (index == 0) {
        if (!read_string(r, t.sig)) return false;
        have_sig = true;
      } else if (!read_values(r, t.values)) {
        return false;
      }
    }
  }
  if (!r.consume('{')) return false;
  bool first = true;
  std::string key_scratch;
  for (;;) {
    std::string_view key;
    const Step s = r.object_next(first, key, key_scratch);
    if (s == Step::End) return have_sig;
    if (s == Step::Error) return false;
    if (key == "sig") {
      if (have_sig || !read_string(r, t.sig)) return false;
      have_sig = true;
    } else if (key == "last_vals_bin") {
      if (have_vals || !read_values(r, t.values)) return false;
      have_vals = true;
    } else if (!r.skip()) {
      return false;
    }
  }
}

// Members in file order, a repeated key replacing its earlier member.
bool read_templates(Reader& r, std::vector<std::pair<std::string, DiskTemplate>>& out) {
  if (!r.consume('{')) return false;
  std::unordered_map<std::string, size_t> index;
  bool first = true;
  std::string key_scratch;
  for (;;) {
    std::string_view key;
    const Step s = r.object_next(first, key, key_scratch);
    if (s == Step::End) return true;
    if (s == Step::Error) return false;
    std::string k(key);
    DiskTemplate t;
    if (!read_template(r, t)) return false;
    if (auto it = index.find(k); it != index.end()) {
      out[it->second].second = std::move(t);
    } else {
      index.emplace(k, out.size());
      out.emplace_back(std::move(k), std::move(t));
    }
  }
}

bool read_aid(Reader& r) {
  std::string scratch;
  std::string_view ignored;
  return r.string(ignored, scratch);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// mkdir -p with mode 0777 before the umask. Failures are ignored: an existing
// component is fine, and anything else makes the write that follows fail.
void make_directories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    (void)::mkdir(dir.substr(0, i).c_str(), 0777);
  }
}

std::atomic<uint64_t> g_temp_counter{0};

// Built on first use: a fuzz target may set the sandbox from its own static
// initialiser, before this file's namespace-scope objects exist.
struct Sandbox {
  std::mutex mu;
  std::string dir;  // guarded by mu
};
Sandbox& sandbox() {
  static Sandbox* s = new Sandbox;  // never destroyed: saves may run during exit
  return *s;
}
constinit std::atomic<bool> g_sandboxed{false};

// The registry path of aid, with the root moved into the sandbox when one is set.
std::string file_path(std::string_view root, uint32_t aid) {
  if (!g_sandboxed.load(std::memory_order_acquire)) return registry_path(root, aid);
  char name[17];
  std::snprintf(name, sizeof name, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string_view>{}(root)));
  Sandbox& box = sandbox();
  std::lock_guard lock(box.mu);
  return registry_path(box.dir + "/" + name, aid);
}

}  // namespace

void registry_set_sandbox(std::string dir) {
  Sandbox& box = sandbox();
  std::lock_guard lock(box.mu);
  box.dir = std::move(dir);
  g_sandboxed.store(!box.dir.empty(), std::memory_order_release);
}

std::string registry_path(std::string_view root, uint32_t aid) {
  char digits[10];
  uint32_t v = aid;
  for (int i = 9; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  std::string path(root);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(digits, 2);
  path.push_back('/');
  path.append(digits + 2, 2);
  path.push_back('/');
  append_u32(path, aid);
  path.append(".json");
  return path;
}

void registry_document(std::string& out, uint32_t aid, const fusion::SourceState& src) {
  out.append("{\n  \"aid\": \"");
  append_u32(out, aid);
  out.append("\",\n  \"templates\": ");
  if (src.tid_to_sig.empty()) {
    out.append("{}\n}");
    return;
  }
  out.append("{\n");
  bool first = true;
  for (const auto& [tid, sig] : src.tid_to_sig) {
    if (!first) out.append(",\n");
    first = false;
    out.append("    \"");
    append_u32(out, tid);
    out.append("\": {\n      \"sig\": \"");
    if (codec::utf8_valid(sig)) codec::json::escape_append(out, sig);
    out.append("\",\n      \"last_vals_bin\": ");
    auto vals = src.last_vals.find(tid);
    if (vals == src.last_vals.end() || vals->second.empty()) {
      out.append("[]\n    }");
      continue;
    }
    out.append("[\n");
    for (size_t i = 0; i < vals->second.size(); ++i) {
      out.append("        \"");
      codec::base64_std_append(out, vals->second[i]);
      out.append(i + 1 < vals->second.size() ? "\",\n" : "\"\n");
    }
    out.append("      ]\n    }");
  }
  out.append("\n  }\n}");
}

bool registry_parse(std::string_view text, fusion::SourceState& out) {
  Reader r(text);
  std::vector<std::pair<std::string, DiskTemplate>> templates;
  if (r.consume('[')) {
    bool first = true;
    for (int index = 0;; ++index) {
      const Step s = r.array_next(first);
      if (s == Step::End) break;
      if (s == Step::Error || index >= 2) return false;
      if (!(index == 0 ? read_aid(r) : read_templates(r, templates))) return false;
    }
  } else if (r.consume('{')) {
    bool first = true, have_aid = false, have_templates = false;
    std::string key_scratch;
    for (;;) {
      std::string_view key;
      const Step s = r.object_next(first, key, key_scratch);
      if (s == Step::End) break;
      if (s == Step::Error) return false;
      if (key == "aid") {
        if (have_aid || !read_aid(r)) return false;
        have_aid = true;
      } else if (key == "templates") {
        if (have_templates || !read_templates(r, templates)) return false;
        have_templates = true;
      } else if (!r.skip()) {
        return false;
      }
    }
  } else {
    return false;
  }
  if (!r.at_end()) return false;

  fusion::SourceState src;
  for (auto& [key, t] : templates) {
    const auto tid = parse_tid_key(key);
    if (!tid) continue;
    src.map_signature(t.sig, *tid);
    if (t.values.empty()) {
      src.last_vals.erase(*tid);
    } else {
      src.last_vals[*tid] = std::move(t.values);
    }
    if (src.next_tid < fusion::tid_after(*tid)) src.next_tid = fusion::tid_after(*tid);
  }
  out = std::move(src);
  return true;
}

void registry_load(fusion::FusionState& state, uint32_t aid, std::optional<std::string_view> root) {
  if (!root || root->empty()) return;
  if (state.find(aid) != nullptr) return;
  const std::string path = file_path(*root, aid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return;
  fusion::SourceState src;
  if (!registry_parse(text, src)) return;
  // Nothing worth keeping: leave the source absent so the next load retries.
  if (src.tid_to_sig.empty() && src.last_vals.empty()) return;
  state.sources.insert_or_assign(aid, std::move(src));
}

void registry_save(const fusion::FusionState& state, uint32_t aid, std::optional<std::string_view> root) {
  if (!root || root->empty()) return;
  const fusion::SourceState* src = state.find(aid);
  if (src == nullptr) return;
  std::string doc;
  registry_document(doc, aid, *src);

  const std::string path = file_path(*root, aid);
  const size_t slash = path.rfind('/');
  // A uniquely named sibling, renamed over the file once complete.
  std::string temp = path.substr(0, slash + 1);
  temp.push_back('.');
  temp.append(path, slash + 1);
  temp.append(".tmp.");
  temp.append(std::to_string(::getpid()));
  temp.push_back('.');
  temp.append(std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed)));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT) {
    // Directories are created only when missing, which saves the common case
    // a walk of mkdir calls.
    make_directories(path.substr(0, slash));
    fd = ::open(temp.c_str(), kFlags, 0666);
  }
  if (fd < 0) return;
  const bool written = write_all(fd, doc.data(), doc.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace bc::registry
