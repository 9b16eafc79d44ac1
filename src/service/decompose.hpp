// Splits a raw text fact into its timestamp text, template signature and value
// texts. Views point into the caller's text, which must outlive them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace bc::service {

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
  size_t size() const noexcept { return size_; }
  const std::string_view& operator[](size_t i) const noexcept { return data_[i]; }
  std::span<const std::string_view> span() const noexcept { return {data_, size_}; }

 private:
  void grow() {
    auto bigger = std::make_unique<std::string_view[]>(cap_ * 2);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    cap_ *= 2;
  }

  std::string_view inline_[16];
  std::unique_ptr<std::string_view[]> heap_;
  std::string_view* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = 16;
};

struct DecomposedInput {
  std::string_view timestamp;
  ViewList values;
};

// On success `signature` holds the signature (its old content replaced); on
// failure both outputs are left as they were. Fails only for a text without
// '|' after its source prefix or a head without '.'.
bool decompose_raw_input(std::string_view text, std::string& signature, DecomposedInput& out);

// The blob of bc_auto_decompose_input; false when a length does not fit 32 bits.
bool decomposition_blob_append(std::string& out, std::string_view timestamp, std::string_view signature,
                               std::span<const std::string_view> values);

}  // namespace bc::service
