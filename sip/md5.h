// MD5 message digest (RFC 1321), as the digest authentication uses it.
#pragma once

#include <string>
#include <string_view>

// The MD5 digest of the bytes of Text as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view Text);
