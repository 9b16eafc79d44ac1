#include "registry/registry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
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
int sys_fstat(int fd, struct stat& st) {
  return checked(FileStep::Stat, "", [&] { return ::fstat(fd, &st); });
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
// for the first i of kSlots whose slot it can claim, and puts it in place
// once whole. A slot is claimed by a write lock on one byte of ROOT/.lock
// (aid * kSlots + i), taken on an open file description of the saver's own
// (F_OFD_SETLK): it excludes other threads and processes alike, and it goes
// when its holder dies.
//
// One rule keeps readers from ever seeing a partial file: a slot's name is
// created, exchanged, renamed or removed only by the holder of the slot. So
// the name a saver puts in place names the file it wrote, whole; whatever
// the next holder finds under the name is a leftover of a saver that died,
// and goes before the name is taken again; and a source has at most kSlots
// temporary files. When every slot is held, a saver takes a name nobody else
// ever draws, which needs no lock.
//
// Saves never remove the lock file: savers that hold it open and savers that
// would create a new one would not see each other's locks. One removed all
// the same is noticed at each holder's next save.
constexpr int kSlots = 4;

std::string temp_name(const std::string& path, size_t slash, int slot) {
  std::string temp = path.substr(0, slash + 1);
  temp.push_back('.');
  temp.append(path, slash + 1);
  temp.append(".tmp.");
  if (slot < kSlots) {
    temp.push_back(static_cast<char>('0' + slot));
  } else {
    // A name of its own, never drawn again: a counter mixed with the pid and
    // a value drawn once a process, so that processes in other pid
    // namespaces sharing the folder draw others.
    static const uint64_t kDrawn = [] {
      uint64_t v = 0;
      if (::getentropy(&v, sizeof v) != 0) v = static_cast<uint64_t>(::time(nullptr));
      return v;
    }();
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%08llx%08llx", static_cast<unsigned long long>(kDrawn),
                  static_cast<unsigned long long>(static_cast<uint32_t>(::getpid())),
                  static_cast<unsigned long long>(n & 0xFFFFFFFFu));
    temp.append(hex);
  }
  return temp;
}

// A file system without advisory locks: every save then takes a name of its own.
bool no_locks(int err) noexcept { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// Fork leaves the child sharing the parent's open file descriptions, and so
// its slot locks: a child opens lock files of its own.
std::atomic<uint32_t> g_forks{0};

// The lock files this thread holds open, for the last roots it saved under.
// They are the thread's own: a lock on a description another thread uses
// would not exclude that thread.
struct LockFiles {
  struct Entry {
    std::string root;  // the registry path's prefix up to the first folder
    std::string path;  // root + ".lock"
    int fd = -1;
    uint32_t forks = 0;
    bool exchange = false;  // whether exchanging names pays there
    dev_t dev = 0;          // the file opened, to tell whether it still stands at path
    ino_t ino = 0;

    // Whether fd still names the file opened: the application may have
    // closed it (a daemon closing every descriptor), the number then going
    // to a file of its own, which a lock or a close of ours must not touch.
    bool ours() const {
      struct stat st{};
      return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == ino && st.st_dev == dev;
    }
  };
  static constexpr size_t kRoots = 16;  // a receiver keeps a root per partition it owns
  Entry entries[kRoots];
  size_t next = 0;  // the entry reused when a new root comes

  ~LockFiles();
};

// Tests run savers as coroutines of one thread: each picks its own set.
constexpr int kLockSets = 4;
thread_local int t_lock_set = 0;
// Set once the thread's lock files are closed at its exit: a save made
// after that (from a destructor, say) opens one for itself.
thread_local bool t_lock_files_gone = false;

LockFiles::~LockFiles() {
  for (Entry& e : entries)
    if (e.ours()) ::close(e.fd);
  t_lock_files_gone = true;
}

LockFiles* thread_lock_files() {
  if (t_lock_files_gone) return nullptr;
  thread_local LockFiles sets[kLockSets];
  return &sets[t_lock_set];
}

// Whether exchanging names pays on the file system of fd. ext4 and btrfs
// start writing a file's data at once when it is renamed over another (so
// that a crash does not leave it empty); exchanging the names and removing
// the old content costs a fraction of that there. Elsewhere a rename is the
// cheaper of the two.
bool exchange_pays(int fd) {
  struct statfs fs{};
  constexpr unsigned long kExt4 = 0xEF53, kBtrfs = 0x9123683E;
  return ::fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) == kExt4 ||
         static_cast<unsigned long>(fs.f_type) == kBtrfs;
}

// The registry path's prefix that holds the lock file: the root, up to the
// slash before "D1D2/D3D4/<aid>.json".
std::string_view root_of(const std::string& path, size_t slash) {
  size_t at = slash;
  for (int up = 0; up < 2 && at != std::string::npos && at > 0; ++up) at = path.rfind('/', at - 1);
  return at == std::string::npos ? std::string_view() : std::string_view(path).substr(0, at + 1);
}

