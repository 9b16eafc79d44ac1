// Per-source template tables, compact enough for millions of sources in one
// context, and the lock that guards a context's tables.
//
// A context stores each signature text once (sources of one device kind all
// share it), a source with one template keeps it and a short value list inside
// its own record, and each other template's values are packed into one
// allocation. Sources name themselves in the head of their facts, so their
// signatures differ before the first '.': a source keeps that name once in
// its record, and the context shares what follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/spin_mutex.hpp"

namespace bc::fusion {

using Values = std::vector<std::string>;
using ValueViews = std::span<const std::string_view>;

inline constexpr uint32_t kFirstTid = 24;
inline constexpr uint32_t kMaxTid = 0xFFFFFFFFu;

// The id after t, saturating at the top of the range.
constexpr uint32_t tid_after(uint32_t t) noexcept { return t == kMaxTid ? kMaxTid : t + 1; }

// What a later layer works out once from a signature text and keeps with it
// (the receiving road's answer plan): freed with the text, so what a context
// keeps for its signatures grows only with the signatures it holds.
class SignatureNote {
 public:
  virtual ~SignatureNote() = default;
};

// Makes a new text's note inside the text's own block, so a reader of the
// text finds the note on the lines right after it rather than behind a
// pointer of its own, a second cache miss once the context holds more
// signatures than the cache does.
class NotePlacer {
 public:
  virtual ~NotePlacer() = default;
  // Bytes the note of `text` takes (0: none); asked once, before place().
  virtual size_t note_size(std::string_view text) = 0;
  // Makes that note at `room`, aligned for any note.
  virtual SignatureNote* place(void* room) noexcept = 0;
};

// A signature text held once per context, counted by its users.
class Signature {
 public:
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(this + 1), size_}; }
  // The note kept with the text, or nullptr; set once, under the context's
  // lock like everything else of the context.
  SignatureNote* note() const noexcept { return reinterpret_cast<SignatureNote*>(note_ & ~kPlaced); }
  // Starts loading the header, the text and what usually follows it (a
  // note placed with the text) before the header says how long they are.
  void prefetch() const noexcept {
    for (size_t line = 0; line < 8; ++line) __builtin_prefetch(reinterpret_cast<const char*>(this) + 64 * line);
  }
  void set_note(std::unique_ptr<SignatureNote> note) const noexcept;

 private:
  friend class SignaturePool;
  // Where a note placed with the text begins.
  static size_t note_offset(size_t text_size) noexcept {
    return (sizeof(Signature) + text_size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  }
  // Notes are aligned, so the low bit of their address is free to say a
  // note was placed in this block (and so is ended, never freed, on its own).
  static constexpr uintptr_t kPlaced = 1;
  bool note_placed() const noexcept { return (note_ & kPlaced) != 0; }
  void drop_note() const noexcept;
  uint32_t size_ = 0;
  uint32_t refs_ = 0;
  mutable uintptr_t note_ = 0;
};
static_assert(sizeof(Signature) == 16);

// The context's signatures: open addressing over the texts' hashes. A slot
// holds the text's address with 16 bits of its hash above it, so a probe
// looks at another text only when those bits match, and a signature needs
// no room of its own for its hash.
class SignaturePool {
 public:
  SignaturePool() = default;
  SignaturePool(const SignaturePool&) = delete;
  SignaturePool& operator=(const SignaturePool&) = delete;
  ~SignaturePool();

  // The interned text, or nullptr.
  const Signature* find(std::string_view text) const noexcept;
  // The interned text with one more user, interned now if it was not (with
  // the placer's note in its block, when one is given).
  const Signature* acquire(std::string_view text, NotePlacer* placer = nullptr);
  void acquire(const Signature* s) noexcept;
  // One user fewer; the last one frees the text and its note.
  void release(const Signature* s) noexcept;
  size_t size() const noexcept { return live_; }

 private:
  static constexpr uintptr_t kTombstone = 1;
  static constexpr unsigned kTagShift = 48;
  static Signature* address(uintptr_t slot) noexcept {
    return reinterpret_cast<Signature*>(slot & ((uintptr_t{1} << kTagShift) - 1));
  }
  size_t slot_of(uint64_t hash, std::string_view text) const noexcept;
  void grow();

  std::vector<uintptr_t> slots_;  // 0: empty
  size_t live_ = 0, tombstones_ = 0;
};

// Storage an owner lends to one PackedValues, so a small list needs no
// allocation of its own.
struct InlineRoom {
  unsigned char* data = nullptr;
  size_t size = 0;
};

