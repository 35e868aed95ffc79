/*
 * These tests pin the DNS wire format byte by byte and the choice of records for a query.
 * Hand-built messages go through dns::Parse, written ones are compared with exact bytes or parsed
 * again, and the answer tests call AnswerFor, OnLink and AllRecords directly, so no socket or
 * network is needed. Literals with zero bytes carry the `s` suffix, since a plain C string would
 * end at the first zero.
 */
#include "kavrin/fleet/discovery/dns.h"

#include <gtest/gtest.h>

#include <string>

#include "kavrin/fleet/discovery/mdns.h"

namespace kavrin::discovery {
namespace {

using namespace std::string_literals;

// A query header with one question, then the bytes of the question.
std::string Query(const std::string& question, uint16_t count = 1) {
  // ID 0x1234 and zero flags (a standard query), then the question count with its high byte first.
  // The six zero bytes are the other three section counts, making 12 in all, so the question
  // starts at offset 12 (0x0c).
  std::string h = "\x12\x34\x00\x00"s;
  h += static_cast<char>(count >> 8);
  h += static_cast<char>(count);
  h += "\x00\x00\x00\x00\x00\x00"s;
  return h + question;
}

// Type 0x000c is PTR; class 0x8001 is IN with the top bit set, which Parse must split into klass 1
// and unicast true.
const std::string kTypeQuestion = "\x07_kavrin\x04_tcp\x05local\x00\x00\x0c\x80\x01"s;

TEST(DnsParseTest, Question) {
  auto m = dns::Parse(Query(kTypeQuestion));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_FALSE(m->response);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, (dns::Name{"_kavrin", "_tcp", "local"}));
  EXPECT_EQ(m->questions[0].type, dns::kTypePTR);
  EXPECT_EQ(m->questions[0].klass, dns::kClassIN);
  EXPECT_TRUE(m->questions[0].unicast);
  // A second question whose name points back into the first.
  auto two = dns::Parse(Query(kTypeQuestion + "\x03srv\xc0\x14\x00\x21\x00\x01"s, 2));
  // The first name starts at offset 12 and its "_kavrin" label takes 8 bytes, so "_tcp" sits at
  // 20, the 0x14 of the pointer. The second name is therefore "srv" followed by the first name's
  // last two labels.
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->questions.size(), 2u);
  EXPECT_EQ(two->questions[1].name, (dns::Name{"srv", "_tcp", "local"}));
}

TEST(DnsParseTest, Refused) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Five labels of 63 bytes, each of legal length, take 5 * 64 = 320 bytes with their length
  // bytes, so just the limit on the whole name can refuse them.
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += "\x3f"s + std::string(63, 'a');
  const Case cases[] = {
      {"short header", "\x12\x34\x00"s},
      {"name cut short", Query("\x07_kav"s)},
      {"no type and class", Query("\x05local\x00"s)},
      {"pointer to itself", Query("\xc0\x0c\x00\x01\x00\x01"s)},
      {"pointer forwards", Query("\xc0\x0e\x00\x00\x01\x00\x01"s)},
      // Two labels and a pointer back to their start: a loop that only the bound stops.
      {"pointer loop", Query("\x01"
                             "a\x01"
                             "b\xc0\x0c\x00\x01\x00\x01"s)},
      {"pointer cut short", Query("\xc0"s)},
      {"reserved label type", Query("\x40"
                                    "abc\x00\x00\x01\x00\x01"s)},
      {"name over 255 bytes", Query(long_name + "\x00\x00\x01\x00\x01"s)},
      {"more questions than bytes", Query(kTypeQuestion, 2)},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns::Parse(c.bytes)) << c.what;
}

TEST(DnsWriteTest, AddressRecordBytes) {
  dns::Record a{
      .name = {"den", "local"}, .type = dns::kTypeA, .flush = true, .ttl = 120, .ipv4 = 0x0A4D0001};
  // Flags 0x8400 mark an authoritative response, and the counts say one answer. Class 0x8001 is IN
  // with the flush bit, 0x78 is the TTL of 120, and the data length 4 precedes the address, high
  // byte first.
  EXPECT_EQ(dns::WriteResponse(0, {}, {a}, {}),
            "\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00"
            "\x03"
            "den\x05local\x00\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04\x0a\x4d\x00\x01"s);
  // A later name with the same suffix (in any case) points back to it.
  dns::Record ptr{
      .name = {"x", "DEN", "local"}, .type = dns::kTypePTR, .ttl = 0, .target = {"den", "local"}};
  std::string two = dns::WriteResponse(0, {}, {a, ptr}, {});
  // The first record's name begins right after the header, so the suffix shared with it becomes
  // the pointer 0xc00c after the label "x".
  EXPECT_NE(two.find("\x01x\xc0\x0c"s), std::string::npos);
  // A label holding a dot is not the two labels around it.
  dns::Question dotted{.name = {"den.local"}, .type = dns::kTypeA, .klass = dns::kClassIN};
  dns::Question plain{.name = {"den", "local"}, .type = dns::kTypeA, .klass = dns::kClassIN};
  // The dotted name goes first, so a writer that compared names as joined text would compress the
  // second into a pointer to the first, and the second name would come back as one label.
  auto back = dns::Parse(dns::WriteResponse(7, {dotted, plain}, {}, {}));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->questions.size(), 2u);
  EXPECT_EQ(back->questions[0].name, dotted.name);
  EXPECT_EQ(back->questions[1].name, plain.name);
}

