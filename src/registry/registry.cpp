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
#include <algorithm>

#include "codec/ascii.hpp"
#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/json_request.hpp"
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

constexpr std::string_view kTemplateKeys[] = {"sig", "last_vals_bin"};
constexpr std::string_view kDocumentKeys[] = {"aid", "templates"};

// A template needs its signature.
bool read_template(Reader& r, DiskTemplate& t) {
  uint64_t seen = 0;
  return codec::json::read_record(r, kTemplateKeys, false, seen,
                                  [&](size_t i) { return i == 0 ? read_string(r, t.sig) : read_values(r, t.values); }) &&
         (seen & 1) != 0;
}

// Members in file order, a repeated key replacing its earlier member in place:
// the key names a template, so the later definition is the one that counts.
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

// Reads a regular file of at most kMaxFileBytes. Whatever else sits at the
// path (a FIFO, a device, a socket, a directory) is left alone: the open does
// not block and only a regular file is read.
bool read_registry_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
  if (ok) {
    // Sized from fstat, but read to the end: the file may have grown since.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
      if (have == text.size()) {
        if (text.size() > kMaxFileBytes) {
          ok = false;
          break;
        }
        text.resize(std::min<size_t>(text.size() * 2, kMaxFileBytes + 1));
      }
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    text.resize(have);
  }
  ::close(fd);
  return ok;
}

std::atomic<bool> g_rename_only{false};

// Puts the finished temporary file in the registry file's place. Exchanging
// the two names and then unlinking the old content costs a fraction of a
// rename over an existing file on ext4, which starts writing the new file's
// data at once. Where the file system cannot exchange (or nothing is there
// yet) a plain rename does the same job.
bool put_in_place(const std::string& temp, const std::string& path) {
  if (!g_rename_only.load(std::memory_order_relaxed) &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(temp.c_str()) == 0) return true;
    // A directory stood at the path, which a rename would not have replaced:
    // put it back, and fail like the rename.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return true;
    return false;
  }
  return ::rename(temp.c_str(), path.c_str()) == 0;
}

// Replaces the file whole: a uniquely named sibling, put in place once
// complete, so readers and concurrent savers never see a partial file. The
// temporary name starts with '.' and does not end in ".json", so what a crash
// leaves behind is never read as a registry file.
void write_registry_file(const std::string& path, std::string_view doc) {
  const size_t slash = path.rfind('/');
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
  if (!written || !closed || !put_in_place(temp, path)) ::unlink(temp.c_str());
}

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

void registry_set_rename_only(bool on) noexcept { g_rename_only.store(on, std::memory_order_relaxed); }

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
  if (src.templates().empty()) {
    out.append("{}\n}");
    return;
  }
  out.append("{\n");
  bool first = true;
  std::string sig_buf;
  for (const fusion::Template& t : src.templates()) {
    if (!first) out.append(",\n");
    first = false;
    out.append("    \"");
    append_u32(out, t.tid);
    out.append("\": {\n      \"sig\": \"");
    const std::string_view sig = src.signature(t, sig_buf);
    if (codec::utf8_valid(sig)) codec::json::escape_append(out, sig);
    out.append("\",\n      \"last_vals_bin\": ");
    const size_t n = t.has_values ? t.values.count() : 0;
    if (n == 0) {
      out.append("[]\n    }");
      continue;
    }
    out.append("[\n");
    fusion::PackedValues::Cursor values = t.values.cursor();
    for (size_t i = 0; i < n; ++i) {
      out.append("        \"");
      codec::base64_std_append(out, values.next());
      out.append(i + 1 < n ? "\",\n" : "\"\n");
    }
    out.append("      ]\n    }");
  }
  out.append("\n  }\n}");
}

bool registry_parse(std::string_view text, fusion::SourceState& out) {
  Reader r(text);
  std::vector<std::pair<std::string, DiskTemplate>> templates;
  uint64_t seen = 0;
  if (!codec::json::read_record(r, kDocumentKeys, false, seen,
                                [&](size_t i) { return i == 0 ? read_aid(r) : read_templates(r, templates); }) ||
      !r.at_end())
    return false;

  fusion::SourceState src(out.pool());
  std::vector<std::string_view> views;
  for (auto& [key, t] : templates) {
    const auto tid = codec::parse_u32_decimal(key);
    if (!tid) continue;
    fusion::Template& stored = src.map_signature(t.sig, *tid);
    if (t.values.empty()) {
      src.drop_values(stored);
    } else {
      views.assign(t.values.begin(), t.values.end());
      src.store(stored, views);
    }
    src.note_tid(*tid);
  }
  out = std::move(src);
  return true;
}

std::optional<std::string_view> usable_root(std::optional<std::string_view> root) noexcept {
  // A path with a NUL cannot be opened as written: cutting it there would
  // let different roots share files.
  if (!root || root->empty() || root->find('\0') != std::string_view::npos) return std::nullopt;
  return root;
}

void registry_load(fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root) {
  root = usable_root(root);
  if (!root || table.find(aid) != nullptr) return;
  std::string text;
  if (!read_registry_file(file_path(*root, aid), text)) return;
  fusion::SourceState src(table.signatures());
  if (!registry_parse(text, src)) return;
  // Nothing worth keeping: leave the source absent so the next load retries.
  if (src.templates().empty()) return;
  table.replace(aid, std::move(src));
}

void registry_save(const fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root) {
  root = usable_root(root);
  if (!root) return;
  const fusion::SourceState* src = table.find(aid);
  if (src == nullptr) return;
  std::string doc;
  registry_document(doc, aid, *src);
  write_registry_file(file_path(*root, aid), doc);
}

}  // namespace bc::registry
