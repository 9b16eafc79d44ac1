#include "registry/registry.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
  std::vector<std::string> values;  // decoded
  // A value that did not decode: the others cannot be placed, since every
  // later one would move up into its neighbour's slot.
  bool values_lost = false;
};

bool read_string(Reader& r, std::string& out) {
  std::string scratch;
  std::string_view v;
  if (!r.string(v, scratch)) return false;
  out.assign(v);
  return true;
}

bool read_values(Reader& r, std::vector<std::string>& out, bool& lost) {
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
    if (codec::base64_std_decode_append(decoded, v)) {
      out.push_back(std::move(decoded));
    } else {
      lost = true;
    }
  }
}

constexpr std::string_view kTemplateKeys[] = {"sig", "last_vals_bin"};
constexpr std::string_view kDocumentKeys[] = {"aid", "templates"};

// A template needs its signature.
bool read_template(Reader& r, DiskTemplate& t) {
  uint64_t seen = 0;
  return codec::json::read_record(r, kTemplateKeys, false, seen,
                                  [&](size_t i) { return i == 0 ? read_string(r, t.sig) : read_values(r, t.values, t.values_lost); }) &&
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

// Every file system call of loads and saves goes through these, so tests can
// fail any one of them or stop a saver between two of them.
std::atomic<FileHook> g_hook{nullptr};

// The hook's errno for this call (0: make it).
int hooked(FileStep step, const char* path) noexcept {
  const FileHook hook = g_hook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(step, path);
}

template <class Call>
auto checked(FileStep step, const char* path, Call call) -> decltype(call()) {
  if (const int err = hooked(step, path); err != 0) {
    errno = err;
    return -1;
  }
  return call();
}

int sys_open(FileStep step, const char* path, int flags, mode_t mode = 0) {
  return checked(step, path, [&] { return ::open(path, flags, mode); });
}
ssize_t sys_read(int fd, char* p, size_t n) {
  return checked(FileStep::Read, "", [&] { return ::read(fd, p, n); });
}
ssize_t sys_write(int fd, const char* p, size_t n) {
  return checked(FileStep::Write, "", [&] { return ::write(fd, p, n); });
}
int sys_lock(int fd) {
  return checked(FileStep::Lock, "", [&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
}
int sys_fstat(int fd, struct stat& st) {
  return checked(FileStep::Stat, "", [&] { return ::fstat(fd, &st); });
}
int sys_stat_name(const char* path, struct stat& st) {
  return checked(FileStep::Stat, path, [&] { return ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW); });
}
int sys_exchange(const char* from, const char* to) {
  return checked(FileStep::Exchange, to,
                 [&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); });
}
int sys_rename(const char* from, const char* to) {
  return checked(FileStep::Rename, to, [&] { return ::rename(from, to); });
}
int sys_unlink(const char* path) {
  return checked(FileStep::Unlink, path, [&] { return ::unlink(path); });
}
int sys_mkdir(const char* path) {
  return checked(FileStep::Mkdir, path, [&] { return ::mkdir(path, 0777); });
}
// The descriptor is closed whatever the hook says: a failing close still
// releases it.
int sys_close(int fd) {
  const int err = hooked(FileStep::Close, "");
  const int rc = ::close(fd);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return rc;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = sys_write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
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
    (void)sys_mkdir(dir.substr(0, i).c_str());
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

// Reads a regular file of at most kMaxFileBytes. Whatever else sits at the
// path (a FIFO, a device, a socket, a directory, a larger file) counts as no
// file: the open does not block and only a regular file is read.
ReadResult read_registry_file(const std::string& path, std::string& text) {
  const int fd = sys_open(FileStep::Open, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return means_no_file(errno) ? ReadResult::NoFile : ReadResult::Failed;
  struct stat st{};
  ReadResult result = ReadResult::Text;
  if (sys_fstat(fd, st) != 0) {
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
      const ssize_t n = sys_read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) result = ReadResult::Failed;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    text.resize(have);
  }
  (void)sys_close(fd);
  return result;
}

std::atomic<SaveMode> g_save_mode{SaveMode::Auto};

// Temporary files. A save writes ".<name>.tmp.<i>" beside the registry file,
// for the first i of kSlots whose name it can take, and holds an exclusive
// advisory lock on it until it is in place. So a source has at most kSlots
// temporary files, and a name whose file nobody holds locked is a leftover:
// of a saver that died, or the old content a saver exchanged out.
//
// What keeps a reader from ever seeing a partial file is one rule that every
// party keeps: a temporary name that names a file changes only at the hands
// of whoever holds that file's lock. A saver locks the file it created and
// then confirms the name still names it (someone may have taken the fresh,
// unlocked file for a leftover and removed it in between); a remover locks
// the file, confirms it still has that one name, and only then unlinks it.
// So the name a saver puts in place names the file it wrote, whole.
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

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file system without advisory locks: files serve unlocked, and then
// nobody can take them for leftovers either.
bool no_locks(int err) noexcept { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// What became of a temporary name that remove_if_stale looked at.
enum class Leftover { Removed, Busy, Kept };

// Removes the file at `temp` when no live saver holds it: its writer was
// killed, or it is the old content a saver exchanged out. Anything but a
// regular file with one name is kept. Busy: someone holds the file locked.
Leftover remove_if_stale(const std::string& temp) {
  const int fd = sys_open(FileStep::Reopen, temp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? Leftover::Removed : Leftover::Kept;
  if (sys_lock(fd) != 0) {
    const int err = errno;
    (void)sys_close(fd);
    return err == EWOULDBLOCK ? Leftover::Busy : Leftover::Kept;
  }
  struct stat held{}, named{};
  // With the lock held nobody else moves or removes the file, so the name
  // still names it when unlinked.
  const bool stale = sys_fstat(fd, held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
                     sys_stat_name(temp.c_str(), named) == 0 && same_file(named, held) &&
                     sys_unlink(temp.c_str()) == 0;
  (void)sys_close(fd);
  return stale ? Leftover::Removed : Leftover::Kept;
}

// A new, empty temporary file that this saver alone holds, or -1 with errno.
// `temp` receives its name, `held` what fstat says of it.
int create_temp(const std::string& path, size_t slash, std::string& temp, struct stat& held) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  bool made_directories = false;
  for (int slot = 0; slot < kSlots + 8; ++slot) {
    temp = temp_name(path, slash, slot);
    for (int tries = 0; tries < 3; ++tries) {
      const int fd = sys_open(FileStep::Create, temp.c_str(), kFlags, 0666);
      if (fd >= 0) {
        if (sys_lock(fd) != 0) {
          const int err = errno;
          // Without locks the file serves unlocked: nobody can take it for
          // a leftover then. A remover holding it took the fresh file for a
          // leftover: this name is lost, the next one is tried.
          if (no_locks(err)) {
            if (sys_fstat(fd, held) != 0) held = {};
            return fd;
          }
          (void)sys_close(fd);
          if (err == EWOULDBLOCK || err == EINTR) break;
          errno = err;
          return -1;
        }
        // Locked: confirm the name still names this file. Between the
        // create and the lock a remover may have taken it for a leftover.
        struct stat named{};
        if (sys_fstat(fd, held) != 0) {
          const int err = errno;
          (void)sys_close(fd);
          errno = err;
          return -1;
        }
        const int named_rc = sys_stat_name(temp.c_str(), named);
        if (named_rc == 0 && same_file(held, named)) return fd;
        const int err = named_rc == 0 ? 0 : errno;
        (void)sys_close(fd);
        if (err != 0 && err != ENOENT) {
          errno = err;
          return -1;
        }
        continue;  // the name was taken away, or names another file now: again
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
      if (slot >= kSlots || remove_if_stale(temp) != Leftover::Removed) break;
    }
  }
  errno = EAGAIN;
  return -1;
}

// Closes a temporary file this saver holds, removing its name first when
// given one (still locked, so still ours). Keeps errno; true when nothing was
// given to remove, so it can close a success or a failure alike.
bool discard(int fd, const std::string* temp) {
  const int err = errno;
  if (temp != nullptr) (void)sys_unlink(temp->c_str());
  (void)sys_close(fd);
  errno = err;
  return temp == nullptr;
}

// Whether exchanging names pays on the file system of `dev` (fd is a file
// there). ext4 and btrfs start writing a file's data at once when it is
// renamed over another (so that a crash does not leave it empty); exchanging
// the names and removing the old content costs a fraction of that there.
// Elsewhere a rename is the cheaper of the two. Remembered per thread for the
// last device, which is nearly always the one the next save writes to.
bool exchange_pays(int fd, dev_t dev) {
  thread_local dev_t last_dev = 0;
  thread_local int last = -1;
  if (last >= 0 && dev == last_dev) return last != 0;
  struct statfs fs{};
  constexpr unsigned long kExt4 = 0xEF53, kBtrfs = 0x9123683E;
  const bool pays = ::fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) == kExt4 ||
                    static_cast<unsigned long>(fs.f_type) == kBtrfs;
  last_dev = dev;
  last = pays ? 1 : 0;
  return pays;
}

// Puts the finished temporary file, which this saver holds locked through
// `fd`, in the registry file's place, and closes fd: by exchanging the names
// where that pays (see exchange_pays), else, or where the file system cannot
// exchange (or nothing is there yet), by a rename over the file. False with
// errno when the registry path does not name the new file.
bool put_in_place(int fd, const struct stat& held, const std::string& temp, const std::string& path) {
  const SaveMode mode = g_save_mode.load(std::memory_order_relaxed);
  const bool exchange = mode == SaveMode::Exchange || (mode == SaveMode::Auto && exchange_pays(fd, held.st_dev));
  if (!exchange || sys_exchange(temp.c_str(), path.c_str()) != 0) {
    if (sys_rename(temp.c_str(), path.c_str()) == 0) return discard(fd, nullptr);
    // Removed only while it still names this saver's file.
    (void)discard(fd, errno == ENOENT ? nullptr : &temp);
    return false;
  }
  // The new file has left its temporary name, so its lock can go; the old
  // content now has that name, unlocked, and goes like any leftover. Its
  // own saver may still hold it for the instant between its exchange and
  // its close: a few looks give it that instant. What stays is a leftover
  // the next save that needs the name removes.
  (void)sys_close(fd);
  Leftover old = remove_if_stale(temp);
  for (int look = 0; old == Leftover::Busy && look < 8; ++look) {
    ::sched_yield();
    old = remove_if_stale(temp);
  }
  if (old != Leftover::Kept) return true;
  struct stat st{};
  if (sys_stat_name(temp.c_str(), st) != 0 || !S_ISDIR(st.st_mode)) return true;
  // A directory stood at the path, which a rename would not have replaced:
  // put it back, and fail like the rename. The new file is then a leftover.
  if (sys_exchange(temp.c_str(), path.c_str()) != 0) return true;
  (void)remove_if_stale(temp);
  errno = EISDIR;
  return false;
}

// Replaces the file whole: a locked temporary sibling, put in place once
// complete, so readers and concurrent savers never see a partial file. The
// temporary name starts with '.' and does not end in ".json", so a leftover
// is never read as a registry file. 0, or the errno of the failure, when the
// file is as it was.
int write_registry_file(const std::string& path, std::string_view doc) {
  const size_t slash = path.rfind('/');
  std::string temp;
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat held{};
    const int fd = create_temp(path, slash, temp, held);
    if (fd < 0) return errno != 0 ? errno : EIO;
    if (!write_all(fd, doc.data(), doc.size())) {
      (void)discard(fd, &temp);
      return errno != 0 ? errno : EIO;
    }
    if (put_in_place(fd, held, temp, path)) return 0;
    // A name taken away (the folder removed meanwhile) sends the save round
    // again.
    const int err = errno != 0 ? errno : EIO;
    if (err != ENOENT) return err;
  }
  return ENOENT;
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

void registry_set_save_mode(SaveMode mode) noexcept { g_save_mode.store(mode, std::memory_order_relaxed); }

void registry_set_file_hook(FileHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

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
    // A template whose values cannot all be placed loads without any, as
    // one never received: its next diff or heartbeat is refused, and a full
    // packet repairs it.
    if (t.values.empty() || t.values_lost) {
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

int registry_save(const fusion::SourceTable& table, uint32_t aid, std::optional<std::string_view> root) {
  root = usable_root(root);
  if (!root) return 0;
  const fusion::SourceState* src = table.find(aid);
  if (src == nullptr) return 0;
  std::string doc;
  registry_document(doc, aid, *src);
  return write_registry_file(file_path(*root, aid), doc);
}

void registry_reclaim(std::string_view root, uint32_t aid) {
  const std::string path = file_path(root, aid);
  const size_t slash = path.rfind('/');
  for (int slot = 0; slot < kSlots; ++slot) (void)remove_if_stale(temp_name(path, slash, slot));
}

}  // namespace bc::registry
