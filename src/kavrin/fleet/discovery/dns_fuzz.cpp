// Fuzz target for the multicast DNS queries anyone on the network can send: reading must end
// (no loop on compression pointers), never read outside the message, and the questions read
// must survive being answered and written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavrin/fleet/discovery/dns.h"
#include "kavrin/fleet/discovery/mdns.h"

using namespace kavrin::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = dns::Parse(bytes);
  if (!m) return 0;
  Advert a{.instance = "Den", .port = 32400, .txt = {"v=1"}};
  auto answer = AnswerFor(a, "den", 0x0A000001, m->questions);
  auto written = dns::WriteResponse(m->id, m->questions, answer.answers, answer.additional);
  auto again = dns::Parse(written);
  if (!again || again->id != m->id || again->questions.size() != m->questions.size()) std::abort();
  for (size_t i = 0; i < m->questions.size(); ++i) {
    if (!dns::SameName(again->questions[i].name, m->questions[i].name)) std::abort();
  }
  return 0;
}
