// Splits a raw text fact into its timestamp text, template signature and value
// texts. Views point into the caller's text, which must outlive them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/text_fact.hpp"

namespace bc::fusion {

// A list of views that holds its first 16 entries inline (8 readings).
class ViewList {
 public:
  ViewList() noexcept = default;
  ViewList(const ViewList&) = delete;
  ViewList& operator=(const ViewList&) = delete;

  void clear() noexcept { size_ = 0; }
  void push_back(std::string_view v) {
    if (size_ == cap_) grow();
    data_[size_++] = v;
  }
  // Room for n more views, counted in the size; the caller fills them.
  std::string_view* extend(size_t n) {
    while (cap_ - size_ < n) grow();
    std::string_view* at = data_ + size_;
    size_ += n;
    return at;
  }
  size_t size() const noexcept { return size_; }
  const std::string_view& operator[](size_t i) const noexcept { return data_[i]; }
  std::span<const std::string_view> span() const noexcept { return {data_, size_}; }
  // Heap room, for the scratch's trim rule.
  size_t heap_bytes() const noexcept { return heap_ ? cap_ * sizeof(std::string_view) : 0; }
  void release() noexcept {
    heap_.reset();
    data_ = inline_;
    cap_ = kInline;
    size_ = 0;
  }

 private:
  void grow() {
    auto bigger = std::make_unique<std::string_view[]>(cap_ * 2);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    cap_ *= 2;
  }

  static constexpr size_t kInline = 16;
  std::string_view inline_[kInline];
  std::unique_ptr<std::string_view[]> heap_;
  std::string_view* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
};

struct DecomposedInput {
  std::string_view timestamp;
  ViewList values;
};

// On success `signature` holds the signature (its old content replaced); on
// failure both outputs are left as they were. Fails only for a text without
// '|' after its source prefix or a head without '.'.
bool decompose_raw_input(std::string_view text, std::string& signature, DecomposedInput& out);

// The same split for a text whose writer gave the marks of its separators:
// the text is checked for separators inside fields, not cut piece by piece.
// False, outputs untouched, when the marks do not fit the text or a field
// holds a separator; the caller then uses decompose_raw_input, whose result
// this one equals whenever it returns true for the marks the writer gave
// (its timestamp token holds no '.', its value tokens no ':').
bool decompose_marked(std::string_view text, const codec::text_fact::Marks& marks, std::string& signature,
                      DecomposedInput& out);

// The same split fed piece by piece, for a caller that scans the text (its
// source prefix already cut off) for more than decomposition; the outputs
// behave as above once every piece was added.
class Decomposer {
 public:
  Decomposer(std::string& signature, DecomposedInput& out) noexcept : signature_(signature), out_(out) {}
  // False once the text cannot decompose; later pieces are then ignored.
  bool add(const codec::text_fact::Piece& piece);
  // The whole text decomposed (false before the first piece).
  bool ok() const noexcept { return state_ == State::Ok; }

 private:
  enum class State { Start, Ok, Failed };
  std::string& signature_;
  DecomposedInput& out_;
  State state_ = State::Start;
};

// The decomposition of a UTF-8 text as one blob: u32 T, u32 S, u32 N, the
// timestamp and signature bytes, then N length-prefixed values. False (out
// as it was) for invalid UTF-8, a text that does not decompose, or a length
// that does not fit 32 bits.
bool decomposition_blob_append(std::string_view text, std::string& signature, DecomposedInput& parts,
                               std::string& out);

}  // namespace bc::fusion
