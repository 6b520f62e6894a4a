// The content type of a file judged by its first bytes, by the MIME
// Sniffing Standard's rules for a resource of unknown type (with scriptable
// types sniffed): markup and PDF, PostScript and byte-order marks, images,
// audio and video, fonts, archives, then text or binary.
#pragma once

#include <string>
#include <string_view>

namespace tasks {

// How many leading bytes are looked at.
inline constexpr std::size_t kSniffLen = 512;

// A type such as "image/png", "text/plain; charset=utf-8" or
// "application/octet-stream". Pure: any bytes, any length.
std::string sniffContentType(std::string_view data);

}  // namespace tasks
