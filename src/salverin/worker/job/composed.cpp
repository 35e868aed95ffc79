/*
 * Brings text to one canonical spelling, so that names written with different code point sequences
 * compare equal. Composed decodes the bytes, lets Decompose split each character, sorts runs of
 * combining marks by class, and then joins characters again with Compose. The lookups go through
 * hash maps that Data fills once from the static arrays; Hangul syllables are computed instead.
 */
#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "salverin/worker/job/job.h"

namespace salverin::worker::job {

namespace unicode {
// Rows are {code point, class}.
extern const uint32_t kCombiningClass[][2];
// Rows are {code point, first part, second part}, with 0 as the second part when there is just
// one.
extern const uint32_t kDecomposition[][3];
// Rows are {first, second, composite}.
extern const uint32_t kComposition[][3];
extern const int kCombiningClassCount;
extern const int kDecompositionCount;
extern const int kCompositionCount;
}  // namespace unicode

namespace {

// kTBase lies one below the first trailing consonant, so trailing index 0 means none.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr int kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
              kSCount = kLCount * kNCount;

struct Tables {
  std::unordered_map<char32_t, uint8_t> ccc;
  std::unordered_map<char32_t, std::pair<char32_t, char32_t>> decomp;
  std::unordered_map<uint64_t, char32_t> comp;
};

// The static is initialised once even when threads race here, and the tables are not freed, so
// references to them stay valid.
const Tables& Data() {
  static const Tables* t = [] {
    auto* t = new Tables();
    for (int i = 0; i < unicode::kCombiningClassCount; i++) {
      t->ccc[unicode::kCombiningClass[i][0]] = static_cast<uint8_t>(unicode::kCombiningClass[i][1]);
    }
    for (int i = 0; i < unicode::kDecompositionCount; i++) {
      const auto& d = unicode::kDecomposition[i];
      t->decomp[d[0]] = {d[1], d[2]};
    }
    for (int i = 0; i < unicode::kCompositionCount; i++) {
      const auto& c = unicode::kComposition[i];
      t->comp[(uint64_t{c[0]} << 32) | c[1]] = c[2];
    }
    return t;
  }();
  return *t;
}

int Ccc(char32_t c) {
  const auto& m = Data().ccc;
  auto it = m.find(c);
  return it == m.end() ? 0 : it->second;
}

void Decompose(char32_t c, std::u32string& out) {
  if (c >= kSBase && c < kSBase + kSCount) {
    int s = static_cast<int>(c - kSBase);
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  const auto& m = Data().decomp;
  auto it = m.find(c);
  if (it == m.end()) {
    out.push_back(c);
    return;
  }
  // The first part may itself split: U+1EAD gives U+1EA1 and U+0302, and U+1EA1 gives "a" and
  // U+0323.
  Decompose(it->second.first, out);
  if (it->second.second != 0) Decompose(it->second.second, out);
}

std::optional<char32_t> Compose(char32_t a, char32_t b) {
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  }
  // Only a syllable without a trailing consonant can take one, hence the remainder test.
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount) {
    return a + (b - kTBase);
  }
  const auto& m = Data().comp;
  auto it = m.find((uint64_t{a} << 32) | b);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string Composed(std::string_view text) {
  // Canonical decomposition, canonical order of combining marks, then canonical composition.
  std::u32string d;
  for (size_t i = 0; i < text.size();) {
    base::text::Rune r = base::text::DecodeRune(text.substr(i));
    Decompose(r.value, d);
    // Stepping at least one byte guarantees that the loop ends.
    i += r.width > 0 ? r.width : 1;
  }
  for (size_t i = 0; i < d.size();) {
    if (Ccc(d[i]) == 0) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < d.size() && Ccc(d[j]) != 0) j++;
    // The sort must be stable: marks of equal class keep their order, which carries meaning.
    std::stable_sort(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(j),
                     [](char32_t a, char32_t b) { return Ccc(a) < Ccc(b); });
    i = j;
  }
  std::u32string out;
  size_t starter = std::u32string::npos;
  int last_ccc = -1;
  for (char32_t c : d) {
    int cc = Ccc(c);
    // A mark joins the starter unless a kept mark of the same or a higher class stands between
    // them; two starters join only when adjacent.
    if (starter != std::u32string::npos &&
        (last_ccc < cc || (last_ccc == 0 && cc == 0 && out.size() == starter + 1))) {
      if (auto k = Compose(out[starter], c)) {
        // last_ccc stays as it was because the joined mark is gone from the output and blocks
        // nothing.
        out[starter] = *k;
        continue;
      }
    }
    if (cc == 0) {
      starter = out.size();
      last_ccc = 0;
    } else {
      last_ccc = cc;
    }
    out.push_back(c);
  }
  std::string s;
  for (char32_t c : out) base::text::AppendRune(s, c);
  return s;
}

}  // namespace salverin::worker::job