// A template's values in one block: a varint count, a varint length per
// value, then the bytes. No block at all for no values.
//
// The block is either the list's own allocation or an owner's lent room; the
// pointer's low bit marks the latter, so the list never frees a room and an
// owner that moves only has to say where its room went (rehome).
class PackedValues {
 public:
  PackedValues() noexcept = default;
  PackedValues(PackedValues&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
  // No assignment: a block may live in an owner's room, which only the owner
  // can hand over.
  PackedValues& operator=(PackedValues&&) = delete;
  PackedValues(const PackedValues&) = delete;
  PackedValues& operator=(const PackedValues&) = delete;
  ~PackedValues();

  void swap(PackedValues& o) noexcept { std::swap(bits_, o.bits_); }

  size_t count() const noexcept;
  bool equals(ValueViews values) const noexcept;
  // Replaces every value: in the same block when it has room, else in the
  // lent room when it fits, else in a new allocation. A block already in the
  // room must be given that room again. Views that point into the current
  // values are first packed into `scratch`.
  void assign(ValueViews values, std::string& scratch, InlineRoom room = {});
  // Writes `value` over `old`, a view of this list of the same length, so
  // the layout stays as it is.
  void overwrite(std::string_view old, std::string_view value) noexcept;
  // The owner's room is now at `room` (the owner moved); a block of its own
  // stays where it is.
  void rehome(unsigned char* room) noexcept {
    if (lent()) bits_ = reinterpret_cast<uintptr_t>(room) | kLent;
  }
  bool lent() const noexcept { return (bits_ & kLent) != 0; }
  // Starts loading a block of its own (a lent one sits in its owner's
  // record, which the caller has just read).
  void prefetch() const noexcept {
    if (bits_ != 0 && !lent()) {
      __builtin_prefetch(block());
      __builtin_prefetch(block() + 64);
    }
  }
  // Appends a view of each value to out (cleared first).
  void views(std::vector<std::string_view>& out) const;
  Values copy() const;

  // Reads the values in order.
  class Cursor {
   public:
    explicit Cursor(const unsigned char* block) noexcept;
    // Inline: the encoder calls it once per value of every fact.
    std::string_view next() noexcept {
      size_t len = *lens_++;
      if (len >= 0x80) len = long_length(len);
      const std::string_view v(reinterpret_cast<const char*>(bytes_), len);
      bytes_ += len;
      return v;
    }

   private:
    // The rest of a length whose first varint byte was `first`.
    size_t long_length(size_t first) noexcept;
    const unsigned char* lens_ = nullptr;
    const unsigned char* bytes_ = nullptr;
  };
  Cursor cursor() const noexcept { return Cursor(block()); }

 private:
  static constexpr uintptr_t kLent = 1;
  unsigned char* block() const noexcept { return reinterpret_cast<unsigned char*>(bits_ & ~kLent); }

  uintptr_t bits_ = 0;  // the block's address, low bit set when it is a lent room
};

// Its signature is SourceState::signature(): the source's head and `pooled`
// when `split`, `pooled` alone when not.
struct Template {
  uint32_t tid = 0;
  // A template read from a file without values has none to rebuild from,
  // which is not the same as an empty list.
  bool has_values = false;
  bool split = false;
  const Signature* pooled = nullptr;
  PackedValues values;

  void swap(Template& o) noexcept {
    std::swap(tid, o.tid);
    std::swap(has_values, o.has_values);
    std::swap(split, o.split);
    std::swap(pooled, o.pooled);
    values.swap(o.values);
  }
};

// One source's templates: tid -> signature and values, and signature -> tid,
// where a signature a tid had before keeps naming that tid.
class SourceState {
  // Declared first so that next_tid and count_ share one 8-byte word.
  SignaturePool* pool_;

 public:
  explicit SourceState(SignaturePool& pool) noexcept;
  // Moves are swaps with an empty record; the moved-from record is empty.
  SourceState(SourceState&& o) noexcept;
  SourceState& operator=(SourceState&& o) noexcept;
  SourceState(const SourceState&) = delete;
  SourceState& operator=(const SourceState&) = delete;
  ~SourceState();

  void swap(SourceState& o) noexcept;

  uint32_t next_tid = kFirstTid;

  std::optional<uint32_t> tid_of(std::string_view sig) const noexcept;
  Template* find(uint32_t tid) noexcept;
  const Template* find(uint32_t tid) const noexcept;
  std::span<Template> templates() noexcept { return {data(), count_}; }
  std::span<const Template> templates() const noexcept { return {data(), count_}; }

  // Maps sig <-> tid both ways and returns tid's template; an earlier
  // signature of tid stays in the signature -> tid direction. A pooled text
  // made now gets the placer's note.
  Template& map_signature(std::string_view sig, uint32_t tid, NotePlacer* placer = nullptr);
  // Gives sig the next id (the encoder's path); returns its template.
  Template& register_new(std::string_view sig);
  // Keeps next_tid past a tid that came from outside (a packet or a file).
  void note_tid(uint32_t tid) noexcept {
    if (next_tid < tid_after(tid)) next_tid = tid_after(tid);
  }

