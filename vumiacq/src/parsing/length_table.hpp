// The length table of the boards that send a varying number of channels and
// windows per event: every (channel count c, window count w) pair with
// 1 <= w < windows and 1 <= c <= channels predicts one event length, and an
// event's length picks the pair back. The table is never built: candidates
// for one length are found by division, largest channel count first.
#pragma once

#include <cstdint>
#include <optional>

namespace vumiacq::parsing {

struct Layout {
  std::uint64_t channels = 0;  // c
  std::uint64_t windows = 0;   // w
};

// Candidates are the pairs with q == w * (c * block + extra). A single
// candidate is the layout; among several, the first (largest c) for which
// `fits(c)` holds, provided `several_allowed` (the event is long enough for
// its headers); otherwise none. Requires block >= 1.
template <class Fits>
std::optional<Layout> choose_layout(std::uint64_t q, std::uint64_t block, std::uint64_t extra,
                                    std::uint64_t max_channels, std::uint64_t max_windows,
                                    bool several_allowed, Fits fits) {
  if (max_windows < 2 || max_channels == 0 || q <= extra) return std::nullopt;
  // w >= 1 needs c * block + extra <= q.
  std::uint64_t c = (q - extra) / block;
  if (c > max_channels) c = max_channels;
  std::size_t count = 0;
  std::optional<Layout> first, first_fitting;
  for (; c >= 1; --c) {
    const std::uint64_t per_window = c * block + extra;  // <= q, no overflow
    if (q % per_window != 0) continue;
    const std::uint64_t w = q / per_window;
    if (w > max_windows - 1) continue;
    ++count;
    if (!first) first = Layout{c, w};
    if (!first_fitting && fits(c)) first_fitting = Layout{c, w};
    if (count > 1 && first_fitting) break;  // nothing later can change the choice
  }
  if (count == 1) return first;
  if (count == 0 || !several_allowed) return std::nullopt;
  return first_fitting;
}

}  // namespace vumiacq::parsing
