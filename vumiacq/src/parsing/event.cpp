/*
 * Chooses and runs the parser for a board model. parser_for_model maps the model name through a
 * fixed table. EventParser resolves the matching settings once into a shared, const
 * ResolvedSettings, whose variant holds that parser's settings type, or monostate for an unknown
 * model. parse_into visits the variant, so each call goes to the parser whose settings were
 * resolved and fills the caller's ParsedEvent; parse builds a new one, and parse_event is the
 * one-shot form.
 */
#include "vumiacq/src/parsing/event.hpp"

#include <array>
#include <utility>
#include <variant>

#include "vumiacq/src/parsing/brisel.hpp"
#include "vumiacq/src/parsing/lorim96.hpp"
#include "vumiacq/src/parsing/pexa16.hpp"
#include "vumiacq/src/parsing/quelixv3.hpp"
#include "vumiacq/src/parsing/quelixv3s.hpp"
#include "vumiacq/src/parsing/sorrikv1.hpp"
#include "vumiacq/src/parsing/tolvanev3.hpp"
#include "vumiacq/src/parsing/vindelv1.hpp"

namespace vumiacq::parsing {

// Unknown, and any value outside the listed cases, gives "unknown".
std::string_view error_text(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::InvalidParameters:
      return "provided parameters are invalid";
    case ParseErrorKind::UnexpectedLength:
      return "unexpected length of data";
    case ParseErrorKind::InvalidChannel:
      return "invalid channel number";
    case ParseErrorKind::InvalidWindow:
      return "invalid window label";
    case ParseErrorKind::MissingData:
      return "required data missing when parsing";
    case ParseErrorKind::EmptyPackage:
      return "Encountered an empty Package which can't be parsed";
    case ParseErrorKind::UnsupportedModel:
      return "data is from an unsupported board model";
    case ParseErrorKind::Unknown:
      break;
  }
  return "unknown";
}

// Several names share one parser kind: both brisel names map to Brisel and four vindel names to
// Vindelv1. The match is exact, so case and spelling must agree.
std::optional<ParserKind> parser_for_model(std::string_view model) noexcept {
  static constexpr std::array<std::pair<std::string_view, ParserKind>, 14> kModels{{
      {"sorrik", ParserKind::Sorrikv1},
      {"mora-c10-8", ParserKind::Sorrikv1},
      {"pexa16", ParserKind::Pexa16},
      {"brisav2", ParserKind::Brisav2},
      {"quelixv3", ParserKind::Quelixv3},
      {"quelixv3s", ParserKind::Quelixv3s},
      {"lorim96", ParserKind::Lorim96},
      {"tolvanev3", ParserKind::Tolvanev3},
      {"brisel_brisa", ParserKind::Brisel},
      {"brisel_quelix", ParserKind::Brisel},
      {"vindelv2_eval", ParserKind::Vindelv1},
      {"vindelv1_evalr2", ParserKind::Vindelv1},
      {"vindelv2_evalr1", ParserKind::Vindelv1},
      {"vindelv2_evalr2", ParserKind::Vindelv1},
  }};
  // A linear search over the 14 entries; the first equal name wins.
  for (const auto& [name, kind] : kModels) {
    if (name == model) return kind;
  }
  return std::nullopt;
}

namespace detail {
// For an unknown model, kind is empty and settings stays monostate, which parse_into turns into
// UnsupportedModel.
struct ResolvedSettings {
  std::optional<ParserKind> kind;
  std::variant<std::monostate, BriselSettings, Lorim96Settings, Sorrikv1Settings, Tolvanev3Settings,
               Pexa16Settings, Quelixv3Settings, Quelixv3sSettings, Vindelv1Settings>
      settings;
};
}  // namespace detail

namespace {

std::shared_ptr<const detail::ResolvedSettings> resolve(const ParserParams& params) {
  auto r = std::make_shared<detail::ResolvedSettings>();
  r->kind = parser_for_model(params.model);
  if (!r->kind) return r;
  switch (*r->kind) {
    case ParserKind::Brisel:
      r->settings = resolve_brisel(params);
      break;
    case ParserKind::Lorim96:
      r->settings = resolve_lorim96(params);
      break;
    case ParserKind::Sorrikv1:
      r->settings = resolve_sorrikv1(params);
      break;
    case ParserKind::Tolvanev3:
      r->settings = resolve_tolvanev3(params);
      break;
    case ParserKind::Pexa16:
      r->settings = resolve_pexa16(params);
      break;
    // Quelixv3 and Brisav2 share the Quelixv3 settings and therefore the same parser.
    case ParserKind::Quelixv3:
    case ParserKind::Brisav2:
      r->settings = resolve_quelixv3(params);
      break;
    case ParserKind::Quelixv3s:
      r->settings = resolve_quelixv3s(params);
      break;
    case ParserKind::Vindelv1:
      r->settings = resolve_vindelv1(params);
      break;
  }
  return r;
}

// The visitor for parse_into has one overload per settings type, each passing the event bytes and
// the caller's result to that model's parser. It holds out by reference, so it lives for one visit
// only.
struct Dispatch {
  std::span<const std::uint8_t> event;
  ParsedEvent& out;
  std::expected<void, ParseErrorKind> operator()(std::monostate) const {
    return std::unexpected(ParseErrorKind::UnsupportedModel);
  }
  std::expected<void, ParseErrorKind> operator()(const BriselSettings& s) const {
    return parse_brisel(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Lorim96Settings& s) const {
    return parse_lorim96(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Sorrikv1Settings& s) const {
    return parse_sorrikv1(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Tolvanev3Settings& s) const {
    return parse_tolvanev3(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Pexa16Settings& s) const {
    return parse_pexa16(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Quelixv3Settings& s) const {
    return parse_quelixv3(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Quelixv3sSettings& s) const {
    return parse_quelixv3s(event, s, out);
  }
  std::expected<void, ParseErrorKind> operator()(const Vindelv1Settings& s) const {
    return parse_vindelv1(event, s, out);
  }
};

}  // namespace

// Settings are resolved once here; later parses read them without looking at params again.
EventParser::EventParser(const ParserParams& params) : settings_(resolve(params)) {}

std::optional<ParserKind> EventParser::kind() const noexcept { return settings_->kind; }

std::expected<void, ParseErrorKind> EventParser::parse_into(std::span<const std::uint8_t> event,
                                                            ParsedEvent& out) const {
  // Parser errors come back unchanged, and out may then be partly filled.
  return std::visit(Dispatch{event, out}, settings_->settings);
}

std::expected<ParsedEvent, ParseErrorKind> EventParser::parse(
    std::span<const std::uint8_t> event) const {
  // A fresh result on every call; parse_into lets a caller reuse one ParsedEvent across events
  // instead.
  ParsedEvent out;
  if (auto r = parse_into(event, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ParsedEvent, ParseErrorKind> parse_event(const ParserParams& params,
                                                       std::span<const std::uint8_t> event) {
  // Unsupported models fail before any setting is read.
  if (!parser_for_model(params.model)) return std::unexpected(ParseErrorKind::UnsupportedModel);
  // A temporary parser whose settings are resolved for this one event.
  return EventParser(params).parse(event);
}

}  // namespace vumiacq::parsing
