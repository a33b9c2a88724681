#include "brokers/mappings.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

json::Value map_results(json::Value&& answer, std::string_view member,
                        std::span<const FieldMap> fields) {
  json::Array items;
  json::Value* list = answer.is_object() ? answer.as_object().find(member) : nullptr;
  if (list && list->is_array()) {
    items.reserve(list->as_array().size());
    for (json::Value& element : list->as_array()) {
      json::Object item;
      item.reserve(fields.size());
      for (auto f = fields.begin(); f != fields.end(); ++f) {
        json::Value* v = element.is_object() ? element.as_object().find(f->member) : nullptr;
        if (v && f->name_of_object && v->is_object()) v = v->as_object().find("name");
        if (!v || !v->is_string()) {
          item.append_sorted(std::string(f->key), std::string());
          continue;
        }
        // Moved out unless a later key reads the same member.
        bool read_again = std::any_of(f + 1, fields.end(),
                                      [f](const FieldMap& g) { return g.member == f->member; });
        if (read_again)
          item.append_sorted(std::string(f->key), v->as_string());
        else
          item.append_sorted(std::string(f->key), std::move(v->as_string()));
      }
      items.emplace_back(std::move(item));
    }
  }
  json::Object result;
  result.append_sorted("results", std::move(items));
  return result;
}

std::string truncate_content(std::string text) {
  constexpr std::size_t limit = 50000;
  if (text.size() <= limit) return text;
  std::size_t total = text.size();
  std::size_t cut = limit;
  // Never split a UTF-8 sequence: back off to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append("...\n\n[Content truncated, ").append(std::to_string(total)).append(" total bytes]");
  return text;
}

}  // namespace zelk
