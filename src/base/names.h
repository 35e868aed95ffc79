// File names as text. A name on disk is bytes; the workers' replies, the catalogues, the farm's
// queue and the URLs carry text. A name that is valid UTF-8 travels as it is. Each byte
// that is not part of a valid UTF-8 character travels as one character of the private-use block
// U+F780..U+F7FF (U+F700 plus the byte), and so does each byte of a character of that block found
// on disk, so every name has one text form and the worker gets the exact bytes back from it.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text form of a name (or a path) read from disk.
std::string EscapeName(std::string_view bytes);
// The bytes on disk of a name's text form; text without escaped bytes is returned as it is.
std::string UnescapeName(std::string_view text);
// Whether text is valid UTF-8, as every text form is; bytes read from disk may not be.
bool ValidText(std::string_view text);
// A name's text form for people to read: every escaped byte shows as U+FFFD. Never use it to
// find the file again.
std::string DisplayName(std::string_view text);

}  // namespace base
