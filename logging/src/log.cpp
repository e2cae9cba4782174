#include "logging/src/log.hpp"

namespace vlog {

struct Span::Data {
  Span parent;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  Level level;
};

bool enabled(Level, std::string_view) noexcept { return false; }

Span::Span(const Span& parent, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields, Level level) {
  auto d = std::make_shared<Data>();
  d->parent = parent;
  d->target = std::string(target);
  d->name = std::string(name);
  for (const auto& f : fields) d->fields.emplace_back(std::string(f.name), f.value);
  d->level = level;
  data_ = std::move(d);
}

std::string Span::render() const { return {}; }

void emit(Level, std::string_view, const Span&, std::string_view, std::initializer_list<Field>,
          std::source_location) {}

}  // namespace vlog
