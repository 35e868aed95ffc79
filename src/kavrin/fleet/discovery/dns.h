// The DNS messages of multicast DNS service discovery: reading the questions of an incoming
// message (outside bytes from anyone on the network) and writing the responses the advertiser
// sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::discovery::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class, tells caches
// to flush what they hold for the name.
inline constexpr uint16_t kClassTopBit = 0x8000;

// A name as its labels, in order ("_kavrin", "_tcp", "local").
using Name = std::vector<std::string>;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = 0;  // without the unicast-response bit
  bool unicast = false;
};

struct Message {
  uint16_t id = 0;
  bool response = false;  // QR bit
  uint8_t opcode = 0;
  std::vector<Question> questions;
};

// Reads the header and the questions of a message; the other sections are not read. Fails on a
// message cut short, a label or name too long, or a compression pointer that does not point
// strictly backwards (which is what makes a loop impossible).
base::Result<Message> Parse(std::string_view bytes);

// Whether two names are the same, ASCII letters compared without case as DNS compares them.
bool SameName(const Name& a, const Name& b);

// The labels of a dotted name ("_kavrin._tcp.local." -> 3 labels); the instance label of a
// service is given apart since it may hold dots.
Name Split(std::string_view dotted);

// One resource record to write.
struct Record {
  Name name;
  uint16_t type = 0;
  bool flush = false;  // the cache-flush bit, for records unique to this host
  uint32_t ttl = 0;
  // The record data: for PTR the target name, for SRV priority/weight/port and target, for TXT
  // the strings, for A the four bytes.
  Name target;
  uint16_t port = 0;
  std::vector<std::string> txt;
  uint32_t ipv4 = 0;  // host order
};

// A response message with the answers and additional records, names compressed against earlier
// ones. With questions (a legacy unicast reply), they are repeated in the question section.
std::string WriteResponse(uint16_t id, const std::vector<Question>& questions,
                          const std::vector<Record>& answers,
                          const std::vector<Record>& additional);

}  // namespace kavrin::discovery::dns
