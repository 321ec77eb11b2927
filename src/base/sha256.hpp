#pragma once
// SHA-256 (FIPS 180-4) of a byte string, and the base64 form that web
// headers carry digests in.

#include <array>
#include <string>
#include <string_view>

namespace base {

// The 32-byte SHA-256 digest of `data`.
std::array<unsigned char, 32> Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// `data` in base64 (RFC 4648, standard alphabet, '=' padding, no line breaks).
std::string Base64(std::string_view data);

}  // namespace base