// Whether the file held open is still the one at ROOT/.lock. Since it was
// opened the root may have been removed and made again by another saver, the
// lock file deleted, or the root's name (a symlink switched) come to mean
// another folder; savers that open the lock file now would not see locks on
// the old one. One lstat a save.
bool still_there(const LockFiles::Entry& e) {
  struct stat st{};
  return ::lstat(e.path.c_str(), &st) == 0 && st.st_ino == e.ino && st.st_dev == e.dev;
}

// This thread's open lock file under root, opened (and created) on first
// use, and again when another file stands at its name; null with errno when
// it cannot be. `reopen` drops the one held, for when the root may have been
// removed and made again. For a relative root, or once the thread's files
// are gone, `own` holds the one opened, for the caller to close.
LockFiles::Entry* lock_file(std::string_view root, bool reopen, LockFiles::Entry& own) {
  static std::once_flag hooked_fork;
  std::call_once(hooked_fork, [] { ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
  const uint32_t forks = g_forks.load(std::memory_order_relaxed);
  // A relative root names another folder after a chdir: opened afresh.
  LockFiles* files = root.starts_with('/') ? thread_lock_files() : nullptr;
  LockFiles::Entry* entry = files == nullptr ? &own : nullptr;
  if (files != nullptr) {
    for (LockFiles::Entry& e : files->entries)
      if (e.fd >= 0 && e.root == root) entry = &e;
    if (entry != nullptr && !reopen && entry->forks == forks && entry->ours() && still_there(*entry)) return entry;
    if (entry == nullptr) {
      entry = &files->entries[files->next];
      files->next = (files->next + 1) % LockFiles::kRoots;
    }
  }
  if (entry->ours()) ::close(entry->fd);  // a child's close leaves the parent's locks alone
  entry->fd = -1;
  entry->root.assign(root);
  entry->path = entry->root + ".lock";
  const int fd =
      sys_open(FileStep::LockFile, entry->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  entry->fd = fd;
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  entry->forks = forks;
  entry->exchange = exchange_pays(fd);
  return entry;
}


// A temporary name this saver may create, exchange, rename and remove: a
// slot it holds, or a name of its own (byte < 0).
struct Temp {
  std::string name;
  int lock_fd = -1;
  off_t byte = -1;  // the slot's byte in the lock file, -1 when none is held
  LockFiles::Entry own;  // a lock file opened for this save alone

  Temp() = default;
  Temp(std::string n, int fd, off_t b) : name(std::move(n)), lock_fd(fd), byte(b) {}
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp() {
    if (own.fd >= 0) ::close(own.fd);
  }
};

// 0 once the byte is locked; else the errno (EAGAIN: someone holds it).
int lock_byte(int fd, off_t byte, short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  const FileStep step = type == F_UNLCK ? FileStep::Unlock : FileStep::Lock;
  if (checked(step, "", [&] { return ::fcntl(fd, F_OFD_SETLK, &l); }) == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

void release(Temp& temp) {
  if (temp.byte >= 0) (void)lock_byte(temp.lock_fd, temp.byte, F_UNLCK);
  temp.byte = -1;
}

// Creates the new file under a temporary name (see above) and returns its
// descriptor, or -1 with errno. `exchange` says whether exchanging names
// pays where it is.
int create_temp(const std::string& path, size_t slash, uint32_t aid, Temp& temp, bool& exchange) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  const std::string_view root = root_of(path, slash);
  bool made_directories = false;
  const auto make = [&] {
    // Directories are made only when missing, which saves the common case
    // a walk of mkdir calls.
    make_directories(path.substr(0, slash));
    made_directories = true;
  };
  LockFiles::Entry* lock = lock_file(root, false, temp.own);
  if (lock == nullptr && errno == ENOENT) {
    make();
    lock = lock_file(root, false, temp.own);
  }
  // A lock file this user may not open for writing (made by another user
  // under a stricter umask, or missing in a root only its folders below are
  // writable in): names of its own, as where there are no locks.
  const bool barred = lock == nullptr && (errno == EACCES || errno == EPERM);
  if (lock == nullptr && !barred) return -1;
  if (lock != nullptr) exchange = lock->exchange;
  bool slots = !barred;
  for (int slot = 0; slots && slot < kSlots; ++slot) {
    temp.name = temp_name(path, slash, slot);
    temp.lock_fd = lock->fd;
    const off_t byte = static_cast<off_t>(aid) * kSlots + slot;
    if (const int err = lock_byte(lock->fd, byte, F_WRLCK); err != 0) {
      if (no_locks(err)) slots = false;
      if (err == EAGAIN || no_locks(err)) continue;
      errno = err;
      return -1;
    }
    temp.byte = byte;
    for (int tries = 0; tries < 3; ++tries) {
      const int fd = sys_open(FileStep::Create, temp.name.c_str(), kFlags, 0666);
      if (fd >= 0) return fd;
      const int err = errno;
      if (err == ENOENT && !made_directories) {
        make();
        // The root may have been removed and made again, lock file and all:
        // a lock on the old one excludes nobody.
        if (!still_there(*lock)) {
          release(temp);
          lock = lock_file(root, true, temp.own);
          if (lock == nullptr) return -1;
          slot = -1;
          break;
        }
        continue;
      }
      // What a saver that died left under the name: ours to remove now.
      if (err == EEXIST && (sys_unlink(temp.name.c_str()) == 0 || errno == ENOENT)) continue;
      release(temp);
      if (err != EEXIST) {
        errno = err;
        return -1;
      }
      break;  // something that is no leftover file holds the name: the next slot
    }
    release(temp);
  }
  // Every slot held (or no locks here): a name of its own.
  temp.byte = -1;
  for (int tries = 0; tries < 4; ++tries) {
    temp.name = temp_name(path, slash, kSlots);
    const int fd = sys_open(FileStep::Create, temp.name.c_str(), kFlags, 0666);
    if (fd >= 0) return fd;
    if (errno == ENOENT && !made_directories) {
      make();
      continue;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Puts the finished temporary file in the registry file's place: by
// exchanging the names where that pays, else, or where the file system
// cannot exchange (or nothing is there yet), by a rename over the file.
// Then closes fd and lets the name go. False with errno when the registry
// path does not name the new file; the temporary name is then gone too.
bool put_in_place(int fd, Temp& temp, const std::string& path, bool exchange) {
  const SaveMode mode = g_save_mode.load(std::memory_order_relaxed);
  exchange = mode == SaveMode::Exchange || (mode == SaveMode::Auto && exchange);
  bool placed = true;
  int err = 0;
  if (exchange && sys_exchange(temp.name.c_str(), path.c_str()) == 0) {
    // The old content now has the temporary name.
    if (sys_unlink(temp.name.c_str()) != 0 && errno == EISDIR) {
      // A directory stood at the path, which a rename would not have
      // replaced: put it back, and fail like the rename.
      placed = false;
      err = EISDIR;
      if (sys_exchange(temp.name.c_str(), path.c_str()) == 0) (void)sys_unlink(temp.name.c_str());
    }
    // Any other failure to remove it leaves a leftover, which the slot's
    // next holder removes: the new file is in place all the same.
  } else if (sys_rename(temp.name.c_str(), path.c_str()) != 0) {
    placed = false;
    err = errno;
    (void)sys_unlink(temp.name.c_str());
  }
  (void)sys_close(fd);  // in place, the file is saved whatever close says
  release(temp);
  errno = err;
  return placed;
}

// Replaces the file whole: a temporary sibling, put in place once complete,
// so readers and concurrent savers never see a partial file. The temporary
// name starts with '.' and does not end in ".json", so a leftover is never
// read as a registry file. 0, or the errno of the failure, when the file is
// as it was.
int write_registry_file(const std::string& path, uint32_t aid, std::string_view doc) {
  const size_t slash = path.rfind('/');
  for (int attempt = 0; attempt < 4; ++attempt) {
    Temp temp;
    bool exchange = false;
    const int fd = create_temp(path, slash, aid, temp, exchange);
    if (fd < 0) return errno != 0 ? errno : EIO;
    if (!write_all(fd, doc.data(), doc.size())) {
      const int err = errno != 0 ? errno : EIO;
      (void)sys_unlink(temp.name.c_str());
      (void)sys_close(fd);
      release(temp);
      return err;
    }
    if (put_in_place(fd, temp, path, exchange)) return 0;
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
  return write_registry_file(file_path(*root, aid), aid, doc);
}

void registry_reclaim(std::string_view root, uint32_t aid) {
  const std::string path = file_path(root, aid);
  const size_t slash = path.rfind('/');
  LockFiles::Entry own;
  LockFiles::Entry* lock = lock_file(root_of(path, slash), false, own);
  if (lock == nullptr) return;
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_own{own.fd};
  for (int slot = 0; slot < kSlots; ++slot) {
    Temp temp(temp_name(path, slash, slot), lock->fd, static_cast<off_t>(aid) * kSlots + slot);
    if (lock_byte(temp.lock_fd, temp.byte, F_WRLCK) != 0) continue;  // held by a live saver, or no locks here
    (void)sys_unlink(temp.name.c_str());
    release(temp);
  }
}

void registry_select_locks(int set) noexcept { t_lock_set = set >= 0 && set < kLockSets ? set : 0; }

}  // namespace bc::registry
