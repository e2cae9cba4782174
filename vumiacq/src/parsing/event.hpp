// Parsing of stored raw events into per-channel samples.
//
// A raw event is the byte string a board sent for one trigger. The board
// model named in the acquisition's params chooses the parser; the parser's
// settings are further keys of the params. Settings are resolved once per
// acquisition (EventParser), then any number of events are parsed with them.
//
// Parsers touch no shared state and need no Python interpreter: an
// EventParser may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vumiacq::parsing {

// Failure of a parser. Each kind has a fixed text, see error_text().
enum class ParseErrorKind {
  InvalidParameters,  // "provided parameters are invalid"
  UnexpectedLength,   // "unexpected length of data"
  InvalidChannel,     // "invalid channel number"
  InvalidWindow,      // "invalid window label"
  MissingData,        // "required data missing when parsing"
  EmptyPackage,       // "Encountered an empty Package which can't be parsed"
  UnsupportedModel,   // "data is from an unsupported board model"
  Unknown,            // "unknown"
};

// The fixed text (display form) of a kind.
std::string_view error_text(ParseErrorKind kind) noexcept;

// Five unsigned integers of 64, 64, 16, 16 and 16 bits. No parser fills one;
// the lorim96 parser carries an empty list of them per channel.
using EventEccRecord =
    std::tuple<std::uint64_t, std::uint64_t, std::uint16_t, std::uint16_t, std::uint16_t>;

// One parsed event as per-channel lists, indexed by channel number.
// data, window_labels and time always have the same number of channel
// entries, fixed when parsing starts; a channel that received nothing keeps
// empty lists. Within a channel, data holds window after window (`samples`
// values per window) and window_labels one label per window, in event order.
struct ParsedEvent {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> window_labels;
  std::vector<std::vector<std::uint16_t>> time;
  // Present for the vindelv1 family only: one timestamp per window.
  std::optional<std::vector<std::vector<std::uint32_t>>> timing;
  // Present for lorim96 only: 96 empty lists.
  std::optional<std::vector<std::vector<EventEccRecord>>> ecc_errors;
};

// The nine parsers.
enum class ParserKind {
  Sorrikv1,
  Pexa16,
  Brisav2,
  Quelixv3,
  Quelixv3s,
  Lorim96,
  Tolvanev3,
  Brisel,
  Vindelv1,
};

// The model table: fourteen board-model names, compared exactly and
// case-sensitively, each choosing one parser. Any other name (the empty one
// included) gives nullopt, i.e. UnsupportedModel. The packager's grouping
// list (is_vindel_model in src/workers/packager/config.hpp) is the other list
// of board models; a model added to one is looked for in the other.
std::optional<ParserKind> parser_for_model(std::string_view model) noexcept;

// What a parser reads of an acquisition's params.
struct ParserParams {
  std::string model;
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;

  // Further keys of the params mapping (the parser settings). Both lookups
  // see the value with its YAML tags looked through (repeatedly).
  //  - integer: the value when it is a non-negative YAML integer; nullopt when
  //    the key is absent, the integer is negative, or the value is of any
  //    other type (float, text even if made of digits, bool, null, sequence,
  //    mapping).
  //  - text: the value when it is YAML text (a string scalar); nullopt for an
  //    absent key and for any other type, unquoted integers included.
  // An empty function behaves as a lookup that finds nothing.
  std::function<std::optional<std::uint64_t>(std::string_view key)> integer;
  std::function<std::optional<std::string>(std::string_view key)> text;
};

namespace detail {
struct ResolvedSettings;
}

// A parser bound to one acquisition's params, with its settings resolved
// once. Settings that are absent or unusable take their defaults silently;
// settings whose combination cannot be used (zero-sized blocks, overflowing
// sizes, ...) make every parse fail with InvalidParameters, after the basic
// length checks of the model. Cheap to copy (shares the resolved settings).
class EventParser {
 public:
  explicit EventParser(const ParserParams& params);

  // The parser the model chose, or nullopt for an unsupported model.
  std::optional<ParserKind> kind() const noexcept;

  // Parses one raw event. An unsupported model fails with UnsupportedModel
  // before the bytes are looked at. Never reads outside `event`.
  std::expected<ParsedEvent, ParseErrorKind> parse(std::span<const std::uint8_t> event) const;
  std::expected<ParsedEvent, ParseErrorKind> parse(std::span<const std::byte> event) const {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(event.data()),
                                               event.size()));
  }

  // As parse(), but fills `out`, reusing the capacity of its lists (for
  // loops over many events). On failure `out` holds unspecified partial
  // content and must not be used as an event.
  std::expected<void, ParseErrorKind> parse_into(std::span<const std::uint8_t> event,
                                                 ParsedEvent& out) const;

 private:
  std::shared_ptr<const detail::ResolvedSettings> settings_;
};

// One-shot form: resolves the settings and parses one event.
std::expected<ParsedEvent, ParseErrorKind> parse_event(const ParserParams& params,
                                                       std::span<const std::uint8_t> event);

}  // namespace vumiacq::parsing