  // Replaces a template's values (has_values set); `scratch` serves values
  // that point into the current ones. The first template keeps a short list
  // inside this record.
  void store(Template& t, ValueViews values);
  void store(Template& t, ValueViews values, std::string& scratch);
  // A template read without values: none to rebuild from.
  void drop_values(Template& t);

  // The template's signature: a view of the context's text, or of `buf`
  // where the source's head is put in front of it.
  std::string_view signature(const Template& t, std::string& buf) const;

  // For tests and tools.
  std::optional<std::string> sig_of(uint32_t tid) const;
  std::optional<Values> values_of(uint32_t tid) const;
  bool any_values() const noexcept;
  SignaturePool& pool() const noexcept { return *pool_; }

 private:
  // Sources with more templates than this, or whose signature -> tid
  // direction no longer mirrors their templates, keep hash indexes.
  static constexpr uint32_t kScanned = 8;
  // Room for the source's head and a first template of six short values.
  static constexpr size_t kRoomBytes = 40;
  // Longer heads are not split off, so the values keep most of the room.
  static constexpr size_t kMaxHead = 16;
  struct Indexes;
  struct Many;
  // What the pool holds of a signature, and whether the head was cut off.
  struct Pooled {
    std::string_view text;
    bool split;
  };

  // One template lives in one_; a second, or the indexes, move them all to
  // many_, which holds capacity() of them.
  uint32_t capacity() const noexcept;
  static uint32_t many_capacity(uint32_t count) noexcept;
  Template* data() noexcept;
  const Template* data() const noexcept;
  Indexes* indexes() const noexcept;
  void to_many(uint32_t cap);
  Template& append(uint32_t tid, const Signature* pooled, bool split);
  void build_indexes();

  std::string_view head() const noexcept { return {reinterpret_cast<const char*>(room_ + 1), room_[0]}; }
  Pooled pooled_form(std::string_view sig) const noexcept;
  // Starts at an even address: a lent block's low bit is its mark.
  InlineRoom values_room() noexcept {
    const size_t at = (size_t{room_[0]} + 2) & ~size_t{1};
    return {room_ + at, kRoomBytes - at};
  }

  uint32_t count_ = 0;
  Template one_;
  Many* many_ = nullptr;
  // A length byte and the head (set when the first signature arrives, kept
  // for the record's life), then the room lent to the first template's
  // values, whichever array that template sits in.
  alignas(8) unsigned char room_[kRoomBytes] = {};
};

// A million sources make every byte of a record count.
static_assert(sizeof(SourceState) <= 88);

// The sources of one context. Only reachable through FusionState::lock(), so
// no code can touch a table without holding its context's lock.
class SourceTable {
 public:
  SourceTable() = default;
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;
  ~SourceTable();

  SourceState& get_or_create(uint32_t aid);
  SourceState* find(uint32_t aid) noexcept;
  const SourceState* find(uint32_t aid) const noexcept;
  // src must be built on this table's signatures().
  void replace(uint32_t aid, SourceState&& src);
  // Drops the source, as if it had never been used: what a request changed
  // but could not store goes, and the next use loads the source afresh.
  void forget(uint32_t aid) noexcept;
  size_t size() const noexcept { return size_; }
  SignaturePool& signatures() noexcept { return pool_; }

 private:
  struct Slot {
    uint32_t aid;
    SourceState* src;  // nullptr: empty slot
  };
  size_t slot_of(uint32_t aid) const noexcept;
  void grow();
  SourceState* make_record();

  SignaturePool pool_;  // declared first: destroyed after the sources
  Slot* slots_ = nullptr;
  size_t capacity_ = 0, size_ = 0;
  // Records are never removed one by one, so they are cut from blocks the
  // table owns, one after another: no allocator header per record, and a
  // large table's blocks sit on 2 MiB pages, which keeps lookups among a
  // million sources from missing the TLB on every record.
  std::vector<void*> blocks_;
  char* room_ = nullptr;
  size_t room_left_ = 0;  // records
  void* free_ = nullptr;  // forgotten records, each holding the next's address
};

// On a cache line of its own: states made one after another would otherwise
// share lines, and threads working on states of their own would contend.
class alignas(64) FusionState {
 public:
  // The table, held for as long as the guard lives.
  class Locked {
   public:
    explicit Locked(FusionState& s) : lock_(s.mu_), table_(s.table_) {}
    SourceTable& operator*() const noexcept { return table_; }
    SourceTable* operator->() const noexcept { return &table_; }

   private:
    std::unique_lock<sync::SpinMutex> lock_;
    SourceTable& table_;
  };

  Locked lock() { return Locked(*this); }

 private:
  // Requests hold the table for a microsecond or so: spinning first hands it
  // over between threads without a trip through the kernel.
  sync::SpinMutex mu_;
  SourceTable table_;
};

}  // namespace bc::fusion
