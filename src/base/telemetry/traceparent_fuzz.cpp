// Fuzz target for the "traceparent" header every instrumented server reads from its callers: any
// bytes either give nothing or a span context of well-formed ids that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sc = base::telemetry::ParseTraceParent(bytes);
  if (!sc) return 0;
  if (!sc->Valid()) std::abort();
  auto again = base::telemetry::ParseTraceParent(base::telemetry::FormatTraceParent(*sc));
  if (!again || again->trace_id != sc->trace_id || again->span_id != sc->span_id ||
      again->sampled != sc->sampled) {
    std::abort();
  }
  return 0;
}
