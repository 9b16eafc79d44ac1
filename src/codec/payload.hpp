// Keyed payload XOR and the session key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bc::codec {

void xor_payload(const uint8_t* src, size_t len, const uint8_t* key, size_t key_len, uint8_t offset,
                 uint8_t* dst) noexcept;

void derive_session_key(uint64_t factor_a, uint64_t factor_b, uint8_t out[32]) noexcept;

}  // namespace bc::codec
