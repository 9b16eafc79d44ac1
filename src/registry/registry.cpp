#include "registry/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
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
#include "codec/hash.hpp"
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

// What a load found at a registry path.
enum class ReadResult { Text, NoFile, Failed };

// Only a missing path means "no file". Failures that pass (no descriptors
// left, no memory, an I/O error, a permission that may be granted later)
// must not be mistaken for it: the source would start empty and its next
// save would replace every template the file holds.
bool means_no_file(int err) noexcept {
  // ENXIO and ENODEV: a socket, or a device without a driver, stands at the
  // path; like a FIFO or a directory that is no registry file.
  return err == ENOENT || err == ENOTDIR || err == ENXIO || err == ENODEV;
}

std::atomic<int> g_fault_errno{0};
std::atomic<bool> g_fault_at_read{false};

// Reads a regular file of at most kMaxFileBytes. Whatever else sits at the
// path (a FIFO, a device, a socket, a directory, a larger file) counts as no
// file: the open does not block and only a regular file is read.
ReadResult read_registry_file(const std::string& path, std::string& text) {
  const int fault = g_fault_errno.load(std::memory_order_relaxed);
  const bool fault_at_read = g_fault_at_read.load(std::memory_order_relaxed);
  int fd = -1;
  if (fault != 0 && !fault_at_read) {
    errno = fault;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) return means_no_file(errno) ? ReadResult::NoFile : ReadResult::Failed;
  struct stat st{};
  ReadResult result = ReadResult::Text;
  if (::fstat(fd, &st) != 0) {
    result = ReadResult::Failed;
  } else if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    result = ReadResult::NoFile;
  } else {
    // Sized from fstat, but read to the end: the file may have grown since.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
      if (have == text.size()) {
        if (text.size() > kMaxFileBytes) {
          result = ReadResult::NoFile;
          break;
        }
        text.resize(std::min<size_t>(text.size() * 2, kMaxFileBytes + 1));
      }
      ssize_t n = 0;
      if (fault != 0) {
        errno = fault;
        n = -1;
      } else {
        n = ::read(fd, text.data() + have, text.size() - have);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = ReadResult::Failed;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    text.resize(have);
  }
  ::close(fd);
  return result;
}

std::atomic<bool> g_rename_only{false};

// Temporary files. A save writes ".<name>.tmp.<i>" beside the registry file,
// for the first i of kSlots whose name it can take, and holds an exclusive
// advisory lock on it from creation until it is in place. So a source has at
// most kSlots temporary files, and a name whose file nobody holds locked is a
// leftover of a saver that died: whoever takes the name next removes it.
// Only a file a saver created itself is ever written, so a stale name can
// neither skip a save nor let one write into a file that is already in place.
constexpr int kSlots = 4;

std::string temp_name(const std::string& path, size_t slash, int slot) {
  std::string temp = path.substr(0, slash + 1);
  temp.push_back('.');
  temp.append(path, slash + 1);
  temp.append(".tmp.");
  if (slot < kSlots) {
    temp.push_back(static_cast<char>('0' + slot));
  } else {
    // Every slot is held by a live saver: a name of its own, never reused.
    static std::atomic<uint32_t> counter{0};
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(codec::keyed_hash_u32(
                      counter.fetch_add(1, std::memory_order_relaxed) ^ (static_cast<uint32_t>(::getpid()) << 16))));
    temp.append(hex);
  }
  return temp;
}

// Removes the file at `temp` when no live saver holds it: its writer was
// killed, or it is the old content a saver exchanged out and has not yet
// unlinked. Anything but a regular file with one name is left alone. True
// when the name may be free now.
bool remove_if_stale(const std::string& temp) {
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  struct stat held{}, named{};
  // With the lock held nobody else moves or removes the file, so the name
  // still names it when unlinked.
  const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                     held.st_nlink == 1 && ::fstatat(AT_FDCWD, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                     named.st_dev == held.st_dev && named.st_ino == held.st_ino && ::unlink(temp.c_str()) == 0;
  ::close(fd);
  return stale;
}

// A new, empty, locked temporary file, or -1. `temp` receives its name.
int create_temp(const std::string& path, size_t slash, std::string& temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  bool made_directories = false;
  for (int slot = 0; slot < kSlots + 8; ++slot) {
    temp = temp_name(path, slash, slot);
    for (int tries = 0; tries < 3; ++tries) {
      const int fd = ::open(temp.c_str(), kFlags, 0666);
      if (fd >= 0) {
        // Someone may take the new name for a leftover before the lock is
        // on; then it is theirs to remove, and this save moves on. Where the
        // file system has no locks the file serves unlocked: nobody can then
        // take it for a leftover.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return fd;
        ::close(fd);
        break;
      }
      if (errno == ENOENT && !made_directories) {
        // Directories are created only when missing, which saves the
        // common case a walk of mkdir calls.
        make_directories(path.substr(0, slash));
        made_directories = true;
        continue;
      }
      if (errno != EEXIST) return -1;
      // A unique name taken: draw another. A slot a live saver holds: the next.
      if (slot >= kSlots || !remove_if_stale(temp)) break;
    }
  }
  return -1;
}

// Puts the finished temporary file in the registry file's place. Exchanging
// the two names and then unlinking the old content costs a fraction of a
// rename over an existing file on ext4, which starts writing the new file's
// data at once. Where the file system cannot exchange (or nothing is there
// yet) a plain rename does the same job. Errno ENOENT after a failure: the
// temporary name was taken away (as a leftover) and the save must start over.
bool put_in_place(const std::string& temp, const std::string& path) {
  if (!g_rename_only.load(std::memory_order_relaxed) &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // Gone already: another saver removed the old content as a leftover.
    if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return true;
    // A directory stood at the path, which a rename would not have replaced:
    // put it back, and fail like the rename.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return true;
    errno = EISDIR;
    return false;
  }
  return ::rename(temp.c_str(), path.c_str()) == 0;
}

// Replaces the file whole: a locked temporary sibling, put in place once
// complete, so readers and concurrent savers never see a partial file. The
// temporary name starts with '.' and does not end in ".json", so a leftover
// is never read as a registry file.
void write_registry_file(const std::string& path, std::string_view doc) {
  const size_t slash = path.rfind('/');
  std::string temp;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = create_temp(path, slash, temp);
    if (fd < 0) return;
    bool placed = write_all(fd, doc.data(), doc.size()) && put_in_place(temp, path);
    const bool restart = !placed && errno == ENOENT;
    if (!placed && !restart) (void)::unlink(temp.c_str());  // still locked: still ours
    // Closing drops the lock, after the file has left its temporary name.
    ::close(fd);
    if (!restart) return;
  }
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

void registry_set_load_fault(int err, bool at_read) noexcept {
  g_fault_at_read.store(at_read, std::memory_order_relaxed);
  g_fault_errno.store(err, std::memory_order_relaxed);
}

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

bool registry_load(fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root) {
  root = usable_root(root);
  if (!root || table.find(aid) != nullptr) return true;
  std::string text;
  const ReadResult read = read_registry_file(file_path(*root, aid), text);
  if (read == ReadResult::Failed) return false;
  if (read == ReadResult::NoFile) return true;
  fusion::SourceState src(table.signatures());
  // Content that does not read is no registry file: the source starts empty.
  if (!registry_parse(text, src)) return true;
  // Nothing worth keeping: leave the source absent so the next load retries.
  if (src.templates().empty()) return true;
  table.replace(aid, std::move(src));
  return true;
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
