/*
 * Groups event packages into events: assemble_vindel_events keeps the open event and its first
 * package's key in the assembler across passes, and vindel_quiet_test, run once per pass, closes
 * that event after a quiet gap; both work on the same assembler.
 */
#include "src/workers/packager/vindel.hpp"

#include <utility>

namespace zederid_or::workers::packager {

std::uint32_t grouping_key(std::span<const std::uint8_t> p) noexcept {
  // Bytes 0x1A, 0x34, 0x05, 0x67 at 2 to 5 give high 0xA34, low 0x567 and key 0xA34567.
  const std::uint32_t high = (std::uint32_t{p[2] & 0x0fu} << 8) | p[3];
  const std::uint32_t low = (std::uint32_t{p[4] & 0x0fu} << 8) | p[5];
  return (high << 12) | low;
}

void assemble_vindel_events(std::vector<Bytes>&& packages, VindelAssembler& a, const EventSink& sink) {
  for (Bytes& package : packages) {
    if (package.size() < kVindelMinPackage) continue;
    const std::uint32_t key = grouping_key(package);
    if (!a.reference_key) a.reference_key = key;
    const std::uint32_t ref = *a.reference_key;
    // Absolute difference, taken this way so the unsigned subtraction cannot wrap.
    const std::uint32_t distance = key > ref ? key - ref : ref - key;
    if (distance > kVindelMaxKeyDistance) {
      a.reference_key = key;
      // The distant package opens the next event and becomes its reference.
      Bytes closed = std::exchange(a.pending_event, std::move(package));
      sink(std::move(closed));
    } else if (a.pending_event.empty()) {
      a.pending_event = std::move(package);
    } else {
      a.pending_event.insert(a.pending_event.end(), package.begin(), package.end());
    }
  }
}

void vindel_quiet_test(VindelAssembler& a, std::chrono::steady_clock::time_point last_pass,
                       std::chrono::steady_clock::time_point now, const EventSink& sink) {
  if (now - last_pass <= kVindelQuiet) return;
  a.reference_key.reset();
  if (!a.pending_event.empty()) sink(std::exchange(a.pending_event, Bytes{}));
}

}  // namespace zederid_or::workers::packager
