/*
 * Decodes the reader's variable-length integers and converts between its compact error code and
 * full error objects.
 */
#include "media/ac4/bits.h"

namespace salverin::media::ac4 {

uint64_t BitReader::VariableBits(int n) {
  uint64_t value = 0;
  for (;;) {
    value += Read(n);
    if (!ReadBit() || Failed()) return value;
    // Past 64 bits the value cannot be held; the standard's shift then leaves 0.
    value = n >= 64 ? 0 : value << n;
    // Adding 2^n starts longer codes where shorter ones end: with n 2, one group gives 0 to 3, two
    // give 4 to 19.
    value += n >= 64 ? 0 : uint64_t{1} << n;
  }
}

base::Error BitReader::Err() const {
  switch (code_) {
    case Code::kPastEnd:
      return ErrReadPastEnd;
    case Code::kInvalidHuffman:
      return ErrInvalidHuffmanCodeword;
    case Code::kOther:
      return *other_;
    case Code::kNone:
      break;
  }
  return base::Error("ac4: no error");
}

void BitReader::SetError(base::Error err) {
  code_ = Code::kOther;
  other_ = std::make_shared<const base::Error>(std::move(err));
}

}  // namespace salverin::media::ac4
