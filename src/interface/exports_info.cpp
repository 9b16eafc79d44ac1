// The version text, written with its NUL and answered by status rather than
// by length; the entry point that answers an empty object; and the reserved
// names, each answering its fixed error object. None of them reads an input.
#include "brindlecrest_tkcore.h"
#include "interface/guard.hpp"

#include <cstring>
#include <string_view>

using bc::interface::deliver;

#define BC_NOT_IMPLEMENTED(name) "{\"ok\":false,\"error\":\"" #name "_not_implemented\"}"

extern "C" {

BC_API int32_t bc_tkcore_version(char* out, size_t out_cap) {
  if (out == nullptr || out_cap < BC_TKCORE_VERSION_BYTES) return 0;
  std::memcpy(out, BC_TKCORE_VERSION_STRING, BC_TKCORE_VERSION_BYTES);
  return 1;
}

BC_API int32_t bc_standardize_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) {
  return deliver("{}", out, out_cap);
}

#define BC_PLACEHOLDER(name)                                                \
  BC_API int32_t name(const uint8_t*, size_t, uint8_t* out, size_t out_cap) { \
    return deliver(BC_NOT_IMPLEMENTED(name), out, out_cap);                  \
  }

BC_PLACEHOLDER(bc_handshake_negotiate_v1)
BC_PLACEHOLDER(bc_node_dispatch_json_v1)
BC_PLACEHOLDER(bc_node_ensure_id_json_v1)
BC_PLACEHOLDER(bc_node_transmit_json_v1)
BC_PLACEHOLDER(bc_transporter_listen_v1)
BC_PLACEHOLDER(bc_transporter_send_v1)

#undef BC_PLACEHOLDER
#undef BC_NOT_IMPLEMENTED

}  // extern "C"