const Advert kDen{.instance = "Den", .port = 8096, .txt = {"v=1", "url=http://10.77.0.1:8096"}};

dns::Question Ask(std::string_view name, uint16_t type) {
  return {.name = dns::Split(name), .type = type, .klass = dns::kClassIN};
}

// The types in order, each with a space after it: SRV, TXT and A give "33 16 1 ". Comparing this
// text checks order and count as well as types.
std::string Types(const std::vector<dns::Record>& rs) {
  std::string out;
  for (const auto& r : rs) out += std::to_string(r.type) + " ";
  return out;
}

TEST(AnswerTest, Questions) {
  dns::Question instance_srv{
      .name = {"Den", "_kavrin", "_tcp", "local"}, .type = dns::kTypeSRV, .klass = dns::kClassIN};
  struct Case {
    dns::Question q;
    std::string answers, additional;
  };
  const Case cases[] = {
      {Ask("_kavrin._tcp.local", dns::kTypePTR), "12 ", "33 16 1 "},
      {Ask("_KAVRIN._TCP.LOCAL", dns::kTypePTR), "12 ", "33 16 1 "},
      {Ask("_services._dns-sd._udp.local", dns::kTypePTR), "12 ", ""},
      {instance_srv, "33 ", "1 "},
      {Ask("den.local", dns::kTypeA), "1 ", ""},
      {Ask("den.local", dns::kTypeANY), "1 ", ""},
      {Ask("_other._tcp.local", dns::kTypePTR), "", ""},
      {Ask("_kavrin._udp.local", dns::kTypePTR), "", ""},
      {Ask("den.local", 28), "", ""},  // no IPv6 address is advertised
  };
  for (const auto& c : cases) {
    auto got = AnswerFor(kDen, "den", 0x0A4D0001, {c.q});
    EXPECT_EQ(Types(got.answers), c.answers) << c.q.name[0];
    EXPECT_EQ(Types(got.additional), c.additional) << c.q.name[0];
  }
  // What is answered is not repeated as additional.
  auto both = AnswerFor(kDen, "den", 1, {Ask("_kavrin._tcp.local", dns::kTypePTR), instance_srv});
  // The PTR question puts SRV, TXT and A among the extras; the SRV question then makes SRV an
  // answer, which leaves "16 1 " as additional.
  EXPECT_EQ(Types(both.answers), "12 33 ");
  EXPECT_EQ(Types(both.additional), "16 1 ");
}

TEST(AnswerTest, OnlyQueriesFromTheLinkAreAnswered) {
  const std::vector<Interface> links = {{2, 0x0A4D0001, 0xFFFFFF00}, {3, 0xC0A80114, 0xFFFF0000}};
  struct Case {
    unsigned index;
    uint32_t from;
    std::optional<uint32_t> want;  // the address answered from
  };
  const Case cases[] = {
      {2, 0x0A4D0002, 0x0A4D0001},    // 10.77.0.2 on 10.77.0.0/24
      {3, 0xC0A8FF01, 0xC0A80114},    // 192.168.255.1 on 192.168.0.0/16
      {2, 0x0A4D0102, std::nullopt},  // 10.77.1.2: another network
      {3, 0x0A4D0002, std::nullopt},  // on the link of another interface
      {9, 0x0A4D0002, std::nullopt},  // an interface not joined
      {2, 0x08080808, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = OnLink(links, c.index, c.from);
    // Just the address is compared, because Interface defines an ordering but no equality.
    EXPECT_EQ(got ? std::optional<uint32_t>(got->address) : std::nullopt, c.want) << c.from;
  }
}

TEST(AnswerTest, GoodbyeHasNoLifetime) {
  // A TTL of zero tells caches to drop the record, so one record left with a lifetime would keep a
  // stopped service listed.
  for (const auto& r : AllRecords(kDen, "den", 1, true)) EXPECT_EQ(r.ttl, 0u);
  for (const auto& r : AllRecords(kDen, "den", 1)) EXPECT_GT(r.ttl, 0u);
}

}  // namespace
}  // namespace kavrin::discovery
