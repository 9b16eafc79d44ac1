#include "fusion/state.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "codec/bytes.hpp"
#include "codec/fatal.hpp"
#include "codec/hash.hpp"

namespace bc::fusion {

// ---- signatures -----------------------------------------------------------------

namespace {

// Up to this many templates a source finds a signature's tid by comparing
// texts rather than through the pool's hash.
constexpr uint32_t kCompareTexts = 4;

constexpr uintptr_t tag_of(uint64_t hash) noexcept { return static_cast<uintptr_t>(hash >> 48); }

void free_signature(Signature* s) noexcept {
  s->set_note(nullptr);
  std::free(s);
}

}  // namespace

void Signature::drop_note() const noexcept {
  // A placed note lives in this block: it ends here, the block with the text.
  if (note_placed())
    note()->~SignatureNote();
  else
    delete note();
  note_ = 0;
}

void Signature::set_note(std::unique_ptr<SignatureNote> note) const noexcept {
  drop_note();
  note_ = reinterpret_cast<uintptr_t>(note.release());
}

SignaturePool::~SignaturePool() {
  for (const uintptr_t slot : slots_)
    if (slot != 0 && slot != kTombstone) free_signature(address(slot));
}

size_t SignaturePool::slot_of(uint64_t hash, std::string_view text) const noexcept {
  // The slot holding text, or the empty slot where the probe ended.
  const size_t mask = slots_.size() - 1;
  const uintptr_t tag = tag_of(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uintptr_t slot = slots_[i];
    if (slot == 0) return i;
    if (slot != kTombstone && slot >> kTagShift == tag && address(slot)->text() == text) return i;
  }
}

const Signature* SignaturePool::find(std::string_view text) const noexcept {
  if (live_ == 0) return nullptr;
  return address(slots_[slot_of(codec::keyed_text_hash(text), text)]);
}

void SignaturePool::grow() {
  std::vector<uintptr_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 16 : (live_ * 4 > old.size() ? old.size() * 2 : old.size()), 0);
  tombstones_ = 0;
  const size_t mask = slots_.size() - 1;
  for (const uintptr_t slot : old) {
    if (slot == 0 || slot == kTombstone) continue;
    // The slot keeps 16 bits of the hash; the home slot needs the rest.
    size_t i = codec::keyed_text_hash(address(slot)->text()) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

const Signature* SignaturePool::acquire(std::string_view text, NotePlacer* placer) {
  if ((live_ + tombstones_ + 1) * 4 > slots_.size() * 3) grow();
  const uint64_t hash = codec::keyed_text_hash(text);
  const size_t i = slot_of(hash, text);
  if (slots_[i] != 0) {
    Signature* s = address(slots_[i]);
    ++s->refs_;
    return s;
  }
  BC_CHECK(text.size() <= UINT32_MAX);
  const size_t note = placer == nullptr ? 0 : placer->note_size(text);
  const size_t at = Signature::note_offset(text.size());
  void* mem = std::malloc(note == 0 ? sizeof(Signature) + text.size() : at + note);
  if (mem == nullptr) throw std::bad_alloc();
  // User-space addresses leave the top 16 bits free for the tag.
  BC_CHECK(reinterpret_cast<uintptr_t>(mem) >> kTagShift == 0);
  auto* s = new (mem) Signature;
  s->size_ = static_cast<uint32_t>(text.size());
  s->refs_ = 1;
  text.copy(reinterpret_cast<char*>(s + 1), text.size());
  if (note != 0) s->note_ = reinterpret_cast<uintptr_t>(placer->place(static_cast<char*>(mem) + at)) | Signature::kPlaced;
  slots_[i] = reinterpret_cast<uintptr_t>(s) | tag_of(hash) << kTagShift;
  ++live_;
  return s;
}

void SignaturePool::acquire(const Signature* s) noexcept { ++const_cast<Signature*>(s)->refs_; }

void SignaturePool::release(const Signature* s) noexcept {
  auto* sig = const_cast<Signature*>(s);
  BC_CHECK(sig->refs_ > 0);
  if (--sig->refs_ != 0) return;
  const size_t i = slot_of(codec::keyed_text_hash(sig->text()), sig->text());
  BC_CHECK(address(slots_[i]) == sig);
  slots_[i] = kTombstone;
  ++tombstones_;
  --live_;
  free_signature(sig);
}

// ---- packed values ----------------------------------------------------------------

namespace {

size_t varint_size(size_t v) noexcept {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

unsigned char* put_varint(unsigned char* p, size_t v) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return p;
}

size_t get_varint(const unsigned char*& p) noexcept {
  size_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= size_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace

PackedValues::~PackedValues() {
  if (!lent()) std::free(block());
}

size_t PackedValues::count() const noexcept {
  const unsigned char* p = block();
  return p == nullptr ? 0 : get_varint(p);
}

PackedValues::Cursor::Cursor(const unsigned char* block) noexcept {
  if (block == nullptr) return;
  const unsigned char* p = block;
  size_t n = get_varint(p);
  lens_ = p;
  while (n-- > 0) get_varint(p);
  bytes_ = p;
}

size_t PackedValues::Cursor::long_length(size_t first) noexcept {
  size_t v = first & 0x7Fu;
  for (unsigned shift = 7;; shift += 7) {
    const unsigned char b = *lens_++;
    v |= size_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

bool PackedValues::equals(ValueViews values) const noexcept {
  if (count() != values.size()) return false;
  Cursor c = cursor();
  for (std::string_view v : values)
    if (!codec::same_short(c.next(), v)) return false;
  return true;
}

namespace {

size_t packed_size(ValueViews values) noexcept {
  size_t size = varint_size(values.size());
  for (std::string_view v : values) size += varint_size(v.size()) + v.size();
  return size;
}

unsigned char* pack(unsigned char* p, ValueViews values) noexcept {
  p = put_varint(p, values.size());
  for (std::string_view v : values) p = put_varint(p, v.size());
  for (std::string_view v : values) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  return p;
}

}  // namespace

void PackedValues::assign(ValueViews values, std::string& scratch, InlineRoom room) {
  unsigned char* const old = block();
  // A block in the room is only ever handed the same room back.
  BC_CHECK(!lent() || old == room.data);
  auto release = [&] {
    if (!lent()) std::free(old);
  };
  if (values.empty()) {
    release();
    bits_ = 0;
    return;
  }
  const size_t size = packed_size(values);
  // Steady updates keep their sizes, so the block usually has room; writing
  // in place needs the views to stay clear of it.
  const size_t capacity = old == nullptr ? 0 : lent() ? room.size : ::malloc_usable_size(old);
  if (size <= capacity) {
    bool inside = false;
    for (std::string_view v : values)
      inside = inside || (reinterpret_cast<const unsigned char*>(v.data()) >= old &&
                          reinterpret_cast<const unsigned char*>(v.data()) < old + capacity);
    if (!inside) {
      const unsigned char* end = pack(old, values);
      BC_CHECK(end == old + size);
      return;
    }
    scratch.resize(size);
    auto* staged = reinterpret_cast<unsigned char*>(scratch.data());
    const unsigned char* end = pack(staged, values);
    BC_CHECK(end == staged + size);
    std::memcpy(old, staged, size);
    return;
  }
  // A new home: the lent room when the list fits there (the current block is
  // elsewhere, so no view points into it), else an allocation of its own.
  const bool to_room = room.data != nullptr && size <= room.size;
  BC_CHECK(!to_room || !lent());
  unsigned char* block = to_room ? room.data : static_cast<unsigned char*>(std::malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  const unsigned char* end = pack(block, values);
  BC_CHECK(end == block + size);
  release();
  bits_ = reinterpret_cast<uintptr_t>(block) | (to_room ? kLent : 0);
  BC_CHECK(this->block() == block);
}

void PackedValues::overwrite(std::string_view old, std::string_view value) noexcept {
  // Same length keeps every other value and the length prefixes valid.
  BC_CHECK(old.size() == value.size());
  const auto* at = reinterpret_cast<const unsigned char*>(old.data());
  unsigned char* const b = block();
  BC_CHECK(b != nullptr && at > b);
  if (!value.empty()) std::memcpy(b + (at - b), value.data(), value.size());
}

void PackedValues::views(std::vector<std::string_view>& out) const {
  out.clear();
  const size_t n = count();
  out.reserve(n);
  Cursor c = cursor();
  for (size_t i = 0; i < n; ++i) out.push_back(c.next());
}

Values PackedValues::copy() const {
  std::vector<std::string_view> v;
  views(v);
  return Values(v.begin(), v.end());
}

// ---- sources ------------------------------------------------------------------------

struct SourceState::Indexes {
  // Present once the signature -> tid direction differs from "each template's
  // own signature", or for many templates; holds a reference per signature.
  // Keys are the pooled text's address with the low bit set when split.
  std::unordered_map<uintptr_t, uint32_t> sig_to_tid;
  // tid -> position in the template array, for many templates.
  std::unordered_map<uint32_t, uint32_t> by_tid;
};

// The indexes, then the templates, in one allocation.
struct SourceState::Many {
  Indexes* indexes = nullptr;
  Template* items() noexcept { return reinterpret_cast<Template*>(this + 1); }
};

namespace {

uintptr_t key_of(const Signature* pooled, bool split) noexcept {
  return reinterpret_cast<uintptr_t>(pooled) | (split ? 1u : 0u);
}

const Signature* pooled_of(uintptr_t key) noexcept { return reinterpret_cast<const Signature*>(key & ~uintptr_t{1}); }

}  // namespace

SourceState::SourceState(SignaturePool& pool) noexcept : pool_(&pool) {}

SourceState::SourceState(SourceState&& o) noexcept : pool_(o.pool_) { swap(o); }

SourceState& SourceState::operator=(SourceState&& o) noexcept {
  SourceState(std::move(o)).swap(*this);  // the old content goes with the temporary
  return *this;
}

Template* SourceState::data() noexcept { return many_ != nullptr ? many_->items() : &one_; }
const Template* SourceState::data() const noexcept { return many_ != nullptr ? many_->items() : &one_; }
SourceState::Indexes* SourceState::indexes() const noexcept { return many_ != nullptr ? many_->indexes : nullptr; }

void SourceState::swap(SourceState& o) noexcept {
  std::swap(pool_, o.pool_);
  std::swap(next_tid, o.next_tid);
  std::swap(count_, o.count_);
  one_.swap(o.one_);
  std::swap(many_, o.many_);
  std::swap(room_, o.room_);
  // A first list in a lent room went with the room's bytes.
  if (count_ > 0) data()[0].values.rehome(values_room().data);
  if (o.count_ > 0) o.data()[0].values.rehome(o.values_room().data);
}

SourceState::Pooled SourceState::pooled_form(std::string_view sig) const noexcept {
  // The head has no '.', so a signature whose first '.' follows the same
  // bytes has this head; all others are pooled whole.
  const size_t h = room_[0];
  if (h != 0 && sig.size() > h && sig[h] == '.' && std::memcmp(sig.data(), room_ + 1, h) == 0)
    return {sig.substr(h), true};
  return {sig, false};
}

std::string_view SourceState::signature(const Template& t, std::string& buf) const {
  if (!t.split) return t.pooled->text();
  buf.assign(head());
  buf.append(t.pooled->text());
  return buf;
}

void SourceState::store(Template& t, ValueViews values, std::string& scratch) {
  const InlineRoom room = &t == data() ? values_room() : InlineRoom{};
  t.values.assign(values, scratch, room);
  t.has_values = true;
}

void SourceState::store(Template& t, ValueViews values) {
  std::string scratch;  // only used for views into the current list
  store(t, values, scratch);
}

void SourceState::drop_values(Template& t) {
  store(t, {});
  t.has_values = false;
}

uint32_t SourceState::many_capacity(uint32_t count) noexcept {
  // Straight to three (most sources keep a few templates; each step would
  // leave a freed block behind), then doubling.
  uint64_t cap = 3;
  while (cap < count) cap *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(cap, UINT32_MAX));
}

uint32_t SourceState::capacity() const noexcept { return many_ != nullptr ? many_capacity(count_) : 1; }

SourceState::~SourceState() {
  for (const Template& t : templates()) pool_->release(t.pooled);
  if (many_ == nullptr) return;
  if (Indexes* ix = many_->indexes) {
    for (const auto& [key, tid] : ix->sig_to_tid) pool_->release(pooled_of(key));
    delete ix;
  }
  const uint32_t cap = capacity();
  std::destroy_n(many_->items(), cap);
  ::operator delete(many_);
}

// Moves the templates to an array of `cap`, keeping the indexes.
void SourceState::to_many(uint32_t cap) {
  static_assert(sizeof(Many) % alignof(Template) == 0);
  void* mem = ::operator new(sizeof(Many) + sizeof(Template) * cap);
  auto* bigger = new (mem) Many;
  std::uninitialized_value_construct_n(bigger->items(), cap);
  Template* old = data();
  for (uint32_t i = 0; i < count_; ++i) bigger->items()[i].swap(old[i]);
  if (many_ != nullptr) {
    bigger->indexes = many_->indexes;
    std::destroy_n(many_->items(), capacity());
    ::operator delete(many_);
  }
  many_ = bigger;
}

std::optional<uint32_t> SourceState::tid_of(std::string_view sig) const noexcept {
  const Pooled form = pooled_form(sig);
  Indexes* ix = indexes();
  if ((ix == nullptr || ix->sig_to_tid.empty()) && count_ <= kCompareTexts) {
    // A source has a template or two: comparing their interned texts (one
    // text per pooled signature) answers without hashing the signature.
    for (const Template& t : templates())
      if (t.pooled != nullptr && t.split == form.split && t.pooled->text() == form.text) return t.tid;
    return std::nullopt;
  }
  const Signature* s = pool_->find(form.text);
  if (s == nullptr) return std::nullopt;
  if (ix != nullptr && !ix->sig_to_tid.empty()) {
    auto it = ix->sig_to_tid.find(key_of(s, form.split));
    if (it == ix->sig_to_tid.end()) return std::nullopt;
    return it->second;
  }
  for (const Template& t : templates())
    if (t.pooled == s && t.split == form.split) return t.tid;
  return std::nullopt;
}

const Template* SourceState::find(uint32_t tid) const noexcept {
  if (Indexes* ix = indexes(); ix != nullptr && !ix->by_tid.empty()) {
    auto it = ix->by_tid.find(tid);
    return it == ix->by_tid.end() ? nullptr : data() + it->second;
  }
  for (const Template& t : templates())
    if (t.tid == tid) return &t;
  return nullptr;
}

Template* SourceState::find(uint32_t tid) noexcept {
  return const_cast<Template*>(static_cast<const SourceState*>(this)->find(tid));
}

Template& SourceState::append(uint32_t tid, const Signature* pooled, bool split) {
  BC_CHECK(count_ < UINT32_MAX);
  if (count_ == capacity()) to_many(many_capacity(count_ + 1));
  Template& t = data()[count_];
  t.tid = tid;
  t.pooled = pooled;
  t.split = split;
  t.has_values = false;
  ++count_;
  Indexes* ix = indexes();
  if (ix != nullptr && !ix->by_tid.empty()) ix->by_tid.emplace(tid, count_ - 1);
  if (count_ > kScanned && (ix == nullptr || ix->by_tid.empty())) build_indexes();
  return t;
}

// Signature -> tid explicitly, and tid -> position when there are many.
void SourceState::build_indexes() {
  if (many_ == nullptr) to_many(many_capacity(count_));
  if (many_->indexes == nullptr) many_->indexes = new Indexes;
  Indexes& ix = *many_->indexes;
  if (ix.sig_to_tid.empty()) {
    for (const Template& t : templates()) {
      ix.sig_to_tid.emplace(key_of(t.pooled, t.split), t.tid);
      pool_->acquire(t.pooled);
    }
  }
  if (count_ > kScanned && ix.by_tid.empty()) {
    for (uint32_t i = 0; i < count_; ++i) ix.by_tid.emplace(data()[i].tid, i);
  }
}

Template& SourceState::map_signature(std::string_view sig, uint32_t tid, NotePlacer* placer) {
  if (count_ == 0 && many_ == nullptr && room_[0] == 0) {
    // The first signature names the source's head, if it has a short one.
    const size_t dot = sig.find('.');
    if (dot != std::string_view::npos && dot != 0 && dot <= kMaxHead) {
      room_[0] = static_cast<unsigned char>(dot);
      std::memcpy(room_ + 1, sig.data(), dot);
    }
  }
  const Pooled form = pooled_form(sig);
  const Signature* s = pool_->acquire(form.text, placer);  // this call's reference
  const uintptr_t key = key_of(s, form.split);
  Template* t = find(tid);
  Indexes* ix = indexes();
  if (ix == nullptr || ix->sig_to_tid.empty()) {
    // While every signature names its own template's tid, that direction
    // needs no storage; the first change that breaks it builds the index.
    bool mirrors = t == nullptr || key_of(t->pooled, t->split) == key;
    for (const Template& other : templates())
      mirrors = mirrors && (key_of(other.pooled, other.split) != key || other.tid == tid);
    if (!mirrors) {
      build_indexes();
      ix = indexes();
      t = find(tid);  // the templates may have moved
    }
  }
  if (ix != nullptr && !ix->sig_to_tid.empty()) {
    auto [it, inserted] = ix->sig_to_tid.try_emplace(key, tid);
    if (inserted) {
      pool_->acquire(s);
    } else {
      it->second = tid;
    }
  }
  if (t == nullptr) return append(tid, s, form.split);  // the template keeps this call's reference
  if (t->pooled != s || t->split != form.split) {
    pool_->release(t->pooled);
    t->pooled = s;
    t->split = form.split;
  } else {
    pool_->release(s);
  }
  return *t;
}

Template& SourceState::register_new(std::string_view sig) {
  const uint32_t tid = next_tid;
  next_tid = tid_after(next_tid);
  return map_signature(sig, tid);
}

std::optional<std::string> SourceState::sig_of(uint32_t tid) const {
  const Template* t = find(tid);
  if (t == nullptr) return std::nullopt;
  std::string buf;
  const std::string_view sig = signature(*t, buf);
  return std::string(sig);
}

std::optional<Values> SourceState::values_of(uint32_t tid) const {
  const Template* t = find(tid);
  if (t == nullptr || !t->has_values) return std::nullopt;
  return t->values.copy();
}

bool SourceState::any_values() const noexcept {
  for (const Template& t : templates())
    if (t.has_values) return true;
  return false;
}

// ---- the table ------------------------------------------------------------------------

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Zeroed room for n slots. A large table is placed on 2 MiB pages where the
// system allows, since a million sources are reached in random order and
// every lookup would otherwise miss the TLB.
void* allocate_large(size_t bytes) {
  void* p = nullptr;
  if (bytes >= kHugePage) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is fine
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template <class Slot>
Slot* allocate_slots(size_t n) {
  const size_t bytes = n * sizeof(Slot);
  void* p = allocate_large(bytes);
  std::memset(p, 0, bytes);
  return static_cast<Slot*>(p);
}

// Blocks of records grow with the table, from 16 records to one huge page.
constexpr size_t kRecordsPerHugePage = kHugePage / sizeof(SourceState);
static_assert(alignof(SourceState) <= alignof(std::max_align_t), "records are cut from malloc blocks");

}  // namespace

SourceTable::~SourceTable() {
  const bool large = size_ > 65536;
  for (size_t i = 0; i < capacity_; ++i)
    if (slots_[i].src != nullptr) slots_[i].src->~SourceState();
  for (void* b : blocks_) std::free(b);
  std::free(slots_);
  // Millions of small blocks went back to the allocator; hand the pages back
  // to the system too, or a dropped context would keep its resident memory.
  if (large) ::malloc_trim(0);
}

size_t SourceTable::slot_of(uint32_t aid) const noexcept {
  const size_t mask = capacity_ - 1;
  // Aids come from packets: an unkeyed hash would let a sender choose aids
  // that share home slots and make every call on them walk a long run.
  for (size_t i = codec::keyed_hash_u32(aid) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.src == nullptr || s.aid == aid) return i;
  }
}

void SourceTable::grow() {
  const size_t old_capacity = capacity_;
  Slot* old = slots_;
  capacity_ = old_capacity == 0 ? 16 : old_capacity * 2;
  slots_ = allocate_slots<Slot>(capacity_);
  for (size_t i = 0; i < old_capacity; ++i)
    if (old[i].src != nullptr) slots_[slot_of(old[i].aid)] = old[i];
  std::free(old);
}

SourceState& SourceTable::get_or_create(uint32_t aid) {
  if ((size_ + 1) * 4 > capacity_ * 3) grow();
  Slot& s = slots_[slot_of(aid)];
  if (s.src == nullptr) {
    s.aid = aid;
    s.src = make_record();
    ++size_;
  }
  return *s.src;
}

SourceState* SourceTable::make_record() {
  if (free_ != nullptr) {
    void* record = free_;
    std::memcpy(&free_, record, sizeof free_);
    return new (record) SourceState(pool_);
  }
  if (room_left_ == 0) {
    const size_t n = std::clamp<size_t>(size_, 16, kRecordsPerHugePage);
    blocks_.reserve(blocks_.size() + 1);  // so that push_back cannot throw with the block in hand
    room_ = static_cast<char*>(allocate_large(n * sizeof(SourceState)));
    blocks_.push_back(room_);
    room_left_ = n;
  }
  auto* record = new (room_) SourceState(pool_);
  room_ += sizeof(SourceState);
  --room_left_;
  return record;
}

SourceState* SourceTable::find(uint32_t aid) noexcept {
  if (size_ == 0) return nullptr;
  return slots_[slot_of(aid)].src;
}

const SourceState* SourceTable::find(uint32_t aid) const noexcept {
  if (size_ == 0) return nullptr;
  return slots_[slot_of(aid)].src;
}

void SourceTable::forget(uint32_t aid) noexcept {
  if (size_ == 0) return;
  const size_t mask = capacity_ - 1;
  size_t hole = slot_of(aid);
  SourceState* record = slots_[hole].src;
  if (record == nullptr) return;
  record->~SourceState();
  std::memcpy(static_cast<void*>(record), &free_, sizeof free_);
  free_ = record;
  // Linear probing without tombstones: every later member of the run that
  // may not sit past the hole moves back into it.
  for (size_t i = (hole + 1) & mask; slots_[i].src != nullptr; i = (i + 1) & mask) {
    const size_t home = codec::keyed_hash_u32(slots_[i].aid) & mask;
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole].src = nullptr;
  --size_;
}

void SourceTable::replace(uint32_t aid, SourceState&& src) {
  BC_CHECK(&src.pool() == &pool_);
  get_or_create(aid) = std::move(src);
}

}  // namespace bc::fusion
