/*
 * Reads the questions of DNS messages and writes responses, with compressed names in both
 * directions. Parse takes the header, then has ReadName move a shared position past each name so
 * that the type and class can be read after it. WriteResponse drives one Writer from the header to
 * the last record, and the Writer remembers where name suffixes began so that later names can
 * point back to them. Those offsets count from the message's first byte, so a Writer holds a
 * single message.
 */
#include "kavrin/fleet/discovery/dns.h"

#include <map>

#include "base/text.h"

namespace kavrin::discovery::dns {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxName = 255;  // wire length of a name, label lengths included

// Big-endian; the caller checks that at + 1 is in range. The casts keep a signed char from
// spreading its sign bit.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

// Reads the name at pos, moving pos past it (past the first pointer when it has one). Every
// pointer must point before the place the previous one led to (before the name itself for the
// first), so the jumps strictly go backwards and end; the length cap ends the rest.
base::Status ReadName(std::string_view b, size_t& pos, Name& out) {
  size_t p = pos;
  size_t bound = pos;
  bool jumped = false;
  // Starts at 1 for the closing zero byte: "_kavrin._tcp.local" counts 1 + 8 + 5 + 6 = 20.
  size_t length = 1;
  for (;;) {
    if (p >= b.size()) return base::Error("read a DNS name: message cut short");
    auto len = static_cast<uint8_t>(b[p]);
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= b.size()) return base::Error("read a DNS name: message cut short");
      // The low 14 bits are an offset into the message: bytes C0 0C at offset 40 lead to 12, and
      // pos becomes 42.
      size_t target = ((len & 0x3F) << 8) | static_cast<uint8_t>(b[p + 1]);
      if (target >= bound) return base::Error("read a DNS name: compression pointer not backwards");
      if (!jumped) pos = p + 2;
      jumped = true;
      bound = target;
      p = target;
      continue;
    }
    if ((len & 0xC0) != 0) return base::Error("read a DNS name: unknown label type");
    if (len == 0) {
      if (!jumped) pos = p + 1;
      return base::Ok();
    }
    if (p + 1 + len > b.size()) return base::Error("read a DNS name: message cut short");
    length += 1 + len;
    if (length > kMaxName) return base::Error("read a DNS name: name too long");
    out.emplace_back(b.substr(p + 1, len));
    p += 1 + len;
  }
}

// The suffix of n from label `from` as a compression key: each label after its length, so that a
// label holding a dot never stands for two labels.
std::string Key(const Name& n, size_t from) {
  std::string k;
  for (size_t i = from; i < n.size(); ++i) {
    std::string_view label = n[i];
    // Cut as in WriteName, so that the key matches the label written. Lower case lets names
    // differing only in ASCII case share one copy.
    if (label.size() > 63) label = label.substr(0, 63);
    k += static_cast<char>(label.size());
    k += base::text::ToLowerASCII(label);
  }
  return k;
}

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view s) { out_.append(s); }

  // Labels longer than 63 bytes are cut; a suffix written before becomes a pointer to it.
  void WriteName(const Name& n) {
    // If "_kavrin._tcp.local" was written at offset 12, "Den._kavrin._tcp.local" becomes the label
    // "Den" and the pointer 0xC00C, with no closing zero byte.
    for (size_t i = 0; i < n.size(); ++i) {
      std::string key = Key(n, i);
      if (auto it = names_.find(key); it != names_.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer has 14 bits for its offset, so suffixes starting further on are not remembered.
      if (out_.size() < 0x3FFF) names_.emplace(std::move(key), out_.size());
      std::string_view label = n[i];
      if (label.size() > 63) label = label.substr(0, 63);
      U8(static_cast<uint8_t>(label.size()));
      Bytes(label);
    }
    U8(0);
  }

  void WriteRecord(const Record& r) {
    WriteName(r.name);
    U16(r.type);
    U16(static_cast<uint16_t>(kClassIN | (r.flush ? kClassTopBit : 0)));
    U32(r.ttl);
    // The data's length is unknown until its names are compressed, so two bytes are held here and
    // filled in last. For an address with length_at = 30, the end is 36 and the length 36 - 30 - 2
    // = 4.
    size_t length_at = out_.size();
    U16(0);
    switch (r.type) {
      case kTypePTR:
        WriteName(r.target);
        break;
      case kTypeSRV:
        U16(0);  // priority
        U16(0);  // weight
        U16(r.port);
        WriteName(r.target);
        break;
      case kTypeTXT:
        // TXT data needs at least one string, so an empty list becomes one empty string.
        if (r.txt.empty()) U8(0);
        for (const auto& s : r.txt) {
          std::string_view v = s;
          if (v.size() > 255) v = v.substr(0, 255);
          U8(static_cast<uint8_t>(v.size()));
          Bytes(v);
        }
        break;
      case kTypeA:
        U32(r.ipv4);
        break;
      default:
        break;
    }
    size_t length = out_.size() - length_at - 2;
    out_[length_at] = static_cast<char>(length >> 8);
    out_[length_at + 1] = static_cast<char>(length);
  }

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::map<std::string, size_t> names_;
};

}  // namespace

// Stops after the questions; records behind them are not read. One bad question fails the whole
// message, as does a count larger than the data.
base::Result<Message> Parse(std::string_view b) {
  if (b.size() < kHeaderSize) return base::Error("read a DNS message: shorter than its header");
  Message m;
  m.id = U16(b, 0);
  uint16_t flags = U16(b, 2);
  m.response = (flags & 0x8000) != 0;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0x0F);
  uint16_t count = U16(b, 4);
  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    Question q;
    if (auto st = ReadName(b, pos, q.name); !st) return st.error();
    if (pos + 4 > b.size()) return base::Error("read a DNS question: message cut short");
    q.type = U16(b, pos);
    uint16_t klass = U16(b, pos + 2);
    pos += 4;
    // In multicast DNS this bit of a question asks for a unicast reply; it is split off to leave
    // klass as the plain class.
    q.unicast = (klass & kClassTopBit) != 0;
    q.klass = klass & static_cast<uint16_t>(~kClassTopBit);
    m.questions.push_back(std::move(q));
  }
  return m;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!base::text::EqualFoldASCII(a[i], b[i])) return false;
  }
  return true;
}

Name Split(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    // Empty labels are dropped, as a zero length byte would end the name on the wire: "a..b."
    // gives "a" and "b".
    if (dot != 0) n.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

std::string WriteResponse(uint16_t id, const std::vector<Question>& questions,
                          const std::vector<Record>& answers,
                          const std::vector<Record>& additional) {
  Writer w;
  w.U16(id);
  w.U16(0x8400);  // a response, authoritative
  w.U16(static_cast<uint16_t>(questions.size()));
  w.U16(static_cast<uint16_t>(answers.size()));
  // No authority records; the four counts must stand in the order of their sections.
  w.U16(0);
  w.U16(static_cast<uint16_t>(additional.size()));
  for (const auto& q : questions) {
    w.WriteName(q.name);
    w.U16(q.type);
    w.U16(q.klass);
  }
  for (const auto& r : answers) w.WriteRecord(r);
  for (const auto& r : additional) w.WriteRecord(r);
  return w.Take();
}

}  // namespace kavrin::discovery::dns
