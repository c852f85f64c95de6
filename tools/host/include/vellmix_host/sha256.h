// SHA-256 (FIPS 180-4), for the source checksum in field.json and the keys
// of the field cache.
#pragma once
#include <cstddef>
#include <string>

namespace vell::host {

// Lower-case hex digest; empty when the file cannot be read.
std::string sha256_file(const std::string& path);
// Digest of a byte string (also what the file digest is checked against).
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace vell::host
