// Grouping of Vindel event packages into whole events.
//
// A Vindel event is made of several packages; consecutive packages belong to
// one event while their 24-bit key stays within 1500 of the key of the
// event's first package. An event closes when a package with a distant key
// arrives or when the stream has been quiet for more than 50 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "src/workers/packager/config.hpp"

namespace zederid_or::workers::packager {

inline constexpr std::uint32_t kVindelMaxKeyDistance = 1500;
inline constexpr std::size_t kVindelMinPackage = 6;
inline constexpr std::chrono::nanoseconds kVindelQuiet = std::chrono::milliseconds(50);

// Low 4 bits of byte 2 and byte 3 (upper 12 bits), low 4 bits of byte 4 and
// byte 5 (lower 12 bits). The package must hold at least 6 bytes.
std::uint32_t grouping_key(std::span<const std::uint8_t> package) noexcept;

struct VindelAssembler {
  Bytes pending_event;                       // never empty while reference_key is set
  std::optional<std::uint32_t> reference_key;
};

// Receives each closed event.
using EventSink = std::function<void(Bytes&&)>;

// Folds one pass's event packages (buffer order) into the pending event and
// hands every event it closes to `sink`. Packages under 6 bytes are dropped.
void assemble_vindel_events(std::vector<Bytes>&& packages, VindelAssembler& assembler,
                            const EventSink& sink);

// The quiet test of one pass: `now` strictly more than 50 ms after the
// previous pass's stamp closes the pending event (if any) and clears the
// reference key.
void vindel_quiet_test(VindelAssembler& assembler, std::chrono::steady_clock::time_point last_pass,
                       std::chrono::steady_clock::time_point now, const EventSink& sink);

}  // namespace zederid_or::workers::packager
